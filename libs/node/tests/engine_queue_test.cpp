#include "cvn/node/engine_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cvn/testkit/run_until.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
namespace ev = gateway::events;

// One request's wait, run as tasks of the test's io_context: the places it
// was told (read as they come) and how its wait ended.
struct request {
  std::shared_ptr<gateway::event_stream> events;
  std::vector<ev::accepted> told;
  std::optional<queue_wait> ended;

  bool has_turn() const { return ended && ended->turn.has_value(); }
  bool left(queue_exit why) const { return ended && !ended->turn && ended->exit == why; }
};

asio::awaitable<void> read_places(std::shared_ptr<request> r) {
  while (auto e = co_await r->events->next()) {
    if (auto* a = std::get_if<ev::accepted>(&*e)) r->told.push_back(*a);
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

class EngineQueue : public ::testing::Test {
 protected:
  void make(double tokens_per_ms, std::chrono::milliseconds notice = 1h) {
    auto [recorder, log] = telemetry::new_memory_telemetry();
    log_ = log;
    queue_ = engine_queue::create(1, [tokens_per_ms] { return tokens_per_ms; }, recorder, notice);
  }

  // Starts the wait of request `id` and runs it as far as it goes now.
  std::shared_ptr<request> enter(std::string id, std::uint32_t max_tokens, steady_clock::duration deadline = 1h) {
    auto r = std::make_shared<request>();
    auto [tx, rx] = gateway::make_event_channel();
    r->events = std::make_shared<gateway::event_stream>(std::move(rx));
    asio::co_spawn(ioc_, read_places(r), rethrow);
    asio::co_spawn(ioc_,
                   queue_->wait_turn(engine_job{std::move(id), max_tokens}, steady_clock::now() + deadline, std::move(tx)),
                   [r](std::exception_ptr e, queue_wait w) {
                     rethrow(e);
                     r->ended = std::move(w);
                   });
    settle();
    requests_.push_back(r);
    return r;
  }

  void settle() {
    ioc_.restart();
    ioc_.poll();
  }

  // Every requester goes: the waits end, the turns go back and the readers
  // stop, so nothing is left holding anything.
  void TearDown() override {
    for (auto& r : requests_) r->events->close();
    settle();
    for (auto& r : requests_) r->ended.reset();
    settle();
    requests_.clear();
    queue_.reset();
  }

  // The queue's events of `name`: request id and outcome or position.
  std::vector<std::pair<std::string, std::string>> events(std::string_view name, const char* field) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : log_->lines()) {
      auto j = nlohmann::json::parse(line);
      if (j.value("event", "") == name) out.emplace_back(j.value("request", ""), j.value(field, ""));
    }
    return out;
  }

  asio::io_context ioc_;
  std::shared_ptr<engine_queue> queue_;
  std::shared_ptr<telemetry::memory_log> log_;
  std::vector<std::shared_ptr<request>> requests_;
};

using places = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
places positions(const request& r) {
  places out;
  for (const auto& a : r.told) out.emplace_back(a.queue_position, a.eta_ms);
  return out;
}

TEST_F(EngineQueue, TurnsGoInArrivalOrderAndEachWaiterHearsItsPlace) {
  make(0.5);  // tokens per millisecond
  auto a = enter("a", 100);
  ASSERT_TRUE(a->has_turn());
  EXPECT_TRUE(a->told.empty());  // a turn at once is no wait to tell of
  auto b = enter("b", 50);
  auto c = enter("c", 30);
  ASSERT_FALSE(b->ended);
  ASSERT_FALSE(c->ended);
  // Estimates: what those ahead may still generate, at the measured rate.
  EXPECT_EQ(positions(*b), (places{{1, 200}}));
  EXPECT_EQ(positions(*c), (places{{2, 300}}));

  // Progress alone tells nobody anything new...
  a->ended->turn->note_generated(40);
  settle();
  EXPECT_EQ(b->told.size(), 1u);
  // ...but the end of a's turn moves everyone up, with what a generated
  // no longer counted.
  a->ended->turn.reset();
  settle();
  ASSERT_TRUE(b->has_turn());
  EXPECT_FALSE(c->ended);
  EXPECT_EQ(positions(*c), (places{{2, 300}, {1, 100}}));
  b->ended->turn.reset();
  settle();
  ASSERT_TRUE(c->has_turn());

  EXPECT_EQ(events("executor.queued", "position"),
            (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"c", "2"}}));
  EXPECT_EQ(events("executor.queue_ended", "outcome"),
            (std::vector<std::pair<std::string, std::string>>{{"b", "engine"}, {"c", "engine"}}));
  EXPECT_EQ(queue_->waiting(), 0u);
  EXPECT_EQ(queue_->running(), 1u);
}

TEST_F(EngineQueue, AnUnmeasuredEngineGivesNoEstimate) {
  make(0.0);
  auto a = enter("a", 100);
  auto b = enter("b", 50);
  EXPECT_EQ(positions(*b), (places{{1, 0}}));
}

TEST_F(EngineQueue, AWaiterHearsAgainEveryNoticeIntervalWhileItWaits) {
  make(0.0, 20ms);
  auto a = enter("a", 100);
  auto b = enter("b", 50);
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return b->told.size() >= 3; }, 10s));
  for (const auto& [position, eta] : positions(*b)) EXPECT_EQ(position, 1u);
  EXPECT_FALSE(b->ended);
}

TEST_F(EngineQueue, AWaiterLeavesAtItsDeadlineAndThoseBehindMoveUp) {
  make(0.0);
  auto a = enter("a", 100);
  auto b = enter("b", 50, 30ms);
  auto c = enter("c", 50);
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return b->ended.has_value(); }, 10s));
  settle();
  EXPECT_TRUE(b->left(queue_exit::deadline));
  EXPECT_EQ(positions(*c), (places{{2, 0}, {1, 0}}));
  a->ended->turn.reset();
  settle();
  EXPECT_TRUE(c->has_turn());
  EXPECT_EQ(events("executor.queue_ended", "outcome"),
            (std::vector<std::pair<std::string, std::string>>{{"b", "deadline"}, {"c", "engine"}}));
}

// A requester that goes leaves at once, however long until its next notice
// or its deadline, and the engine goes to the next one: also when the
// engine is freed in the same moment.
TEST_F(EngineQueue, AWaiterWhoseRequesterWentLeavesAtOnce) {
  for (const bool freed_meanwhile : {false, true}) {
    SCOPED_TRACE(freed_meanwhile ? "engine freed meanwhile" : "engine busy");
    TearDown();
    make(0.0);
    auto a = enter("a", 100);
    auto b = enter("b", 50);
    auto c = enter("c", 50);
    b->events->close();
    if (freed_meanwhile) a->ended->turn.reset();
    settle();
    EXPECT_TRUE(b->left(queue_exit::requester_gone));
    if (freed_meanwhile) {
      EXPECT_TRUE(c->has_turn());
    } else {
      EXPECT_FALSE(c->ended);
      EXPECT_EQ(positions(*c), (places{{2, 0}, {1, 0}}));
    }
    auto ended = events("executor.queue_ended", "outcome");
    std::sort(ended.begin(), ended.end());
    using outcomes = std::vector<std::pair<std::string, std::string>>;
    const outcomes want =
        freed_meanwhile ? outcomes{{"b", "requester_gone"}, {"c", "engine"}} : outcomes{{"b", "requester_gone"}};
    EXPECT_EQ(ended, want);
  }
}

// A wait whose io_context goes away before it ends (a program or test
// that tears its runtime down with requests queued): the queue, which
// outlives it, loses the waiter's place, and a sequence handed to it but
// never taken over comes back.
TEST_F(EngineQueue, AWaitWhoseIoContextGoesGivesItsPlaceBack) {
  for (const bool granted_first : {false, true}) {
    SCOPED_TRACE(granted_first ? "granted, not taken over" : "waiting");
    TearDown();
    make(0.0);
    auto a = enter("a", 100);
    {
      asio::io_context other;
      auto [tx, rx] = gateway::make_event_channel();
      asio::co_spawn(other,
                     queue_->wait_turn(engine_job{"b", 50}, steady_clock::now() + 1h, std::move(tx)),
                     [](std::exception_ptr, queue_wait) {});
      other.poll();
      ASSERT_EQ(queue_->waiting(), 1u);
      if (granted_first) {
        a->ended->turn.reset();  // b is handed the engine; its io_context never runs again
        EXPECT_EQ(queue_->running(), 1u);
      }
    }
    EXPECT_EQ(queue_->waiting(), 0u);
    EXPECT_EQ(queue_->running(), granted_first ? 0u : 1u);
    auto c = enter("c", 50);
    if (!granted_first) a->ended->turn.reset();
    settle();
    EXPECT_TRUE(c->has_turn());
  }
}

}  // namespace
}  // namespace cvn::node
