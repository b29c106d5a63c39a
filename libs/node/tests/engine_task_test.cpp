#include "cvn/node/engine_task.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/run_until.hpp"
#include "cvn/types/text.hpp"
#include "scripted_runtime.hpp"

namespace cvn::node {
namespace {

using namespace std::string_literals;
using fakes::scripted_runtime;
namespace ev = gateway::events;

struct task_run {
  std::vector<gateway::executor_event> events;
  std::shared_ptr<telemetry::memory_log> log;
  bool ended = false;
};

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
  spawn_local_engine_task(ioc.get_executor(),
                          local_engine_task{rt, {"p", 1}, {1, 2, 3}, {}, max_tokens, std::chrono::milliseconds(5000),
                                            recorder},
                          std::move(tx));
  asio::co_spawn(ioc, drain(std::move(rx), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return out.ended; }));
  ioc.run();  // lets the task itself finish
  return out;
}

std::vector<std::string> delta_texts(const task_run& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    if (const auto* d = std::get_if<ev::text_delta>(&e)) {
      EXPECT_EQ(d->index, out.size());
      out.push_back(d->text);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

TEST(LocalEngineTask, SendsBatchesUsageAndFinishReason) {
  struct batch_case {
    const char* name;
    std::size_t tokens;
    bool with_timings;
    std::uint32_t max_tokens;
    std::vector<std::size_t> delta_sizes;
    gateway::finish_reason reason;
  };
  for (const auto& c : std::vector<batch_case>{
           {"forty_tokens", 40, true, 100, {16, 16, 8}, gateway::finish_reason::stop},
           {"exactly_the_limit", 32, true, 32, {16, 16}, gateway::finish_reason::length},
           {"no_tokens", 0, true, 10, {}, gateway::finish_reason::stop},
           {"no_timings", 5, false, 10, {5}, gateway::finish_reason::stop},
       }) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<scripted_runtime>();
    rt->script = scripted_runtime::byte_tokens(std::string(c.tokens, 'a'),
                                               c.with_timings ? std::optional(runtime::stream_done{3, 7.5, 40, 12.5})
                                                              : std::nullopt);
    auto r = run_task(rt, c.max_tokens);
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::accepted>(r.events.front()));
    std::vector<std::size_t> sizes;
    for (const auto& t : delta_texts(r)) sizes.push_back(t.size());
    EXPECT_EQ(sizes, c.delta_sizes);
    const auto& u = std::get<ev::usage>(r.events[r.events.size() - 2]);
    EXPECT_EQ(u.prompt_tokens, 3u);
    EXPECT_EQ(u.completion_tokens, c.tokens);
    if (c.with_timings) {
      EXPECT_EQ(u.prefill_ms, 7.5);
      EXPECT_EQ(u.decode_ms, 12.5);
    } else {
      EXPECT_EQ(u.prefill_ms, 0.0);
      EXPECT_GE(u.decode_ms, 0.0);
    }
    EXPECT_EQ(std::get<ev::done>(r.events.back()).reason, c.reason);
  }
}

TEST(LocalEngineTask, EngineFailureEndsWithItsCodeAndTokenCount) {
  struct failure_case {
    const char* name;
    runtime::runtime_error error;
    std::string code;
    std::string status;
  };
  for (const auto& c : std::vector<failure_case>{
           {"api", runtime::runtime_error::api(503, "unavailable", "busy"), "engine_api_error", "503"},
           {"timeout", runtime::runtime_error::timeout(900), "deadline_exceeded", "0"},
           {"transport", runtime::runtime_error::http("reset"), "engine_transport", "0"},
           {"cancelled", runtime::runtime_error::cancelled({4}), "cancelled", "0"},
       }) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<scripted_runtime>();
    rt->script = scripted_runtime::byte_tokens(std::string(20, 'b'));
    rt->script.emplace_back(unexpected(c.error));
    rt->script.emplace_back(runtime::stream_token{1});  // never read
    auto r = run_task(rt, 100);
    EXPECT_EQ(delta_texts(r), std::vector<std::string>{std::string(16, 'b')});  // the other 4 ids are dropped
    const auto& e = std::get<ev::error>(r.events.back());
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.server_interrupted_after, 20u);
    EXPECT_EQ(rt->items_taken, 21u);
    const auto lines = r.log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"event\":\"executor.decode_failed\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"code\":\"" + c.code + "\",\"status\":\"" + c.status + "\",\"detail_bytes\":\"" +
                            std::to_string(display_text(c.error).size()) + "\""),
              std::string::npos)
        << lines[0];
  }
}

TEST(LocalEngineTask, DetokenizeFailureEndsWithoutTokenCount) {
  auto rt = std::make_shared<scripted_runtime>();
  rt->script = scripted_runtime::byte_tokens(std::string(40, 'c'));
  rt->detokenize_fails_at = 1;
  auto r = run_task(rt, 100);
  EXPECT_EQ(delta_texts(r).size(), 1u);
  const auto& e = std::get<ev::error>(r.events.back());
  EXPECT_EQ(e.code, "detokenize_failed");
  EXPECT_FALSE(e.server_interrupted_after);
  EXPECT_TRUE(r.log->lines().empty());
}

TEST(LocalEngineTask, StopsReadingTheEngineWhenTheReceiverLeaves) {
  asio::io_context ioc;
  auto rt = std::make_shared<scripted_runtime>();
  rt->script = scripted_runtime::byte_tokens(std::string(200, 'd'));
  auto [tx, rx] = gateway::make_event_channel();
  std::optional<gateway::event_stream> receiver(std::move(rx));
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
  EXPECT_EQ(rt->items_taken, 21u);
}

// Multi-byte characters whose bytes straddle the 16-token boundaries come
// out whole and byte-exact, whether the engine passes broken bytes through
// or replaces them.
TEST(LocalEngineTask, CarriesCharactersSplitAcrossBatches) {
  const std::vector<std::pair<const char*, std::string>> texts{
      {"two_byte_at_boundary", std::string(15, 'x') + "é" + "tail"},
      {"three_byte_at_boundary", std::string(14, 'x') + "日本語のテキスト" + "!"},
      {"four_byte_at_boundary", std::string(13, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"mixed_long", "Ça va? Größe, façade — 中文字符和日本語、한국어 텍스트. Ελληνικά και русский текст. 🚀🚀🚀 end"},
      {"ends_inside_character", std::string(10, 'x') + "\xE6\x97"},
  };
  for (bool replace : {false, true}) {
    for (const auto& [name, text] : texts) {
      SCOPED_TRACE(std::string(name) + (replace ? " replaced" : " raw"));
      auto rt = std::make_shared<scripted_runtime>();
      rt->replace_broken_utf8 = replace;
      rt->script = scripted_runtime::byte_tokens(text, runtime::stream_done{});
      auto r = run_task(rt, 1000);
      const auto parts = delta_texts(r);
      if (is_valid_utf8(text)) {
        EXPECT_EQ(joined(parts), text);
        for (const auto& p : parts) EXPECT_TRUE(is_valid_utf8(p)) << p;
      } else if (!replace) {
        EXPECT_EQ(joined(parts), text);  // the unfinished end still goes out, as given
      }
      EXPECT_EQ(std::get<ev::usage>(r.events[r.events.size() - 2]).completion_tokens, text.size());
    }
  }
}

TEST(LocalEngineTask, HoldsBackAtMostTheCarryLimit) {
  auto rt = std::make_shared<scripted_runtime>();
  rt->script = scripted_runtime::byte_tokens(std::string(200, '\xE6'));  // never completes a character
  auto r = run_task(rt, 1000);
  const auto parts = delta_texts(r);
  EXPECT_GE(parts.size(), 2u);
  EXPECT_LE(parts.front().size(), max_carried_tokens + detokenize_batch_tokens);
  EXPECT_EQ(joined(parts), std::string(200, '\xE6'));
}

TEST(EndsInsideCharacter, FindsUnfinishedSequences) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"abc", false}, {"é", false}, {"日", false}, {"\xF0\x9F\x98\x80", false},
           {"a\xC3", true}, {"\xE6\x97", true}, {"\xE6", true}, {"\xF0\x9F\x98", true},
           {"ok\xEF\xBF\xBD", true}, {"\xEF\xBF\xBDok", false}}) {
    EXPECT_EQ(ends_inside_character(text), want) << debug_quote(text);
  }
}

}  // namespace
}  // namespace cvn::node
