/*
 * Tests the readers for hub records (peer entries, standing, notices and heartbeat answers) and
 * the lease and roster calls made through a fake hub. Readers accept a record as an object with
 * members by name or, where allowed, as an array with values by position. Unknown members are
 * ignored. Refusal tables pin the exact error text for each wrong type, range, length or missing
 * field. The call test also checks the exact request body, the query string with escaping, and
 * that the fake hub accepted every request signature.
 */
#include "cvn/tracker_api/hub_records.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/fake_hub.hpp"

namespace cvn::tracker_api {
namespace {

using nlohmann::json;
using testkit::fake_hub;
using testkit::hub_request;

// A complete peer object; update lets a case replace or add members, and setting one to null tests
// null handling.
json row(json extra = json::object()) {
  json r = {{"peerId", "12D3KooWA"}, {"addresses", {"/ip4/127.0.0.1/udp/1/quic-v1"}}, {"queueMs", 5},
            {"freeSlots", 2},      {"leaseExpiresAt", "2026-12-14T10:00:00Z"},    {"lastSeenAt", "t"}};
  r.update(extra);
  return r;
}

TEST(HubRecords, ReadsPeerEntries) {
  // The unknown member "future" is ignored, and a null capacityClass below reads as absent.
  auto full = read_peer_entry(row({{"capacityClass", "gpu_mid"}, {"future", [] { return json::array(); }()}}));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->peer_id, "12D3KooWA");
  EXPECT_EQ(full->addresses.size(), 1u);
  EXPECT_EQ(full->queue_ms, 5u);
  EXPECT_EQ(full->free_slots, 2);
  EXPECT_EQ(full->capacity_class, "gpu_mid");
  auto null_class = read_peer_entry(row({{"capacityClass", nullptr}}));
  ASSERT_TRUE(null_class);
  EXPECT_FALSE(null_class->capacity_class);
  // Six positional values are enough, while five fail with a message naming 7 elements, so
  // trailing fields may be left out. 255 is the largest u8 and fits, whereas 256 is refused below.
  auto six = read_peer_entry(json::array({"p", json::array(), 0, 255, "a", "b"}));
  ASSERT_TRUE(six) << six.error().text();
  EXPECT_EQ(six->free_slots, 255);

  struct refusal {
    const char* name;
    json value;
    std::string text;
  };
  json no_peer = row();
  no_peer.erase("peerId");
  // Numbers are range-checked against the field's type: -1 fails u64, 256 fails u8, and 1.5 is
  // refused as a float before any range check.
  for (const auto& c : std::vector<refusal>{
           {"free_slots_256", row({{"freeSlots", 256}}), "invalid value: integer `256`, expected u8"},
           {"negative_queue", row({{"queueMs", -1}}), "invalid value: integer `-1`, expected u64"},
           {"fraction_queue", row({{"queueMs", 1.5}}), "invalid type: floating point `1.5`, expected u64"},
           {"class_number", row({{"capacityClass", 3}}), "invalid type: integer `3`, expected a string"},
           {"missing_peer_id", no_peer, "missing field `peerId`"},
           {"peer_id_null", row({{"peerId", nullptr}}), "invalid type: null, expected a string"},
           {"five_elements", json::array({"p", json::array(), 0, 1, "a"}),
            "invalid length 5, expected struct PeerEntry with 7 elements"},
           {"string_row", "x", "invalid type: string \"x\", expected struct PeerEntry"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = read_peer_entry(c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(HubRecords, ReadsStandingAndNotices) {
  // A null standing reads as "no standing" rather than as an error.
  auto none = deserialize_standing(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto s = deserialize_standing({{"grade", "B"}, {"served_tok_per_sec", 12.5}, {"served_tokens_decayed", 100},
                                 {"rank", 3}});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->grade, "B");
  EXPECT_EQ((*s)->served_tok_per_sec, 12.5);
  EXPECT_EQ((*s)->served_tokens_decayed, 100.0);
  // strikes is optional and defaults to 0, but when present it must be a non-negative integer;
  // both 1.0 and -1 are refused.
  EXPECT_EQ((*s)->strikes, 0u);
  for (const json& bad : {json{{"grade", "B"}, {"served_tok_per_sec", 1}, {"served_tokens_decayed", 1}, {"strikes", 1.0}},
                          json{{"grade", "B"}, {"served_tok_per_sec", 1}, {"served_tokens_decayed", 1}, {"strikes", -1}},
                          json{{"served_tok_per_sec", 1}}, json(3)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(deserialize_standing(bad));
  }
  auto missing = deserialize_standing(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `grade`");

  // The list mixes forms: an object holding only type, a positional array of type and peer ids,
  // and an object with explicit nulls, which read as absent.
  auto notices = deserialize_notice(json::array(
      {{{"type", "ban"}}, json::array({"t", json::array({"p1"})}),
       {{"type", "x"}, {"untilAt", nullptr}, {"catalogVersion", nullptr}, {"reason", "r"}}}));
  ASSERT_TRUE(notices) << notices.error().text();
  ASSERT_EQ(notices->size(), 3u);
  EXPECT_TRUE((*notices)[0].peer_ids.empty());
  EXPECT_FALSE((*notices)[0].catalog_version);
  EXPECT_EQ((*notices)[1].peer_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ((*notices)[2].reason, "r");
  struct refusal {
    const char* name;
    json value;
    std::string text;
  };
  // A seven-element positional notice has more values than fields and is refused; an object where
  // a list is expected is reported as "map".
  for (const auto& c : std::vector<refusal>{
           {"no_type", json::array({{{"peerIds", json::array()}}}), "missing field `type`"},
           {"peer_ids_null", json::array({{{"type", "t"}, {"peerIds", nullptr}}}),
            "invalid type: null, expected a sequence"},
           {"seven_elements", json::array({json::array({"t", json::array(), json::array(), 1, "u", "r", 7})}),
            "invalid length 7, expected fewer elements in array"},
           {"object_list", json::object(), "invalid type: map, expected a sequence"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = deserialize_notice(c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
  EXPECT_TRUE(deserialize_notice(json::array()));
}

json heartbeat(json extra = json::object()) {
  // leaseExpiresAt is the only required member of a heartbeat answer.
  json a = {{"leaseExpiresAt", "2026-12-14T10:00:00Z"}};
  a.update(extra);
  return a;
}

TEST(HubRecords, ReadsHeartbeatAnswers) {
  auto bare = read_heartbeat_answer(heartbeat());
  ASSERT_TRUE(bare) << bare.error().text();
  // Absent relay fields default to empty strings, yet an explicit null for them is refused below,
  // unlike standing and suspendedUntilAt, where null is accepted.
  EXPECT_EQ(bare->relay_ticket, "");
  EXPECT_EQ(bare->relay_addr, "");
  EXPECT_TRUE(bare->notices.empty());
  EXPECT_FALSE(bare->standing);

  auto full = read_heartbeat_answer(heartbeat({{"relayTicket", "a.b"},
                                               {"relayAddr", " /ip4/1.2.3.4/udp/1/quic-v1 "},
                                               {"suspendedUntilAt", nullptr},
                                               {"notices", json::array({{{"type", "drain"}}})},
                                               {"standing", {{"grade", "A"}, {"served_tok_per_sec", 2.5},
                                                             {"served_tokens_decayed", 7}}},
                                               {"later", {{"anything", true}}}}));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->relay_ticket, "a.b");
  // The relay address is kept exactly as sent, surrounding spaces included.
  EXPECT_EQ(full->relay_addr, " /ip4/1.2.3.4/udp/1/quic-v1 ");
  ASSERT_EQ(full->notices.size(), 1u);
  ASSERT_TRUE(full->standing);
  EXPECT_EQ(full->standing->grade, "A");
  EXPECT_EQ(full->standing->strikes, 0u);
  EXPECT_FALSE(read_heartbeat_answer(heartbeat({{"standing", nullptr}}))->standing);

  struct refusal {
    const char* name;
    json value;
    std::string text;
  };
  for (const auto& c : std::vector<refusal>{
           {"no_lease_expiry", json::object(), "missing field `leaseExpiresAt`"},
           {"ticket_null", heartbeat({{"relayTicket", nullptr}}), "invalid type: null, expected a string"},
           {"addr_number", heartbeat({{"relayAddr", 1}}), "invalid type: integer `1`, expected a string"},
           {"notices_null", heartbeat({{"notices", nullptr}}), "invalid type: null, expected a sequence"},
           {"notice_without_type", heartbeat({{"notices", json::array({json::object()})}}),
            "missing field `type`"},
           {"catalog_version_fraction",
            heartbeat({{"notices", json::array({{{"type", "t"}, {"catalogVersion", 1.5}}})}}),
            "invalid type: floating point `1.5`, expected u64"},
           {"strikes_too_large",
            heartbeat({{"standing",
                        {{"grade", "A"}, {"served_tok_per_sec", 1}, {"served_tokens_decayed", 1},
                         {"strikes", 4294967296}}}}),
            "invalid value: integer `4294967296`, expected u32"},
           {"suspended_number", heartbeat({{"suspendedUntilAt", 5}}),
            "invalid type: integer `5`, expected a string"},
           {"array_form", json::array({"2026-12-14T10:00:00Z"}),
            "invalid type: sequence, expected struct HeartbeatResponse"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = read_heartbeat_answer(c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(HubRecords, LeaseAndRosterCalls) {
  identity::ed25519_seed seed{};
  seed.fill(3);
  auto id = std::make_shared<const identity::key_pair>(identity::key_pair::from_seed(seed));
  fake_hub hub(id->verifying());
  json roster = {{"peers", json::array({row(), row({{"peerId", "other"}})})}};
  hub.on("POST", "/api/v1/peers/lease", [](const hub_request& r) {
    // The lease body must be exactly this compact JSON, member for member.
    EXPECT_EQ(r.raw.body, R"({"leaseId":"L1","profileId":"cvn1:ab"})");
    // An empty token is still a success, and the extra member is ignored.
    return fake_hub::json_reply(200, {{"token", ""}, {"extra", 1}});
  });
  hub.on("GET", "/api/v1/peers", [&](const hub_request&) { return fake_hub::json_reply(200, roster); });
  auto client = *new_tracker_client(hub.base_url(), id);

  auto token = request_lease(*client, "L1", "cvn1:ab");
  ASSERT_TRUE(token) << display_text(token.error());
  EXPECT_EQ(*token, "");

  const std::string profile = "cvn1:" + std::string(64, 'a');
  auto peers = fetch_peer_roster(*client, profile, roster_limit);
  ASSERT_TRUE(peers) << display_text(peers.error());
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[1].peer_id, "other");
  auto reqs = hub.requests();
  // roster_limit is sent as limit=10.
  EXPECT_EQ(reqs.back().query, "profile_id=" + profile + "&limit=10");
  // An empty verify_error means the fake hub accepted the signature on each request.
  for (const auto& r : reqs) EXPECT_EQ(r.verify_error, "");

  // Text that could change the query is escaped.
  ASSERT_TRUE(fetch_peer_roster(*client, "x&limit=99#", 10));
  EXPECT_EQ(hub.requests().back().query, "profile_id=x%26limit%3D99%23&limit=10");

  struct roster_case {
    const char* name;
    json answer;
    std::string text;
  };
  for (const auto& c : std::vector<roster_case>{
           {"empty", {{"peers", json::array()}}, ""},
           {"null_peers", {{"peers", nullptr}}, "invalid response: invalid type: null, expected a sequence"},
           {"no_peers", json::object(), "invalid response: missing peers"},
           {"bad_row", {{"peers", json::array({row(), row({{"freeSlots", 256}})})}},
            "invalid response: invalid value: integer `256`, expected u8"},
       }) {
    SCOPED_TRACE(c.name);
    // The roster handler captured roster by reference, so each assignment here changes the next
    // reply.
    roster = c.answer;
    auto got = fetch_peer_roster(*client, profile, roster_limit);
    // Accepted cases compare as an empty string, so one expression covers both success and
    // failure.
    EXPECT_EQ(got ? std::string() : display_text(got.error()), c.text);
  }
}

}  // namespace
}  // namespace cvn::tracker_api
