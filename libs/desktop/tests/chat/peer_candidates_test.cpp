/*
 * Exercises the multiaddr rules and the two roster iterators built on them. direct_dial_address
 * and cross_profile_dial_address classify a single address. roster_candidates walks a tracker
 * roster and yields every peer but the caller's own, with its metrics snapshot, without filtering
 * on slots or addresses. cross_profile_candidates pairs each catalog profile with the roster
 * lookup at the same position and yields only the usable peers of each, profile by profile. Both
 * iterators return an empty optional once drained and keep returning it.
 */
#include "cvn/desktop/chat/peer_candidates.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

using tracker_api::peer_entry;

// The caller's own peer id; every roster row carrying it is skipped by both iterators.
constexpr std::string_view own = "12D3KooWSelf";
const std::string quic = "/ip4/10.0.0.2/udp/4001/quic-v1";
// A QUIC address on the unspecified host, which neither rule accepts.
const std::string unspecified = "/ip4/0.0.0.0/udp/4001/quic-v1";
// A relay circuit: accepted for cross-profile use but never counted as direct.
const std::string circuit = "/ip4/10.0.0.9/udp/4001/quic-v1/p2p/12D3KooWRelay/p2p-circuit";

// Defaults of two free slots and a 40 ms queue make a row eligible unless a case overrides them.
peer_entry peer(std::string id, std::vector<std::string> addrs, std::uint8_t slots = 2, std::uint64_t queue = 40) {
  peer_entry e;
  e.peer_id = std::move(id);
  e.addresses = std::move(addrs);
  e.free_slots = slots;
  e.queue_ms = queue;
  return e;
}

TEST(PeerAddresses, DirectAndCrossProfileRules) {
  struct row {
    std::string addr;
    bool direct;
    bool cross;
  };
  // A TCP address passes neither rule, and an IPv6 QUIC address passes both like the IPv4 one. A
  // circuit whose relay hop is on the unspecified host fails the cross-profile rule too, so that
  // rule looks at the address in front of the circuit as well.
  const std::vector<row> rows = {
      {quic, true, true},
      {unspecified, false, false},
      {circuit, false, true},
      {"/ip4/10.0.0.2/tcp/4001", false, false},
      {"/ip6/::1/udp/4001/quic-v1", true, true},
      {"/ip4/0.0.0.0/udp/1/quic-v1/p2p/x/p2p-circuit", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    EXPECT_EQ(direct_dial_address(r.addr), r.direct);
    EXPECT_EQ(cross_profile_dial_address(r.addr), r.cross);
  }
}

TEST(RosterCandidates, YieldsEveryOtherPeerUnfiltered) {
  // The failure recorded for "b" is what later shows up in b's metrics snapshot as a failure count
  // of 1.
  auto m = std::make_shared<node::network_metrics>(telemetry::new_memory_telemetry().first, std::nullopt);
  m->record_peer_failure("b", "dial");
  auto row_c = peer("c", {circuit}, 0, 7);
  row_c.capacity_class = "gpu_mid";
  // Own id appears first and fourth, so every self row is dropped and not just the first. "b" has
  // no dialable address and "c" has no free slot, yet both are still yielded.
  roster_candidates it({peer(std::string(own), {quic}), peer("a", {unspecified, quic}), peer("b", {unspecified}),
                        peer(std::string(own), {quic}), row_c},
                       std::string(own), m);
  std::vector<roster_candidate> got;
  while (auto c = it.next_roster_candidate()) got.push_back(*c);
  // A drained iterator stays drained.
  EXPECT_FALSE(it.next_roster_candidate());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peer_id, "a");
  EXPECT_TRUE(got[0].direct_dialable);  // its second address
  EXPECT_EQ(got[1].peer_id, "b");
  EXPECT_FALSE(got[1].direct_dialable);
  // The snapshot is keyed to the candidate's id and carries the dial failure recorded above.
  EXPECT_EQ(got[1].metrics.peer_id, "b");
  EXPECT_EQ(got[1].metrics.failure_count, 1u);
  EXPECT_EQ(got[2].peer_id, "c");
  EXPECT_FALSE(got[2].direct_dialable);  // a relay circuit is not direct
  EXPECT_EQ(got[2].free_slots, 0u);
  EXPECT_EQ(got[2].advertised_queue_ms, 7u);
  EXPECT_EQ(got[2].capacity_class, "gpu_mid");

  // A null metrics pointer is accepted; a roster holding only self yields nothing.
  roster_candidates only_self({peer(std::string(own), {quic})}, std::string(own), nullptr);
  EXPECT_FALSE(only_self.next_roster_candidate());
  roster_candidates no_metrics({peer("z", {quic})}, std::string(own), nullptr);
  // Without metrics the snapshot is still stamped with the candidate's peer id.
  EXPECT_EQ(no_metrics.next_roster_candidate()->metrics.peer_id, "z");
}

TEST(CrossProfileCandidates, EveryUsablePeerInProfileAndRosterOrder) {
  // Display names follow "Model <id>", which the drain loop below checks on every candidate.
  auto profile = [](std::string id) {
    std::string name = "Model " + id;
    return tracker_api::catalog_profile{cloud_manifest{}, std::move(id), std::move(name)};
  };
  // Lookups pair with profiles by index: 0 with p1, 1 with p2, 2 with p3, 3 with p4, and index 4
  // with no profile at all.
  std::vector<roster_lookup> rosters;
  // For p1, self is skipped, "full" is dropped for having no free slot, and "unspec" for having no
  // usable address, while "relayed" is kept through its circuit and "second" is kept as well.
  rosters.emplace_back(std::vector<peer_entry>{peer(std::string(own), {quic}), peer("full", {quic}, 0),
                                               peer("unspec", {unspecified}), peer("relayed", {circuit}),
                                               peer("second", {quic})});
  // p2's lookup failed; it yields nothing and iteration carries on to p3.
  rosters.emplace_back(unexpected(tracker_api::tracker_error{}));
  // p3's only peer has no usable address.
  rosters.emplace_back(std::vector<peer_entry>{peer("nobody", {unspecified})});
  // "relayed" is usable for p4 through its second address.
  rosters.emplace_back(std::vector<peer_entry>{peer("relayed", {unspecified, quic})});
  rosters.emplace_back(std::vector<peer_entry>{peer("beyond", {quic})});  // no profile pairs with it
  cross_profile_candidates it({profile("p1"), profile("p2"), profile("p3"), profile("p4")}, std::move(rosters),
                              std::string(own));
  std::vector<std::pair<std::string, std::string>> got;
  while (auto c = it.next_cross_profile_candidate()) {
    EXPECT_EQ(c->profile.display_name, "Model " + c->profile.profile_id);
    got.emplace_back(c->profile.profile_id, c->peer.peer_id);
  }
  // "relayed" serves p1 and p4 and is listed once for each.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"p1", "relayed"}, {"p1", "second"}, {"p4", "relayed"}}));
  // Once all profiles are done the iterator stays exhausted.
  EXPECT_FALSE(it.next_cross_profile_candidate());
}

}  // namespace
}  // namespace cvn::desktop
