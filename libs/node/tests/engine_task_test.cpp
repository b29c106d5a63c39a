/*
 * Tests the local engine task, which reads a scripted runtime's token stream and sends executor
 * events on a channel. The events are an acceptance, text deltas batched by token count, a usage
 * report and a done, or else an error. run_task drives one task on its own io_context until the
 * reader sees the channel close. The cases cover batch sizes and finish reasons, characters
 * completed by a later entry, engine failures mapped to codes with one log line, and stopping when
 * the receiver goes. They also cover waiting for a turn at an engine_queue another request holds.
 */
#include "cvn/node/engine_task.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/run_until.hpp"
#include "scripted_runtime.hpp"

namespace cvn::node {
namespace {

using namespace std::string_literals;
using fakes::scripted_runtime;
namespace ev = gateway::events;

// Collects what one task sent; ended becomes true only after the channel closes, which is what
// run_until waits on.
struct task_run {
  std::vector<gateway::executor_event> events;
  std::shared_ptr<telemetry::memory_log> log;
  bool ended = false;
};

// Reads until next yields nothing, which happens once the sending side is gone.
asio::awaitable<void> drain(gateway::event_stream s, task_run& out) {
  while (auto e = co_await s.next()) out.events.push_back(std::move(*e));
  out.ended = true;
}

// Runs one task over `rt` to its end and collects its events.
task_run run_task(std::shared_ptr<scripted_runtime> rt, std::uint32_t max_tokens) {
  asio::io_context ioc;
  task_run out;
  auto [recorder, log] = telemetry::new_memory_telemetry();
  out.log = log;
  auto [tx, rx] = gateway::make_event_channel();
  // The 5000 ms deadline is far beyond what a scripted runtime needs, and recorder sends the
  // task's telemetry to the memory log kept in out.log.
  spawn_local_engine_task(ioc.get_executor(),
                          local_engine_task{rt, {"p", 1}, {1, 2, 3}, {}, max_tokens, std::chrono::milliseconds(5000),
                                            recorder},
                          std::move(tx));
  asio::co_spawn(ioc, drain(std::move(rx), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // This waits on the channel closing rather than on an event count, so it does not depend on how
  // many deltas a case makes. The run after it then lets the task return.
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return out.ended; }));
  ioc.run();  // lets the task itself finish
  return out;
}

std::vector<std::string> delta_texts(const task_run& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    if (const auto* d = std::get_if<ev::text_delta>(&e)) {
      // Each delta's index must equal the number of deltas before it, so the indexes run 0, 1, 2
      // with no gaps.
      EXPECT_EQ(d->index, out.size());
      out.push_back(d->text);
    }
  }
  return out;
}

TEST(LocalEngineTask, SendsBatchesUsageAndFinishReason) {
  struct batch_case {
    const char* name;
    std::size_t tokens;
    std::optional<runtime::stream_done> done;
    std::uint32_t max_tokens;
    std::vector<std::size_t> delta_sizes;
    std::uint32_t completion_tokens;
    gateway::finish_reason reason;
  };
  using runtime::engine_stop;
  // byte_tokens makes one token per character, and deltas hold up to 16 tokens: 40 tokens give 16,
  // 16 and 8, and 32 give two full batches. With the engine's stop reason present, end_of_text
  // means stop and token_limit means length. Without it, reaching max_tokens means length, so 5 of
  // 10 is stop while 5 of 5 and 8 of 8 are length.
  for (const auto& c : std::vector<batch_case>{
           {"forty_tokens", 40, runtime::stream_done{3, 7.5, 40, 12.5, engine_stop::end_of_text}, 100, {16, 16, 8},
            40, gateway::finish_reason::stop},
           {"exactly_the_limit", 32, runtime::stream_done{3, 7.5, 32, 12.5, engine_stop::token_limit}, 32, {16, 16},
            32, gateway::finish_reason::length},
           {"no_tokens", 0, runtime::stream_done{3, 7.5, 0, 12.5, engine_stop::end_of_text}, 10, {}, 0,
            gateway::finish_reason::stop},
           // Without the engine's word, the count against the limit decides.
           {"no_timings", 5, std::nullopt, 10, {5}, 5, gateway::finish_reason::stop},
           {"no_timings_at_the_limit", 5, std::nullopt, 5, {5}, 5, gateway::finish_reason::length},
           {"no_stop_reason", 8, runtime::stream_done{3, 7.5, 8, 12.5, std::nullopt}, 8, {8}, 8,
            gateway::finish_reason::length},
           // The engine's reason holds over the count: it stopped at its
           // end-of-generation token exactly at the limit.
           {"engine_says_stop_at_the_limit", 8, runtime::stream_done{3, 7.5, 8, 12.5, engine_stop::end_of_text}, 8,
            {8}, 8, gateway::finish_reason::stop},
       }) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<scripted_runtime>();
    rt->script = scripted_runtime::byte_tokens(std::string(c.tokens, 'a'), c.done);
    auto r = run_task(rt, c.max_tokens);
    // The acceptance, the usage and the done still come when no token was generated.
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::accepted>(r.events.front()));
    std::vector<std::size_t> sizes;
    for (const auto& t : delta_texts(r)) sizes.push_back(t.size());
    EXPECT_EQ(sizes, c.delta_sizes);
    // Usage comes just before the done in each of these cases.
    const auto& u = std::get<ev::usage>(r.events[r.events.size() - 2]);
    EXPECT_EQ(u.prompt_tokens, 3u);
    EXPECT_EQ(u.completion_tokens, c.completion_tokens);
    if (c.done) {
      EXPECT_EQ(u.prefill_ms, 7.5);
      EXPECT_EQ(u.decode_ms, 12.5);
    } else {
      // Without engine timings, prefill is reported as 0 while decode is still measured, so only
      // its sign is fixed.
      EXPECT_EQ(u.prefill_ms, 0.0);
      EXPECT_GE(u.decode_ms, 0.0);
    }
    EXPECT_EQ(std::get<ev::done>(r.events.back()).reason, c.reason);
    // The text comes from each token's own piece, never from a detokenize call.
    EXPECT_EQ(rt->detokenize_calls, 0u);
  }
}

// The engine holds back a token that ends inside a character and reports no
// entry for it; the next event's text carries the whole character. The
// answer is the engine's text byte for byte, and its count and reason are
// the engine's, not the number of entries seen.
TEST(LocalEngineTask, TextCountAndReasonAreTheEnginesWhereAnEntryIsMissing) {
  auto rt = std::make_shared<scripted_runtime>();
  rt->script = scripted_runtime::byte_tokens(std::string(16, 'x'));
  rt->script.emplace_back(runtime::stream_token{16264, "\xE8\xAF\xA6"});  // 详
  // The token of the first two bytes of 飩 has no event of its own.
  rt->script.emplace_back(runtime::stream_token{102, "\xE9\xA3\xA9"});
  // The engine reports 19 tokens though only 18 entries arrive; the usage must carry 19, and the
  // reason must come from the engine's token_limit.
  rt->script.emplace_back(runtime::stream_done{3, 1.0, 19, 2.0, runtime::engine_stop::token_limit});
  auto r = run_task(rt, 19);
  // The 16 single-byte tokens fill the first batch, and the two later entries go out together as
  // the second delta, six bytes in all.
  EXPECT_EQ(delta_texts(r), (std::vector<std::string>{std::string(16, 'x'), "\xE8\xAF\xA6\xE9\xA3\xA9"}));
  EXPECT_EQ(std::get<ev::usage>(r.events[r.events.size() - 2]).completion_tokens, 19u);
  EXPECT_EQ(std::get<ev::done>(r.events.back()).reason, gateway::finish_reason::length);
}

TEST(LocalEngineTask, EngineFailureEndsWithItsCodeAndTokenCount) {
  struct failure_case {
    const char* name;
    runtime::runtime_error error;
    std::string code;
    std::string status;
    bool retryable = false;
  };
  // Each failure follows 20 tokens: the first 16 were sent as a batch, the other 4 are dropped,
  // and server_interrupted_after reports 20. Here a 400 whose body has type
  // exceed_context_size_error becomes payload_too_large. The one retryable case is a context that
  // filled part way through, reported with status 200.
  for (const auto& c : std::vector<failure_case>{
           {"api", runtime::runtime_error::api(503, "unavailable", "busy"), "engine_api_error", "503"},
           {"timeout", runtime::runtime_error::timeout(900), "deadline_exceeded", "0"},
           {"transport", runtime::runtime_error::http("reset"), "engine_transport", "0"},
           {"cancelled", runtime::runtime_error::cancelled({4}), "cancelled", "0"},
           // The engine's refusal of a prompt longer than its context is the
           // refusal of a prompt that is too large.
           {"prompt_over_the_context",
            runtime::runtime_error::api(400, "unknown",
                                        R"({"error":{"code":400,"message":"request (2100 tokens) exceeds the )"
                                        R"(available context size (2048 tokens), try increasing it",)"
                                        R"("type":"exceed_context_size_error","n_prompt_tokens":2100,"n_ctx":2048}})"),
            "payload_too_large", "400"},
           {"other_bad_request", runtime::runtime_error::api(400, "unknown", R"({"error":{"type":"other"}})"),
            "engine_api_error", "400"},
           // A context shared among sequences that filled while this one
           // generated: a later attempt may find room.
           {"context_filled_part_way",
            runtime::runtime_error::api(200, "generation_error", "Context size has been exceeded."), "context_full",
            "200", true},
       }) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<scripted_runtime>();
    rt->script = scripted_runtime::byte_tokens(std::string(20, 'b'));
    rt->script.emplace_back(unexpected(c.error));
    rt->script.emplace_back(runtime::stream_token{1, "z"});  // never read
    auto r = run_task(rt, 100);
    EXPECT_EQ(delta_texts(r), std::vector<std::string>{std::string(16, 'b')});  // the other 4 ids are dropped
    const auto& e = std::get<ev::error>(r.events.back());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.server_interrupted_after, 20u);
    // 21 items means the 20 tokens and the error were read, and the token after the error was not.
    EXPECT_EQ(rt->items_taken, 21u);
    const auto lines = r.log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"event\":\"executor.decode_failed\""), std::string::npos);
    // The single log line must name the code, the engine status (0 where the failure carries none)
    // and the byte length of the error's display text.
    EXPECT_NE(lines[0].find("\"code\":\"" + c.code + "\",\"status\":\"" + c.status + "\",\"detail_bytes\":\"" +
                            std::to_string(display_text(c.error).size()) + "\""),
              std::string::npos)
        << lines[0];
  }
}

TEST(LocalEngineTask, StopsReadingTheEngineWhenTheReceiverLeaves) {
  asio::io_context ioc;
  auto rt = std::make_shared<scripted_runtime>();
  rt->script = scripted_runtime::byte_tokens(std::string(200, 'd'));
  auto [tx, rx] = gateway::make_event_channel();
  std::optional<gateway::event_stream> receiver(std::move(rx));
  // The receiver is dropped just before the engine hands out item 20.
  rt->before_item = [&](std::size_t i) {
    if (i == 20) receiver.reset();
  };
  bool ended = false;
  asio::co_spawn(ioc, run_local_engine_task({rt, {"p", 1}, {1}, {}, 500, std::chrono::milliseconds(5000), nullptr},
                                            std::move(tx)),
                 [&](std::exception_ptr e) {
                   ended = true;
                   if (e) std::rethrow_exception(e);
                 });
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return ended; }));
  // Item 20 is still taken, since the hook runs before it, but nothing after it: 21 items instead
  // of 200.
  EXPECT_EQ(rt->items_taken, 21u);
}

// The engine taken by another request, as the queue in front of it sees
// it: the task waits its turn.
struct busy_engine {
  asio::io_context ioc;
  // A rate of 0 tokens per ms gives no time estimates, and no recorder is passed.
  std::shared_ptr<engine_queue> queue = engine_queue::create(1, [] { return 0.0; }, nullptr);
  std::optional<engine_turn> other;
  std::vector<gateway::executor_event> events;
  bool ended = false;

  busy_engine() {
    auto [tx, rx] = gateway::make_event_channel();
    // The constructor waits until `other` is granted its turn, so a task started afterwards has to
    // queue behind it.
    asio::co_spawn(ioc, queue->wait_turn(engine_job{"other", 100}, std::chrono::steady_clock::now() + 1h, std::move(tx)),
                   [this](std::exception_ptr e, queue_wait w) {
                     if (e) std::rethrow_exception(e);
                     other = std::move(w.turn);
                   });
    EXPECT_TRUE(testkit::run_until(ioc, [&] { return other.has_value(); }));
  }

  // Runs the task; `receiver` keeps its stream, which `read` empties.
  void start(std::shared_ptr<scripted_runtime> rt, std::chrono::milliseconds deadline,
             std::optional<gateway::event_stream>& receiver) {
    auto [tx, rx] = gateway::make_event_channel();
    receiver.emplace(std::move(rx));
    // Passing the queue and a request id makes the task wait for a turn before it opens the engine
    // stream.
    local_engine_task task{rt, {"p", 1}, {1}, {}, 100, deadline, nullptr, queue, "r1"};
    asio::co_spawn(ioc, run_local_engine_task(std::move(task), std::move(tx)), [this](std::exception_ptr e) {
      ended = true;
      if (e) std::rethrow_exception(e);
    });
  }
  // Reads until the task closes its end of the channel.
  static asio::awaitable<void> read(gateway::event_stream& s, std::vector<gateway::executor_event>& out) {
    while (auto e = co_await s.next()) out.push_back(std::move(*e));
  }
};

using namespace std::chrono_literals;

TEST(LocalEngineTask, WaitsItsTurnAtTheEngineAndTellsItsPlace) {
  busy_engine b;
  auto rt = std::make_shared<scripted_runtime>();
  rt->script = scripted_runtime::byte_tokens("hi", runtime::stream_done{1, 1.0, 2, 2.0, runtime::engine_stop::end_of_text});
  std::optional<gateway::event_stream> receiver;
  b.start(rt, 60s, receiver);
  bool read = false;
  asio::co_spawn(b.ioc, busy_engine::read(*receiver, b.events), [&](std::exception_ptr) { read = true; });
  // The first event comes while `other` still holds the engine: position 1, with no stream opened
  // yet.
  ASSERT_TRUE(testkit::run_until(b.ioc, [&] { return !b.events.empty(); }));
  ASSERT_TRUE(std::holds_alternative<ev::accepted>(b.events[0]));
  EXPECT_EQ(std::get<ev::accepted>(b.events[0]).queue_position, 1u);
  EXPECT_EQ(rt->streams_opened, 0u);  // the engine is not asked while another has it

  // Releasing the other turn lets the task through: a second acceptance with position 0, then the
  // delta, the usage and the done make five events.
  b.other.reset();
  ASSERT_TRUE(testkit::run_until(b.ioc, [&] { return read && b.ended; }));
  ASSERT_EQ(b.events.size(), 5u);
  EXPECT_EQ(std::get<ev::accepted>(b.events[1]).queue_position, 0u);
  EXPECT_EQ(std::get<ev::text_delta>(b.events[2]).text, "hi");
  EXPECT_TRUE(std::holds_alternative<ev::done>(b.events[4]));
  // What is left of the deadline after the wait is the engine's time.
  EXPECT_EQ(rt->streams_opened, 1u);
  // stream_limit is what remains of the 60 s deadline after the wait, so it lies above zero and at
  // most 60 s.
  EXPECT_GT(rt->stream_limit, 0ns);
  EXPECT_LE(rt->stream_limit, 60s);
  // Done with the engine: nobody holds it.
  b.ioc.restart();
  b.ioc.poll();
  EXPECT_EQ(b.queue->running(), 0u);
}

TEST(LocalEngineTask, LeavesTheQueueUntouchedByTheEngineAtItsDeadlineOrWhenItsReceiverGoes) {
  for (const bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "receiver gone");
    busy_engine b;
    auto rt = std::make_shared<scripted_runtime>();
    rt->script = scripted_runtime::byte_tokens("hi");
    std::optional<gateway::event_stream> receiver;
    // 30 ms runs out while `other` still holds the engine; 3600 s does not run out within the
    // test.
    b.start(rt, deadline ? 30ms : 3600s, receiver);
    if (deadline) {
      bool read = false;
      asio::co_spawn(b.ioc, busy_engine::read(*receiver, b.events), [&](std::exception_ptr) { read = true; });
      ASSERT_TRUE(testkit::run_until(b.ioc, [&] { return read && b.ended; }));
      ASSERT_EQ(b.events.size(), 2u);
      EXPECT_EQ(std::get<ev::accepted>(b.events[0]).queue_position, 1u);
      const auto& failed = std::get<ev::error>(b.events[1]);
      // The queue deadline ends the task with engine_queue_deadline_code, not retryable and with
      // no interrupted-after count, since the engine was never asked.
      EXPECT_EQ(failed.code, engine_queue_deadline_code);
      EXPECT_FALSE(failed.retryable);
      EXPECT_FALSE(failed.server_interrupted_after);
    } else {
      // Polling first lets the task start and reach the queue before the receiver is dropped.
      b.ioc.restart();
      b.ioc.poll();
      receiver.reset();
      ASSERT_TRUE(testkit::run_until(b.ioc, [&] { return b.ended; }));
    }
    // In both ways out the engine was never asked, and the task no longer waits in the queue.
    EXPECT_EQ(rt->streams_opened, 0u);
    EXPECT_EQ(b.queue->waiting(), 0u);
  }
}

}  // namespace
}  // namespace cvn::node
