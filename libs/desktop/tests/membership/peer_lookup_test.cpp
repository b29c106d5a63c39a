/*
 * Checks how the desktop peer lookup turns advertised addresses into reachability labels and how
 * it answers the hub's peer roster. The first test calls nat_path_label directly on address lists.
 * The rest build a command state with a loaded identity and a selected profile, point its tracker
 * at a fake hub, and run lookup_peers_command. The fake hub scripts each roster reply and records
 * what the command sent. A failure comes back as the error's text alone, and each case checks that
 * text's prefix.
 */
#include "cvn/desktop/membership/peer_lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/ports.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::command_fixture;
using testkit::fake_hub;

// Any well-formed profile id serves; the roster test expects it verbatim in the query string the
// hub receives.
const std::string profile = "cvn1:" + std::string(64, 'c');

// One plain IPv4 QUIC address counts as direct, and any "p2p-circuit" component counts as relay.
// One address holding both still counts as both. The IPv4 unspecified address, a peer id after
// "quic-v1" and an empty list all give the beta "no dialable address" label. The IPv6 unspecified
// address still counts as direct.
TEST(PeerLookup, LabelsReachabilityFromTheAdvertisedAddresses) {
  struct label_case {
    const char* name;
    std::vector<std::string> addresses;
    std::string label;
  };
  const std::vector<label_case> cases = {
      {"direct", {"/ip4/203.0.113.5/udp/4001/quic-v1"}, "direct"},
      {"relay", {"/ip4/198.51.100.1/udp/4001/quic-v1/p2p/12D3KooWR/p2p-circuit/p2p/12D3KooWA"}, "relay (circuit)"},
      {"both", {"/ip4/203.0.113.5/udp/4001/quic-v1", "/ip4/198.51.100.1/udp/1/quic-v1/p2p/R/p2p-circuit"},
       "direct + relay"},
      {"one_address_both", {"/p2p-circuit/ip4/203.0.113.5/udp/1/quic-v1"}, "direct + relay"},
      {"unspecified_ipv4_only", {"/ip4/0.0.0.0/udp/4001/quic-v1"}, "no dialable address (beta)"},
      {"unspecified_ipv6_counts", {"/ip6/::/udp/4001/quic-v1"}, "direct"},
      {"peer_id_after_quic", {"/ip4/203.0.113.5/udp/4001/quic-v1/p2p/12D3KooWA"}, "no dialable address (beta)"},
      {"no_addresses", {}, "no dialable address (beta)"},
  };
  // SCOPED_TRACE tags a failing EXPECT with the case name, so one loop can cover every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nat_path_label(c.addresses), c.label);
  }
}

// A state whose identity is loaded, and a hub that knows its key.
struct lookup_fixture {
  // The setup lambda selects the profile, so the lookup command has something to ask the hub
  // about.
  command_fixture f{[](desktop_inner& s) { s.profile_id = profile; }};
  // Members initialise in declaration order, so the identity exists before the hub below is given
  // its verifying key.
  node::node_identity id = *f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  // The fake hub checks each request against this key and records the outcome as verify_error.
  fake_hub hub{id.keys().verifying()};

  // The tracker can only be set once the hub exists and has a base URL; every run of the command
  // then reaches this hub.
  lookup_fixture() { f.lock()->tracker = hub.base_url(); }
  body_result run() { return f.run(lookup_peers_command(f.ctx())); }
};

// Builds one roster row in the hub's camelCase wire form, including fields the answer later drops.
json roster_row(std::string peer, json addresses, std::optional<std::string> capacity) {
  json r = {{"peerId", peer},   {"addresses", addresses}, {"queueMs", 3},
            {"freeSlots", 1},   {"leaseExpiresAt", "2026-03-01T10:00:00Z"}, {"lastSeenAt", "2026-03-01T09:00:00Z"}};
  // A missing capacity leaves the key out, rather than writing null, so the test can show the
  // command answering null for it.
  if (capacity) r["capacityClass"] = *capacity;
  return r;
}

TEST(PeerLookup, AnswersTheRosterInTheHubsOrderWithLabels) {
  lookup_fixture l;
  const std::string own = l.id.peer_id();
  // The rows are deliberately out of order and include this node's own peer id. The expected
  // answer below shows the command neither sorts them nor filters itself out.
  const json roster = {{"peers", json::array({
                                     roster_row("B", {"/ip4/203.0.113.5/udp/1/quic-v1"}, "gpu_mid"),
                                     roster_row(own, {"/ip4/0.0.0.0/udp/1/quic-v1"}, std::nullopt),
                                     roster_row("A", {"/ip4/1.2.3.4/udp/1/quic-v1/p2p/R/p2p-circuit"}, "cpu"),
                                     roster_row("C", json::array(), "gpu_high"),
                                 })}};
  // The handler replies with the same roster to every GET on this path, whatever the query.
  l.hub.on("GET", "/api/v1/peers", [&](const testkit::hub_request&) { return fake_hub::json_reply(200, roster); });

  auto got = l.run();
  ASSERT_TRUE(got) << got.error();
  auto answer_row = [](json capacity, std::string nat_path, std::string peer) {
    return json{{"capacity_class", capacity},
                {"lease_expires_at", "2026-03-01T10:00:00Z"},
                {"nat_path", nat_path},
                {"peer_id", peer}};
  };
  // Each answer row keeps only four snake_case fields. Queue time, free slots and last-seen are
  // dropped, and the label is computed from the row's addresses.
  const json want = json::array({
      answer_row("gpu_mid", "direct", "B"),
      answer_row(nullptr, "no dialable address (beta)", own),
      answer_row("cpu", "relay (circuit)", "A"),
      answer_row("gpu_high", "no dialable address (beta)", "C"),
  });
  EXPECT_EQ(*got, want);

  // A single request shows the command neither retries nor pages. The query carries the selected
  // profile and a limit of ten.
  const auto requests = l.hub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "profile_id=" + profile + "&limit=10");
  // An empty verify_error means the hub accepted the request as signed by the node's key.
  EXPECT_EQ(requests[0].verify_error, "");
}

TEST(PeerLookup, WithoutASelectedModelTheHubIsNotAsked) {
  lookup_fixture l;
  // With no profile selected, the command must answer before any network call.
  l.f.lock()->profile_id.reset();
  auto got = l.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::array());
  EXPECT_TRUE(l.hub.requests().empty());
}

TEST(PeerLookup, HubFailuresAnswerTheirTextAlone) {
  struct failure {
    const char* name;
    testkit::scripted_reply reply;
    std::string text;
  };
  // An empty roster is a success with an empty array, so its expected text is empty. Every other
  // case must fail with a text starting with the given prefix. For bad_row, only the "invalid
  // response: " prefix is fixed, because the parser's own detail follows it.
  const std::vector<failure> cases = {
      {"empty_roster", fake_hub::json_reply(200, {{"peers", json::array()}}), ""},
      {"status", fake_hub::json_reply(502, json::object()), "http 502"},
      {"api_error", fake_hub::error_reply(403, "not_enrolled", "enrol first", false),
       "api 403 not_enrolled: enrol first (retryable=false)"},
      {"no_peers", fake_hub::json_reply(200, json::object()), "invalid response: missing peers"},
      {"bad_row", fake_hub::json_reply(200, {{"peers", json::array({json{{"peerId", 1}}})}}),
       "invalid response: "},
  };
  lookup_fixture l;
  // The hub answers on its own thread while the loop swaps the reply, so both sides take this
  // mutex.
  std::mutex mutex;
  testkit::scripted_reply reply;  // guarded by mutex
  l.hub.on("GET", "/api/v1/peers", [&](const testkit::hub_request&) {
    std::lock_guard lock(mutex);
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      reply = c.reply;
    }
    auto got = l.run();
    // An empty expected text marks the success case.
    if (c.text.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, json::array());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.text)) << got.error();
    }
  }

  // A port that is free has nothing listening on it, so the connection fails and the command
  // reports a "network: " error.
  l.f.lock()->tracker = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port());
  auto unreachable = l.run();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("network: ")) << unreachable.error();
}

TEST(PeerLookup, AnIdentityThatCannotBeLoadedFailsWithItsText) {
  command_fixture f([](desktop_inner& s) { s.profile_id = profile; });
  // A five-byte seed file makes identity loading fail inside the command, before any hub call.
  std::ofstream(f.dir / "identity.seed") << "short";
  auto got = f.run(lookup_peers_command(f.ctx()));
  ASSERT_FALSE(got);
  // "short" is 5 bytes, which is the count the error names against the 32 it requires.
  EXPECT_NE(got.error().find("has 5 bytes; expected exactly 32"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace cvn::desktop
