// A host whose engine is slow, asked by several peers at once through
// send_chat: each turn waits its turn at the host, in order, however long
// the answer ahead of it takes, and is answered there; a requester that goes
// away while it waits costs the host no engine work.

#include <future>

#include "cvn/node/remote.hpp"
#include "cvn/testkit/process_throttle.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;
using clock = std::chrono::steady_clock;

// When the page of `n` got its first text of a turn sent at `sent`.
std::optional<clock::time_point> first_text_after(const driver_node& n, clock::time_point sent) {
  for (const auto& e : n.events())
    if (e.name == "chat-delta" && e.received >= sent) return e.received;
  return std::nullopt;
}

std::string story(const driver_node& b) {
  json s = json::array();
  for (const char* name : {"serving.queued", "executor.queued", "executor.queue_ended", "serving.completed",
                           "serving.session_ended", "serving.refused", "chat.swarm", "chat.swarm.fallback",
                           "chat.swarm.error", "family.engage", "lease.earn", "lease.earned"})
    for (auto& e : b.log_events(name)) s.push_back(std::move(e));
  return s.dump();
}

TEST(NodeDriverBusyHost, TurnsQueuedAtASlowHostAreAnsweredThereInOrder) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  auto& b = h.start_node("b");
  // B serves turns itself rather than verifying them.
  auto carriage = b.call("set_content_carriage", {{"allowed", false}});
  ASSERT_TRUE(carriage) << carriage.error();
  host_and_register(hub, b);
  std::vector<driver_node*> a;
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    a.push_back(&h.start_node(name));
    host_and_register(hub, *a.back());
  }
  ASSERT_FALSE(HasFailure());
  const std::string b_mode = remote_mode(identity_of(b).peer_id());
  std::vector<std::string> peer;
  for (auto* n : a) peer.push_back(identity_of(*n).peer_id());

  // B's engine at a crawl, as on a CPU busy with other work: A1's long
  // answer holds it for as long as the test keeps it slow.
  const auto b_engines = child_pids_named(b.pid(), "llama-server");
  ASSERT_EQ(b_engines.size(), 1u);
  std::optional<process_throttle> slow(std::in_place, b_engines, 2ms, 98ms);
  auto chat = [](driver_node* n, int max_tokens) {
    return std::async(std::launch::async, [n, max_tokens] {
      return n->call("send_chat", {{"message", served_prompt}, {"maxTokens", max_tokens}}, 600s);
    });
  };
  // As long an answer as the tiny model's context leaves room for.
  auto first = chat(a[0], 1900);
  ASSERT_TRUE(eventually([&] {
    return first_text_after(*a[0], clock::time_point{}) || first.wait_for(0s) == std::future_status::ready;
  })) << story(b) << " " << story(*a[0]);
  ASSERT_NE(first.wait_for(0s), std::future_status::ready)
      << "A1's turn ended before the others began: " << [&] {
           auto r = first.get();
           return r ? r->dump() : r.error();
         }() << " " << story(*a[0]);

  // Three more turns while B's engine is taken: they wait in B's queue.
  const auto sent = clock::now();
  std::vector<std::future<result<json, std::string>>> waiting;
  for (std::size_t i = 1; i < a.size(); ++i) waiting.push_back(chat(a[i], 48));
  ASSERT_TRUE(eventually([&] { return b.log_events("serving.queued").size() == 3; })) << story(b);
  std::map<std::string, int> position_of;  // peer -> its first place in B's queue
  for (const auto& e : b.log_events("serving.queued")) position_of[e.value("peer", "")] = std::stoi(field_text(e, "position"));

  // A4 goes while it waits: B takes its request out of the queue unstarted
  // (the request ids in the log are masked, so the outcomes are counted).
  a[3]->kill();
  auto queue_outcomes = [&] {
    std::map<std::string, int> n;
    for (const auto& e : b.log_events("executor.queue_ended")) ++n[e.value("outcome", "")];
    return n;
  };
  ASSERT_TRUE(eventually([&] { return queue_outcomes()["requester_gone"] == 1; })) << story(b);

  // The others wait past the 30 s a requester allows for each frame of an
  // answer: the host's notices keep their waits alive. Holding the engine
  // slow this long is what the test is about, not a wait for a condition.
  std::this_thread::sleep_until(sent + node::answer_frame_timeout + 5s);
  slow.reset();

  auto reply = first.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("mode", ""), b_mode) << reply->dump();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("A" + std::to_string(i + 2));
    auto r = waiting[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value("served_by", ""), "swarm");
    EXPECT_EQ(r->value("mode", ""), b_mode) << r->dump() << " " << story(b);
    const auto text = first_text_after(*a[i + 1], sent);
    ASSERT_TRUE(text);
    EXPECT_GT(*text - sent, node::answer_frame_timeout);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i]->log_events("chat.swarm.fallback"), std::vector<json>{});

  // At B: the queue handed the engine on in order, and never to A4.
  EXPECT_EQ(queue_outcomes(), (std::map<std::string, int>{{"engine", 2}, {"requester_gone", 1}})) << story(b);
  std::vector<std::string> served;
  for (const auto& e : b.log_events("serving.completed")) served.push_back(e.value("peer", ""));
  const bool a2_first = position_of[peer[1]] < position_of[peer[2]];
  EXPECT_EQ(served, (std::vector<std::string>{peer[0], a2_first ? peer[1] : peer[2], a2_first ? peer[2] : peer[1]}))
      << story(b);
  for (const auto& e : b.log_events("serving.session_ended"))
    EXPECT_NE(e.value("code", ""), "client vanished mid-stream") << story(b);
}

}  // namespace
}  // namespace cvn::testkit
