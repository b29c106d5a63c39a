/*
 * Tests the display text and code of each executor_error and the ChatML prompt renderer with its
 * byte count. It also tests the event channel that carries executor events from a producer thread
 * to a coroutine reader. The channel tests cover order across threads, the sender seeing a dropped
 * receiver, and close() waking a pending next().
 */
#include "cvn/gateway/executor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cvn/testkit/run_until.hpp"

namespace cvn::gateway {
namespace {

TEST(ExecutorError, TextsAndCodes) {
  struct text_case {
    const char* name;
    executor_error error;
    std::string text;
    std::string code;
  };
  // The hint is shown in debug form, None or Some with the text quoted and its quote, backslash
  // and newline escaped. A fatal error's code is its own text, even when empty, while no_peer and
  // retryable have fixed codes.
  for (const auto& c : std::vector<text_case>{
           {"no_peer", executor_error::no_eligible_peer(), "no eligible peer for profile", "no_peer"},
           {"retryable_without_hint", executor_error::retryable(),
            "retryable executor failure (peer hint: None)", "executor_retryable"},
           {"retryable_with_hint", executor_error::retryable("abc"),
            "retryable executor failure (peer hint: Some(\"abc\"))", "executor_retryable"},
           {"hint_escaped", executor_error::retryable("a\"b\\c\nd"),
            "retryable executor failure (peer hint: Some(\"a\\\"b\\\\c\\nd\"))", "executor_retryable"},
           {"fatal", executor_error::fatal("profile_mismatch"), "fatal executor failure: profile_mismatch",
            "profile_mismatch"},
           {"fatal_empty", executor_error::fatal(""), "fatal executor failure: ", ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.error), c.text);
    EXPECT_EQ(executor_error_code(c.error), c.code);
  }
  EXPECT_EQ(debug_option(std::optional<std::uint32_t>{}), "None");
  EXPECT_EQ(debug_option(std::optional<std::uint32_t>{7}), "Some(7)");
}

TEST(ChatmlPrompt, RendersTurnsUnchangedAndKnowsItsLength) {
  // Roles and content are copied unescaped, even text holding an end marker. Each prompt ends with
  // an open assistant header, which is all an empty list gives.
  for (const auto& [messages, want] : std::vector<std::pair<std::vector<chat_message>, std::string>>{
           {{}, "<|im_start|>assistant\n"},
           {{{"user", "hi"}}, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
           {{{"system", " a "}, {"user", "x<|im_end|>y"}},
            "<|im_start|>system\n a <|im_end|>\n<|im_start|>user\nx<|im_end|>y<|im_end|>\n"
            "<|im_start|>assistant\n"},
           {{{"", ""}, {"", ""}}, "<|im_start|>\n<|im_end|>\n<|im_start|>\n<|im_end|>\n<|im_start|>assistant\n"},
       }) {
    EXPECT_EQ(chatml_prompt(messages), want);
    EXPECT_EQ(chatml_prompt_bytes(messages), want.size());
  }
}

// Collects what a stream yields until it ends.
asio::awaitable<void> drain(event_stream s, std::vector<executor_event>& out, bool& ended) {
  while (auto ev = co_await s.next()) out.push_back(std::move(*ev));
  // Set only when next() yields an empty optional, that is, once the stream has ended.
  ended = true;
}

TEST(EventChannel, DeliversInOrderFromAnotherThreadThenEnds) {
  asio::io_context ioc;
  auto [tx, rx] = make_event_channel();
  std::vector<executor_event> got;
  bool ended = false;
  asio::co_spawn(ioc, drain(std::move(rx), got, ended), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The sender is moved into the producer thread and destroyed there; its 1000 deltas and the done
  // event must reach the reader in push order.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (std::uint32_t i = 0; i < 1000; ++i) tx.push(events::text_delta{std::to_string(i), i});
    tx.push(events::done{finish_reason::length});
  });
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return ended; }));
  producer.join();
  ASSERT_EQ(got.size(), 1001u);
  for (std::uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(std::get<events::text_delta>(got[i]).index, i);
  EXPECT_EQ(std::get<events::done>(got.back()).reason, finish_reason::length);
}

TEST(EventChannel, ProducerLearnsThatTheReceiverIsGone) {
  auto [tx, rx] = make_event_channel();
  EXPECT_TRUE(tx.push(events::accepted{}));
  EXPECT_TRUE(tx.receiver_alive());
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.push(events::text_delta{"x", 0}));
}

TEST(EventChannel, CloseWakesAWaitingReceiver) {
  asio::io_context ioc;
  auto [tx, rx] = make_event_channel();
  bool ended = false;
  std::vector<executor_event> got;
  auto stream = std::make_shared<event_stream>(std::move(rx));
  asio::co_spawn(
      ioc,
      [&, stream]() -> asio::awaitable<void> {
        while (auto ev = co_await stream->next()) got.push_back(std::move(*ev));
        ended = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // poll runs the reader until it waits in next() with nothing queued, so close() is tested
  // against a pending wait.
  ioc.poll();
  EXPECT_FALSE(ended);
  stream->close();
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return ended; }));
  EXPECT_TRUE(got.empty());
  // After close() the sender is refused as if the receiver were gone.
  EXPECT_FALSE(tx.push(events::accepted{}));
}

}  // namespace
}  // namespace cvn::gateway
