// The family probe's stops before any network step, and its candidate rule.

#include "cvn/desktop/family/family_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "cvn/desktop/core/hosting_record.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// Sets only the id, the addresses and the free slots; every other field of the entry keeps its
// default.
tracker_api::peer_entry family_probe_row(std::string peer, std::vector<std::string> addresses, std::uint8_t free_slots = 1) {
  tracker_api::peer_entry e;
  e.peer_id = std::move(peer);
  e.addresses = std::move(addresses);
  e.free_slots = free_slots;
  return e;
}

// Two direct QUIC addresses and one address relayed through a circuit, which the pick must never
// choose.
const std::string quic_a = "/ip4/203.0.113.5/udp/4001/quic-v1";
const std::string quic_b = "/ip4/198.51.100.7/udp/4001/quic-v1";
const std::string family_probe_circuit = "/ip4/203.0.113.9/udp/4001/quic-v1/p2p/R/p2p-circuit";

TEST(FamilyProbe, PicksTheFirstDirectPeerInRosterOrder) {
  struct pick_case {
    const char* name;
    std::vector<tracker_api::peer_entry> roster;
    std::optional<probe_candidate> want;
  };
  const std::vector<pick_case> cases = {
      {"empty", {}, std::nullopt},
      {"only_self", {family_probe_row("self", {quic_a})}, std::nullopt},
      {"no_free_slot", {family_probe_row("B", {quic_a}, 0)}, std::nullopt},
      {"circuit_only", {family_probe_row("B", {family_probe_circuit})}, std::nullopt},
      {"unspecified_host", {family_probe_row("B", {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/0.0.0.0/tcp/0"})}, std::nullopt},
      {"not_quic", {family_probe_row("B", {"/ip4/203.0.113.5/tcp/4001"})}, std::nullopt},
      {"first_qualifying_not_the_freest",
       {family_probe_row("self", {quic_a}), family_probe_row("B", {family_probe_circuit}), family_probe_row("C", {quic_a}, 1), family_probe_row("D", {quic_b}, 9)},
       probe_candidate{"C", quic_a}},
      {"first_qualifying_address_of_the_row",
       {family_probe_row("B", {family_probe_circuit, "/ip4/0.0.0.0/udp/1/quic-v1", quic_b, quic_a})},
       probe_candidate{"B", quic_b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "self" is passed as this node's own id, so rows carrying that id are never candidates.
    EXPECT_EQ(pick_direct_quic_peer(c.roster, "self"), c.want);
  }
}

TEST(FamilyProbe, StopsWithoutHostingOrProfileAndRecordsNothing) {
  struct stop_case {
    const char* name;
    bool hosting;
    std::optional<std::string> profile;
    const char* want;
  };
  // hosting_off still sets a profile and no_profile still sets hosting, so each stop is caused by
  // its one missing piece alone.
  const std::vector<stop_case> cases = {
      {"hosting_off", false, "p1", R"({"opened":false,"probed":false,"reason":"hosting_off"})"},
      {"no_profile", true, std::nullopt, R"({"opened":false,"probed":false,"reason":"no_profile"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::command_fixture f([&](desktop_inner& s) {
      s.profile_id = c.profile;
      if (c.hosting) s.hosting = std::make_shared<hosting_record>();
      // A verdict is set in advance so the test can tell that an early stop leaves it unchanged.
      s.family_probe_verdict = "pairing_confirmed";
    });
    auto got = f.run(family_probe_command(f.ctx()));
    ASSERT_TRUE(got);
    // The dump is compared as a string; nlohmann's default object sorts its keys, so the expected
    // text lists them in alphabetical order.
    EXPECT_EQ(got->dump(), c.want);
    // An early stop writes no telemetry line at all.
    EXPECT_TRUE(f.log->lines().empty());
    EXPECT_EQ(f.lock()->family_probe_verdict, "pairing_confirmed");
  }
}

}  // namespace
}  // namespace cvn::desktop
