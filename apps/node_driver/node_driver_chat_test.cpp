// Chat turns from the page's own command, send_chat, across real nodes: each
// node a separate process of the headless driver with its own HOME, engine
// and sockets, against one stand-in hub with the tiny model. A turn of a
// node that hosts the selected model goes to the swarm: served by a peer
// with its receipt uploaded (also while silent streams wait at the peer),
// verified by the model's family, or answered by the node's own engine when
// the peer dies mid-turn.

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <future>
#include <thread>

#include "cvn/node/verifier_refusals.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

// The stand-in hub and two nodes, A and B, hosting the tiny model. B
// carries no conversation content for family verification, so A's turns are
// served by B's serving loop rather than verified.
struct plain_pair {
  hub_rig hub;
  node_harness h{driver_program, hub.endpoint()};
  driver_node& a;
  driver_node& b;

  explicit plain_pair(node_options b_options = {}) : a(h.start_node("a")), b(h.start_node("b", std::move(b_options))) {
    auto carriage = b.call("set_content_carriage", {{"allowed", false}});
    EXPECT_TRUE(carriage) << carriage.error();
    host_and_register(hub, b);
    host_and_register(hub, a);
  }
};

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// What the node's log says about its lease and its swarm turns, for failure
// messages.
std::string lease_story(const driver_node& n) {
  json story = json::array();
  for (const char* name : {"lease.earn", "lease.earned", "chat.swarm", "chat.swarm.error", "chat.swarm.fallback", "sched.shadow.realized",
                           "family.engage"})
    for (auto& e : n.log_events(name)) story.push_back(std::move(e));
  return story.dump();
}

TEST(NodeDriverChat, ATurnIsServedByAPeerWhoseReceiptTheHubHolds) {
  plain_pair p;
  ASSERT_FALSE(HasFailure());
  auto& a = p.a;
  auto& b = p.b;
  const auto a_id = identity_of(a);
  const auto b_id = identity_of(b);

  auto reply = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("served_by", ""), "swarm") << reply->dump();
  EXPECT_EQ(reply->value("mode", ""), remote_mode(b_id.peer_id())) << reply->dump() << " " << lease_story(a);
  EXPECT_FALSE(reply->value("content", "").empty());
  EXPECT_EQ((*reply)["family_engage"], (json{{"engaged", false}, {"reason", "elected_fell_back"}}));
  EXPECT_GT(reply->value("completion_tokens", 0), 0);
  // The page saw the text stream in.
  EXPECT_TRUE(a.wait_event("chat-delta", nullptr, 1s));

  // B's receipt, signed by B and countersigned by A, reaches the hub.
  ASSERT_TRUE(eventually([&] { return !p.hub.members.job_results().empty(); })) << "no job result at the hub";
  const json uploaded = p.hub.members.job_results().front();
  expect_receipt_signed_by_both(uploaded, a_id, b_id, p.hub.profile_id);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : a.log_events("chat.receipt"))
      if (e.contains("reason")) return true;
    return false;
  })) << json(a.log_events("chat.receipt")).dump();

  // The turn and its reply are the stored transcript.
  EXPECT_EQ(status(a).value("chat_turns", 0), 2);

  // With its family engine prepared, A offered B a verified turn first and
  // B refused to carry the conversation, as it will until it hosts again:
  // A's next turn goes to B's serving loop without asking it again.
  auto again = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->value("mode", ""), remote_mode(b_id.peer_id())) << again->dump() << " " << lease_story(a);
  if (status(a)["family"].value("state", "") == "on") {
    std::vector<json> engaged;
    for (auto& e : a.log_events("family.engage"))
      if (e.value("phase", "") == "chat") engaged.push_back(std::move(e));
    ASSERT_EQ(engaged.size(), 2u) << json(engaged).dump();
    for (const json& e : engaged) EXPECT_EQ(e.value("reason", ""), "content_carriage_refused") << e.dump();
    EXPECT_NE(engaged[0].value("detail", ""), node::refusal_passed_over_text) << engaged[0].dump();
    EXPECT_EQ(engaged[1].value("detail", ""), node::refusal_passed_over_text) << engaged[1].dump();
    EXPECT_EQ(b.log_events("verifydrafts.pin_carrier_refused").size(), 1u);
  }
}

// Peers that each open one stream to a node, send one byte and go silent,
// every one under a fresh identity (identities cost nothing). Their
// connections stay up, answered on a thread of their own, as long as the
// rig lives.
struct silent_peers {
  asio::io_context ioc;
  std::vector<transport::peer_session> streams;
  std::thread runner;

  silent_peers(const std::string& address, const node::node_identity& target, std::uint8_t count) {
    for (std::uint8_t i = 0; i < count; ++i) {
      auto dialled = run_coro(ioc, transport::dial_direct(seed_of(0x40 + i), address, target.public_key(), 10s), 30s);
      if (!dialled) throw std::runtime_error("silent peer dial: " + transport::display_text(dialled.error()));
      auto stream = run_coro(ioc, dialled->session_stream(10s), 30s);
      if (!stream) throw std::runtime_error("silent peer stream: " + transport::display_text(stream.error()));
      // The first byte of a frame's length, and no more.
      auto wrote = run_coro(ioc, (*stream)->write({std::byte{0}}, transport::deadline_after(10s)), 30s);
      if (!wrote) throw std::runtime_error("silent peer write: " + transport::display_text(wrote.error()));
      streams.push_back(std::move(*dialled));
    }
    runner = std::thread([this] {
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~silent_peers() {
    ioc.stop();
    runner.join();
  }
};

TEST(NodeDriverChat, SilentStreamsLeaveTheHostsSlotsToARequester) {
  plain_pair p;
  ASSERT_FALSE(HasFailure());
  auto& a = p.a;
  auto& b = p.b;
  // B serves through the loop of a node with the family engine prepared.
  const json family = status(b)["family"];
  if (family.value("state", "") != "on")
    GTEST_SKIP() << "family verification is off on this machine: " << family.dump();
  const auto b_id = identity_of(b);

  // As many silent streams as B serves sessions at once.
  silent_peers silent(status(b)["node"].value("listener_addr", ""), b_id, 8);
  auto reply = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("mode", ""), remote_mode(b_id.peer_id())) << reply->dump() << " " << lease_story(a);
  EXPECT_FALSE(reply->value("content", "").empty());
  EXPECT_TRUE(b.log_events("serving.refused").empty()) << json(b.log_events("serving.refused")).dump();

  // The silent streams were B's to serve, and it let each go once its first
  // frame was overdue.
  const auto overdue = [&] {
    std::size_t n = 0;
    for (const auto& e : b.log_events("serving.session_ended")) n += e.value("code", "") == "first_frame_timeout";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return overdue() == 8; })) << overdue();
}

// B ends a session that brings no request within its idle limit (five
// minutes, shortened here); A's next turn finds the session it kept ended
// and is still B's.
TEST(NodeDriverChat, ATurnAfterThePeerEndedTheIdleSessionIsServedByThePeer) {
  plain_pair p(node_options{{"--serving-idle-ms", "1500"}, {}});
  ASSERT_FALSE(HasFailure());
  auto& a = p.a;
  auto& b = p.b;
  const std::string b_mode = remote_mode(identity_of(b).peer_id());
  auto first = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->value("mode", ""), b_mode) << first->dump() << " " << lease_story(a);

  auto idle_ended = [&] {
    for (const auto& e : b.log_events("serving.session_ended"))
      if (field_text(e, "code").find("timed out") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(eventually(idle_ended)) << json(b.log_events("serving.session_ended")).dump();

  auto second = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->value("served_by", ""), "swarm") << second->dump();
  EXPECT_EQ(second->value("mode", ""), b_mode) << second->dump() << " " << lease_story(a);
  EXPECT_EQ(a.log_events("chat.swarm.fallback"), std::vector<json>{});
}

TEST(NodeDriverChat, APeerKilledMidTurnLeavesTheTurnToTheOwnEngine) {
  plain_pair p;
  ASSERT_FALSE(HasFailure());
  auto& a = p.a;
  auto& b = p.b;
  const std::vector<pid_t> b_engines = child_pids_named(b.pid(), "llama-server");
  ASSERT_EQ(b_engines.size(), 1u);
  // B takes A's request but cannot answer it, its engine stopped: however
  // soon the test sees the turn leave family verification, B has not
  // answered yet when it dies.
  for (pid_t engine : b_engines) ASSERT_EQ(::kill(engine, SIGSTOP), 0);

  // B dies once A's turn has left family verification behind and goes to
  // B itself: while A dials B or waits for B's answer.
  auto turn = std::async(std::launch::async, [&a] {
    return a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 16}}, 600s);
  });
  ASSERT_TRUE(eventually([&] { return !a.log_events("family.engage").empty(); })) << lease_story(a);
  b.kill();

  auto reply = turn.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("served_by", ""), "swarm") << reply->dump();
  // The mode says the remote attempt failed: "local (remote dial failed)"
  // or "local (remote failed: …)".
  const std::string mode = reply->value("mode", "");
  EXPECT_TRUE(mode.starts_with("local (remote ")) << mode << " " << lease_story(a);
  EXPECT_FALSE(reply->value("content", "").empty());
  std::vector<json> fallbacks = a.log_events("chat.swarm.fallback");
  EXPECT_EQ(fallbacks.size(), 1u) << json(fallbacks).dump();
  bool locally = false;
  for (const auto& e : a.log_events("chat.swarm.completed")) locally |= e.value("served_by", "") == "local_fallback";
  EXPECT_TRUE(locally) << json(a.log_events("chat.swarm.completed")).dump();

  // B's engine went with it; A still has its own one.
  for (pid_t engine : b_engines)
    EXPECT_TRUE(eventually([&] { return process_gone(engine); })) << "engine " << engine << " outlived B";
  EXPECT_EQ(children_named(a.pid(), "llama-server"), 1);
}

TEST(NodeDriverChat, AFamilyVerifiedTurnOfThreeNodesIsWhole) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  auto& a = h.start_node("a");
  auto& b = h.start_node("b");
  auto& c = h.start_node("c");
  host_and_register(hub, b);
  host_and_register(hub, c);
  host_and_register(hub, a);
  ASSERT_FALSE(HasFailure());
  for (auto* n : {&a, &b, &c}) {
    const json family = status(*n)["family"];
    if (family.value("state", "") != "on")
      GTEST_SKIP() << "family verification is off on this machine: " << family.dump();
  }
  // A deep turn elects one verifier and takes the other peer into the
  // cohort.
  ASSERT_TRUE(a.call("set_execution_preset", {{"preset", "deep"}}));

  constexpr int limit = 24;
  auto reply = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", limit}});
  ASSERT_TRUE(reply) << reply.error();
  if (!reply->value("family_verified", false)) {
    // The tiny model's next-token distribution is nearly flat, so the
    // self-check, which samples at temperature 1, may refuse the greedy
    // draft: the turn then gives up whole rather than answer a cut reply.
    // Any other reason is a fault.
    const auto engage = a.log_events("family.engage");
    ASSERT_FALSE(engage.empty()) << reply->dump();
    ASSERT_EQ(engage.back().value("reason", ""), "local_selfcheck") << reply->dump() << " " << json(engage).dump();
    EXPECT_EQ((*reply)["family_engage"], (json{{"engaged", false}, {"reason", "elected_fell_back"}}));
    GTEST_SKIP() << "the tiny model's self-check refused its own draft: " << json(engage).dump();
  }
  EXPECT_EQ(reply->value("served_by", ""), "swarm");
  EXPECT_EQ((*reply)["family_engage"], (json{{"cohort", 2}, {"engaged", true}, {"reason", "elected"}}));
  EXPECT_TRUE(reply->value("mode", "").starts_with("family-verified \u2014 peer ")) << reply->dump();
  EXPECT_FALSE(reply->value("content", "").empty());

  // Whole: the rounds ran to the limit or the end of the generation, and the
  // one engagement of the turn says so.
  std::vector<json> engaged;
  for (const auto& e : a.log_events("family.engage"))
    if (e.value("engaged", "") == "true") engaged.push_back(e);
  ASSERT_EQ(engaged.size(), 1u) << json(a.log_events("family.engage")).dump();
  EXPECT_GE(std::stoi(field_text(engaged[0], "rounds")), 1);
  EXPECT_EQ(field_text(engaged[0], "tokens"), std::to_string(reply->value("completion_tokens", 0)));
  EXPECT_LE(reply->value("completion_tokens", 0), limit);
  // The cohort is recorded for the status report.
  EXPECT_EQ(status(a)["family_verified_chat"].value("cohort", 0), 2);

  // Each verifier saw its session end cleanly with the turn: the stream's
  // end, no transport failure.
  for (auto* verifier : {&b, &c}) {
    SCOPED_TRACE(verifier->home().filename().string());
    ASSERT_TRUE(eventually([&] {
      const auto ended = verifier->log_events("verifydrafts.session_ended").size();
      return ended > 0 && ended >= verifier->log_events("verifydrafts.offer_accepted").size();
    })) << json(verifier->log_events("verifydrafts.offer_accepted")).dump();
    for (const auto& e : verifier->log_events("verifydrafts.session_ended"))
      EXPECT_EQ(e.value("reason", ""), "client_closed") << e.dump();
    EXPECT_TRUE(verifier->log_events("verifydrafts.wire_failure").empty())
        << json(verifier->log_events("verifydrafts.wire_failure")).dump();
  }
}

}  // namespace
}  // namespace cvn::testkit
