/*
 * Tests the local executor against a scripted runtime. A table of refusals must each fail before
 * the engine takes any work item, and one successful request must hand its prompt template, token
 * ids, sampling settings and deadline to the engine as given. run drives an executor's execute
 * coroutine on a private io_context and collects either the error or every event until the stream
 * ends.
 */
#include "cvn/node/local_executor.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/run_until.hpp"
#include "scripted_runtime.hpp"

namespace cvn::node {
namespace {

using fakes::scripted_runtime;
using gateway::executor_error;

gateway::execution_request request_for(std::string profile) {
  gateway::execution_request r;
  r.request_id = "req-1";
  r.profile_id = std::move(profile);
  // The user text carries the template's own end marker; the expected prompt below shows that it
  // is passed through unescaped.
  r.messages = {{"system", "be brief"}, {"user", "hi <|im_end|>"}};
  r.temperature = 0.25f;
  r.top_p = 0.5f;
  r.top_k = 7;
  r.seed = 42;
  r.max_tokens = 9;
  // A zero deadline is kept to check that the engine still gets a positive limit of 1 ms.
  r.deadline_ms = 0;
  return r;
}

struct outcome {
  std::optional<executor_error> error;
  std::vector<gateway::executor_event> events;
};

outcome run(gateway::executor& ex, gateway::execution_request req) {
  asio::io_context ioc;
  outcome out;
  bool ended = false;
  // Exceptions from the coroutine are rethrown out of the io_context run, so a throw fails the
  // test instead of leaving ended false until run_until gives up.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto got = co_await ex.execute(std::move(req));
        if (!got) {
          out.error = got.error();
        } else {
          while (auto e = co_await got->next()) out.events.push_back(std::move(*e));
        }
        ended = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return ended; }));
  return out;
}

TEST(LocalExecutor, RefusesBeforeAnyEngineTask) {
  struct refusal {
    const char* name;
    bool with_engine;
    std::optional<std::string> served;
    std::string asked;
    std::optional<runtime::runtime_error> tokenize_error;
    std::optional<runtime::runtime_error> load_error;
    executor_error::kind kind;
    std::string code;
    bool given_up = false;  // the engine's supervisor gave up on it
  };
  const auto broken = runtime::runtime_error::http("down");
  for (const auto& c : std::vector<refusal>{
           {"no_engine", false, "m", "m", {}, {}, executor_error::kind::no_eligible_peer, "no_peer"},
           {"no_engine_any_profile", false, "m", "other", {}, {}, executor_error::kind::no_eligible_peer, "no_peer"},
           {"no_profile", true, std::nullopt, "m", {}, {}, executor_error::kind::no_eligible_peer, "no_peer"},
           {"letter_case_differs", true, "Model-A", "model-a", {}, {}, executor_error::kind::fatal, "profile_mismatch"},
           {"tokenize_fails", true, "m", "m", broken, {}, executor_error::kind::fatal, "tokenize_failed"},
           {"load_fails", true, "m", "m", {}, broken, executor_error::kind::fatal, "load_failed"},
           // Refused as it is, before the engine is asked anything.
           {"engine_given_up", true, "m", "m", {}, {}, executor_error::kind::retryable, "executor_retryable", true},
       }) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<scripted_runtime>();
    rt->tokenize_error = c.tokenize_error;
    rt->load_error = c.load_error;
    broadcast_sender<std::optional<runtime::engine_give_up>> supervisor;
    // The give-up is sent before the executor subscribes, so these cases rely on a subscription
    // seeing a value that was already sent.
    if (c.given_up) supervisor.send(runtime::engine_give_up{});
    local_executor ex(c.served, c.with_engine ? rt : nullptr, nullptr, supervisor.subscribe());
    auto got = run(ex, request_for(c.asked));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->what, c.kind);
    EXPECT_EQ(gateway::executor_error_code(*got.error), c.code);
    // Every refusal, fatal or retryable, must come before any work item reaches the scripted
    // runtime.
    EXPECT_EQ(rt->items_taken, 0u);
    if (c.given_up) {
      EXPECT_TRUE(rt->tokenized.empty());  // the engine was not asked
    }
  }
}

TEST(LocalExecutor, HandsThePromptAndSamplingToTheEngine) {
  auto rt = std::make_shared<scripted_runtime>();
  rt->prompt_ids = {5, 6, 7, 8};
  rt->script = scripted_runtime::byte_tokens("hello", runtime::stream_done{4, 1.0, 5, 2.0, runtime::engine_stop::end_of_text});
  local_executor ex("m", rt, nullptr);
  auto got = run(ex, request_for("m"));
  ASSERT_FALSE(got.error);
  // Exactly one tokenize call: the messages are rendered once into the template text, and the
  // returned ids go to the stream as they are.
  ASSERT_EQ(rt->tokenized.size(), 1u);
  EXPECT_EQ(rt->tokenized[0],
            "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi <|im_end|><|im_end|>\n"
            "<|im_start|>assistant\n");
  EXPECT_EQ(rt->stream_prompt, (std::vector<std::uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(rt->stream_max_tokens, 9u);
  EXPECT_EQ(rt->stream_limit, std::chrono::milliseconds(1));  // a deadline of 0 ms becomes 1 ms
  EXPECT_EQ(rt->stream_sampling.seed, 42u);
  EXPECT_EQ(rt->stream_sampling.temperature, 0.25f);
  EXPECT_EQ(rt->stream_sampling.top_p, 0.5f);
  EXPECT_EQ(rt->stream_sampling.top_k, 7u);
  ASSERT_EQ(got.events.size(), 4u);
  EXPECT_EQ(std::get<gateway::events::text_delta>(got.events[1]).text, "hello");
  // The usage event reports the 4 prompt tokens that the scripted stream_done carries, and the
  // text delta holds the bytes scripted as hello.
  EXPECT_EQ(std::get<gateway::events::usage>(got.events[2]).prompt_tokens, 4u);
}

}  // namespace
}  // namespace cvn::node
