/*
 * Tests the address helpers on fixed texts. It checks which multiaddr strings count as relay
 * circuits, as direct QUIC addresses or as dialable, and how the list and roster selectors choose
 * among them. It also checks how parse_dial_candidate splits a text into a direct or circuit
 * candidate, or refuses it with a named rule. Peer ids come from keys filled with one repeated
 * byte, so each test has distinct, valid ids.
 */
#include "cvn/transport/address_rules.hpp"

#include <gtest/gtest.h>

#include "cvn/identity/peer_id.hpp"
#include "cvn/transport/dial_candidate.hpp"

namespace cvn::transport {
namespace {

// Derives a peer id text from a public key whose bytes all equal b, so different values of b give
// the distinct ids used below.
std::string peer_text(std::uint8_t b) {
  identity::ed25519_public_key k{};
  k.fill(b);
  return identity::peer_id_for_key(k);
}

// relay, dest and other are three distinct valid ids. relay_direct is the relay's own QUIC
// address, and circuit texts append /p2p/<relay> to it.
const std::string relay = peer_text(1), dest = peer_text(2), other = peer_text(3);
const std::string relay_direct = "/ip4/192.0.2.9/udp/4001/quic-v1";

struct text_case {
  const char* name;
  std::string text;
  bool circuit, direct, dialable;
};

class AddressTextTests : public ::testing::TestWithParam<text_case> {};

// Each row checks all three predicates on the same text, which pins how they relate. For example,
// circuit rows are dialable but not direct.
TEST_P(AddressTextTests, Hold) {
  const auto& c = GetParam();
  EXPECT_EQ(is_relay_circuit_addr(c.text), c.circuit);
  EXPECT_EQ(is_direct_quic_address(c.text), c.direct);
  EXPECT_EQ(is_dialable_address(c.text), c.dialable);
}

// A /p2p suffix after a direct address makes it neither direct nor dialable. An unspecified IP
// fails dialability even inside a circuit.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressTextTests,
    ::testing::Values(
        text_case{"direct", "/ip4/192.0.2.7/udp/4001/quic-v1", false, true, true},
        text_case{"unspecified_ip4", "/ip4/0.0.0.0/udp/4001/quic-v1", false, false, false},
        text_case{"unspecified_ip6", "/ip6/::/udp/4001/quic-v1", false, false, false},
        text_case{"unspecified_ip6_long", "/ip6/0:0:0:0:0:0:0:0/udp/4001/quic-v1", false, false, false},
        // A whole component is compared: these only contain the digits.
        text_case{"network_address", "/ip4/10.0.0.0/udp/4001/quic-v1", false, true, true},
        text_case{"ends_in_zeros", "/ip4/100.0.0.0/udp/4001/quic-v1", false, true, true},
        text_case{"ip6_loopback", "/ip6/::1/udp/4001/quic-v1", false, true, true},
        text_case{"direct_with_peer", "/ip4/192.0.2.7/udp/4001/quic-v1/p2p/" + dest, false, false, false},
        text_case{"circuit", relay_direct + "/p2p/" + relay + "/p2p-circuit/p2p/" + dest, true, false, true},
        text_case{"circuit_via_unspecified", "/ip4/0.0.0.0/udp/4001/quic-v1/p2p/" + relay + "/p2p-circuit", true,
                  false, false},
        text_case{"tcp", "/ip4/192.0.2.7/tcp/4001", false, false, false},
        text_case{"short", "quic-v1", false, true, true},
        text_case{"empty", "", false, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The list is [unspecified, circuit, direct]. first_quic_address skips the first two and returns
// index 2. first_dialable_address returns index 1 unless it is given a value, which then wins over
// the list. dialable_addresses keeps indexes 1 and 2 in order, and an empty list gives nullopt.
TEST(AddressSelections, PickFirstsAndFilter) {
  const std::vector<std::string> addrs{"/ip4/0.0.0.0/udp/1/quic-v1", relay_direct + "/p2p/" + relay + "/p2p-circuit",
                                       "/ip4/192.0.2.7/udp/2/quic-v1"};
  EXPECT_EQ(first_quic_address(addrs), "/ip4/192.0.2.7/udp/2/quic-v1");
  EXPECT_EQ(first_dialable_address(std::nullopt, addrs), addrs[1]);
  EXPECT_EQ(first_dialable_address(std::string("fallback"), addrs), "fallback");
  EXPECT_EQ(dialable_addresses(addrs), (std::vector<std::string>{addrs[1], addrs[2]}));
  EXPECT_EQ(first_quic_address({}), std::nullopt);
}

// The roster entry shape that the templated selectors read: a peer id, its addresses and a count
// of free slots.
struct entry {
  std::string peer_id;
  std::vector<std::string> addresses;
  std::uint8_t free_slots;
};

// pick_direct_quic_peer passes over "me", over "full" with zero slots, and over "relayed" and
// "none", which have no direct address. That leaves "a", found through its second address, ahead
// of b and c.
TEST(RosterSelections, SkipOwnFullAndUnreachablePeers) {
  const std::string circuit_only = relay_direct + "/p2p/" + relay + "/p2p-circuit";
  std::vector<entry> roster{
      {"me", {"/ip4/192.0.2.1/udp/1/quic-v1"}, 3},
      {"full", {"/ip4/192.0.2.2/udp/1/quic-v1"}, 0},
      {"relayed", {circuit_only}, 1},
      {"none", {}, 5},
      {"a", {circuit_only, "/ip4/192.0.2.3/udp/1/quic-v1"}, 1},
      {"b", {"/ip4/192.0.2.4/udp/1/quic-v1"}, 2},
      {"c", {"/ip4/192.0.2.5/udp/1/quic-v1"}, 2},
  };
  auto picked = pick_direct_quic_peer(roster, "me");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->peer_id, "a");

  // collect_dialable_peers also takes circuit-only peers, so "relayed" comes first. For "a", which
  // has both kinds, its direct address is the one paired. The limit of 3 stops before "c".
  auto pairs = collect_dialable_peers<entry>(roster, "me", 3);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {circuit_only, "relayed"}, {"/ip4/192.0.2.3/udp/1/quic-v1", "a"},
                       {"/ip4/192.0.2.4/udp/1/quic-v1", "b"}}));
  // A limit of zero yields nothing, and an empty roster picks no one.
  EXPECT_TRUE(collect_dialable_peers<entry>(roster, "me", 0).empty());
  EXPECT_FALSE(pick_direct_quic_peer(std::vector<entry>{}, "me"));
}

// Each text parses as a direct candidate whose address prints back unchanged. This includes one
// with a /p2p suffix and one where /p2p-circuit is followed by a tcp address instead of a /p2p.
TEST(DialCandidate, DirectFormsStayWhole) {
  for (const std::string& text : std::vector<std::string>{"/ip4/192.0.2.7/udp/4001/quic-v1", "/ip4/192.0.2.7/udp/4001/quic-v1/p2p/" + dest,
                                 relay_direct + "/p2p-circuit/ip4/192.0.2.1/tcp/1"}) {
    SCOPED_TRACE(text);
    auto c = parse_dial_candidate(text);
    ASSERT_TRUE(c) << display_text(c.error());
    ASSERT_TRUE(std::holds_alternative<direct_candidate>(*c));
    EXPECT_EQ(std::get<direct_candidate>(*c).address.to_string(), text);
  }
}

// The split happens at /p2p-circuit. relay_addr keeps the relay's address with its /p2p id, and a
// trailing /p2p becomes destination; without one, destination is empty.
TEST(DialCandidate, CircuitWithAndWithoutDestination) {
  auto with = parse_dial_candidate(relay_direct + "/p2p/" + relay + "/p2p-circuit/p2p/" + dest);
  ASSERT_TRUE(with);
  const auto& c = std::get<circuit_candidate>(*with);
  EXPECT_EQ(c.relay_addr.to_string(), relay_direct + "/p2p/" + relay);
  ASSERT_TRUE(c.destination);
  EXPECT_EQ(c.destination->to_text(), dest);
  EXPECT_EQ(relay_peer_id_from_addr(c.relay_addr)->to_text(), relay);

  auto without = parse_dial_candidate(relay_direct + "/p2p/" + relay + "/p2p-circuit");
  ASSERT_TRUE(without);
  EXPECT_FALSE(std::get<circuit_candidate>(*without).destination);
}

struct candidate_refusal {
  const char* name;
  std::string text;
  std::string want;
};

class DialCandidateRefusal : public ::testing::TestWithParam<candidate_refusal> {};

// The display text carries the transport error category, the parse stage that refused, and the
// rule that was broken.
TEST_P(DialCandidateRefusal, NamesTheRule) {
  auto c = parse_dial_candidate(GetParam().text);
  ASSERT_FALSE(c);
  EXPECT_EQ(display_text(c.error()), GetParam().want);
}

// Circuit rules only apply to texts that parse. bad_port uses 65536, one past the largest UDP
// port.
INSTANTIATE_TEST_SUITE_P(
    Texts, DialCandidateRefusal,
    ::testing::Values(
        candidate_refusal{"circuit_without_relay", "/p2p-circuit/p2p/" + dest,
                          "transport i/o error: invalid circuit multiaddr: a /p2p-circuit address must follow a "
                          "/p2p/<relay-peer-id>"},
        candidate_refusal{"relay_without_peer", relay_direct + "/p2p-circuit",
                          "transport i/o error: invalid circuit multiaddr: a /p2p-circuit address must follow a "
                          "/p2p/<relay-peer-id>"},
        candidate_refusal{"not_multiaddr", "hello",
                          "transport i/o error: invalid candidate multiaddr: multiaddr must start with /"},
        candidate_refusal{"bad_peer", "/ip4/192.0.2.7/udp/1/quic-v1/p2p/0OIl",
                          "transport i/o error: invalid candidate multiaddr: invalid value for protocol `p2p`"},
        candidate_refusal{"bad_port", "/ip4/192.0.2.7/udp/65536/quic-v1",
                          "transport i/o error: invalid candidate multiaddr: invalid value for protocol `udp`"},
        candidate_refusal{"unknown", "/ip5/1/udp/1",
                          "transport i/o error: invalid candidate multiaddr: unknown protocol `ip5`"}),
    [](const auto& p) { return std::string(p.param.name); });

// With two /p2p components, the first one gives the relay id. A relay address with no /p2p fails
// with its own named rule.
TEST(RelayPeerId, FirstP2pComponentCountsAndAbsenceFails) {
  auto two = multiaddr::parse(relay_direct + "/p2p/" + relay + "/p2p/" + other);
  ASSERT_TRUE(two);
  EXPECT_EQ(relay_peer_id_from_addr(*two)->to_text(), relay);
  auto none = relay_peer_id_from_addr(*multiaddr::parse(relay_direct));
  ASSERT_FALSE(none);
  EXPECT_EQ(display_text(none.error()),
            "transport i/o error: circuit relay address: relay multiaddr must carry a /p2p/<relay-peer-id> suffix");
}

}  // namespace
}  // namespace cvn::transport
