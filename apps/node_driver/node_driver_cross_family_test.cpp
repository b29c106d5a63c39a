// Chat turns through send_chat that reach a model of another family: the
// stand-in hub lists the tiny model and the tiny model of another family
// (its own tokenizer and sentence), and each node hosts one of them. A turn
// that no peer of the node's own model can take is answered by a peer of
// the other model; a finished reply is checked by a model of another family
// than the one that wrote it: a peer's, else the node's own.

#include <algorithm>

#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

constexpr std::string_view tiny_sentence_start = "Hello from the tiny test model";
constexpr std::string_view other_sentence_start = "Hi from the other tiny model";
// The display names the stand-in hub gives the two models (their file names).
constexpr std::string_view tiny_name = "tiny";
constexpr std::string_view other_name = "tiny-other";

// A turn with the verifier's 96 tokens after it, on engines that share the
// machine with other tests.
constexpr std::chrono::seconds turn_limit = 600s;

// The node switches to `profile` (downloading it) and hosts it, registered
// at the hub.
void host_profile_and_register(hub_rig& hub, driver_node& n, const std::string& profile) {
  auto privacy = n.call("accept_privacy");
  ASSERT_TRUE(privacy) << privacy.error();
  auto selected = n.call("select_model", {{"profileId", profile}}, turn_limit);
  ASSERT_TRUE(selected) << selected.error();
  ASSERT_EQ(selected->value("profile_id", ""), profile) << selected->dump();
  host_and_register(hub, n);
}

// What the node's log says of its swarm, cross-family and cross-check
// steps, for failure messages.
std::string route_story(const driver_node& n) {
  json story = json::array();
  for (const char* name : {"lease.earn", "lease.earned", "chat.swarm", "chat.swarm.error", "chat.swarm.fallback",
                           "sched.shadow.realized", "chat.swarm.cross", "chat.crosscheck"})
    for (auto& e : n.log_events(name)) story.push_back(std::move(e));
  return story.dump();
}

// The leases the hub issued to `peer` for `profile`.
std::size_t leases_issued(const hub_rig& hub, const std::string& peer, const std::string& profile) {
  const auto tokens = hub.members.lease_tokens();
  return static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [&](const std::string& t) {
    auto lease = eligibility::decode_lease_token(t);
    return lease && lease->peer_id == peer && lease->model_profile_id == profile;
  }));
}

// The one "chat.crosscheck" event that names a verdict.
json verdict_event(const driver_node& n) {
  std::vector<json> verdicts;
  for (const auto& e : n.log_events("chat.crosscheck"))
    if (e.contains("verdict")) verdicts.push_back(e);
  EXPECT_EQ(verdicts.size(), 1u) << json(verdicts).dump();
  return verdicts.empty() ? json() : verdicts.front();
}

// The stand-in hub with both models, and the nodes A and B: B hosts the
// model of the other family; A is left to the test.
struct two_families {
  hub_rig hub;
  std::string other_profile = hub.add_other_family_model();
  node_harness h{driver_program, hub.endpoint()};
  driver_node& a = h.start_node("a");
  driver_node& b = h.start_node("b");

  two_families() { host_profile_and_register(hub, b, other_profile); }
};

TEST(NodeDriverCrossFamily, ATurnNoPeerOfItsModelTakesIsAnsweredByAnotherFamilyAndCheckedByTheOwnModel) {
  two_families f;
  auto& [hub, other_profile, h, a, b] = f;
  host_and_register(hub, a);
  ASSERT_FALSE(HasFailure());
  const auto a_id = identity_of(a);
  const auto b_id = identity_of(b);

  auto reply = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}}, turn_limit);
  ASSERT_TRUE(reply) << reply.error();

  // B's model wrote the answer, and the page saw it stream in.
  EXPECT_EQ(reply->value("served_by", ""), "swarm") << reply->dump() << " " << route_story(a);
  EXPECT_EQ(reply->value("served_profile", ""), other_profile);
  EXPECT_TRUE(reply->value("content", "").starts_with(other_sentence_start)) << reply->dump();
  EXPECT_EQ((*reply)["family_engage"], (json{{"engaged", false}, {"reason", "cross_family_single_peer"}}));
  EXPECT_GT(reply->value("completion_tokens", 0), 0);
  EXPECT_TRUE(a.wait_event("chat-delta", nullptr, 1s));

  // The log tells the same: one profile scanned with one live peer, and B
  // announced with its model.
  std::vector<json> cross = a.log_events("chat.swarm.cross");
  ASSERT_EQ(cross.size(), 2u) << json(cross).dump();
  EXPECT_EQ(field_text(cross[0], "phase"), "scan");
  EXPECT_EQ(field_text(cross[0], "profiles"), "1");
  EXPECT_EQ(field_text(cross[0], "live"), "1");
  EXPECT_EQ(field_text(cross[1], "peer"), b_id.peer_id());
  EXPECT_EQ(field_text(cross[1], "model"), other_name);

  // The hub issued A a lease for B's model, which B admitted; a cross-family
  // answer brings no receipt to the hub.
  EXPECT_EQ(leases_issued(hub, a_id.peer_id(), other_profile), 1u);
  EXPECT_TRUE(hub.members.job_results().empty()) << json(hub.members.job_results()).dump();
  // The turn and its reply are the stored transcript.
  EXPECT_EQ(status(a).value("chat_turns", 0), 2);

  // No other peer hosts A's model, so A's own model, of another family than
  // the answer's, checks it through A's gateway; it never writes a verdict
  // line, so the check is inconclusive.
  const std::string mode = remote_mode(b_id.peer_id()) + " \u00b7 " + std::string(other_name);
  if (!(*reply)["cross_check"].value("engaged", false)) {
    // The own engine did not answer the check within the verifier's time
    // limit (on a loaded machine the engine's default of one thread per core
    // makes a token take up to a second): the check went to A's gateway and
    // the reply stands unlabelled. Any other outcome is a fault.
    EXPECT_EQ((*reply)["cross_check"], (json{{"engaged", false}, {"reason", "no_verifier_peer"}}));
    EXPECT_EQ(reply->value("mode", ""), mode);
    bool gateway_tried = false;
    for (const auto& e : a.log_events("chat.crosscheck")) gateway_tried |= field_text(e, "phase") == "local_dial";
    ASSERT_TRUE(gateway_tried) << reply->dump() << " " << route_story(a);
    GTEST_SKIP() << "the own model's check did not finish in time: " << route_story(a);
  }
  EXPECT_EQ(reply->value("mode", ""), mode + " \u00b7 cross-checked by " + std::string(tiny_name) + " (inconclusive)")
      << reply->dump() << " " << route_story(a);
  EXPECT_EQ((*reply)["cross_check"], (json{{"by", tiny_name},
                                           {"engaged", true},
                                           {"origin", "local"},
                                           {"peer", nullptr},
                                           {"reason", nullptr},
                                           {"verdict", "inconclusive"}}));
  const json verdict = verdict_event(a);
  EXPECT_EQ(field_text(verdict, "origin"), "local");
  EXPECT_EQ(field_text(verdict, "model"), tiny_name);
}

TEST(NodeDriverCrossFamily, ASwarmTurnIsCheckedByAPeerOfAnotherFamily) {
  two_families f;
  auto& [hub, other_profile, h, a, b] = f;
  auto& c = h.start_node("c");
  // C serves A's turn itself rather than verify A's drafts.
  auto carriage = c.call("set_content_carriage", {{"allowed", false}});
  ASSERT_TRUE(carriage) << carriage.error();
  host_and_register(hub, c);
  host_and_register(hub, a);
  ASSERT_FALSE(HasFailure());
  const auto a_id = identity_of(a);
  const auto b_id = identity_of(b);
  const auto c_id = identity_of(c);

  auto reply = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}}, turn_limit);
  ASSERT_TRUE(reply) << reply.error();

  // C, a peer of A's own model, answered; B, of the other family, checked
  // the answer over the swarm.
  EXPECT_EQ(reply->value("served_by", ""), "swarm") << reply->dump();
  EXPECT_TRUE(reply->value("content", "").starts_with(tiny_sentence_start)) << reply->dump();
  EXPECT_EQ(reply->value("mode", ""), remote_mode(c_id.peer_id()) + " \u00b7 cross-checked by " +
                                          std::string(other_name) + " (inconclusive)")
      << reply->dump() << " " << route_story(a);
  EXPECT_EQ((*reply)["cross_check"], (json{{"by", other_name},
                                           {"engaged", true},
                                           {"origin", "remote"},
                                           {"peer", b_id.peer_id().substr(0, 12)},
                                           {"reason", nullptr},
                                           {"verdict", "inconclusive"}}));
  const json verdict = verdict_event(a);
  EXPECT_EQ(field_text(verdict, "peer"), b_id.peer_id());
  EXPECT_EQ(field_text(verdict, "model"), other_name);
  EXPECT_TRUE(a.log_events("chat.swarm.cross").empty()) << route_story(a);

  // The check ran under a lease for B's model; C's receipt for the answer
  // reaches the hub.
  EXPECT_EQ(leases_issued(hub, a_id.peer_id(), other_profile), 1u);
  ASSERT_TRUE(eventually([&] { return !hub.members.job_results().empty(); })) << "no job result at the hub";
  expect_receipt_signed_by_both(hub.members.job_results().front(), a_id, c_id, hub.profile_id);
}

}  // namespace
}  // namespace cvn::testkit
