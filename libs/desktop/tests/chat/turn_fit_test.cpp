/*
 * Tests fit_turn_messages, which keeps the newest whole transcript entries that fit under the
 * prompt byte cap and, when a context size is given, a token budget that leaves room for the
 * reply, or else refuses with a reason. A counter that charges one token per 'x' lets each case's
 * expected result be worked out from its entry sizes. The table-driven test runs each case on its
 * own io_context. Two further tests check that the language hint is added to the sent message, the
 * wording of both refusals, and the clamp in reply_room_tokens.
 */
#include "cvn/desktop/chat/turn_fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/chat/reply_language_hint.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::desktop {
namespace {

// A counter whose every 'x' of the prompt is one token and nothing else
// costs any, so a case's arithmetic reads off its entries; it counts its
// calls and can be made to fail.
struct x_counter {
  // Shared so that the copy captured by each lambda from counter() bumps the same count the test
  // reads after the run.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  bool fails = false;

  prompt_token_counter counter() const {
    return [calls = calls, fails = fails](std::string prompt) { return count(calls, fails, std::move(prompt)); };
  }
  static asio::awaitable<result<std::size_t, token_count_errc>> count(std::shared_ptr<int> calls, bool fails,
                                                                      std::string prompt) {
    ++*calls;
    if (fails) co_return unexpected(token_count_errc::engine_failed);
    co_return static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), 'x'));
  }
};

// Entries alternating user and assistant so that the last is the user's,
// each holding `x` tokens.
std::vector<chat_turn> transcript_of(const std::vector<std::size_t>& tokens) {
  std::vector<chat_turn> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Parity is counted from the end so the last entry is always the user's; with three entries,
    // indexes 0 and 2 are user and 1 is assistant.
    const bool user = (tokens.size() - 1 - i) % 2 == 0;
    // The index prefix keeps the entries distinct and costs no tokens, since it holds no 'x'.
    out.push_back({user ? "user" : "assistant", std::to_string(i) + std::string(tokens[i], 'x')});
  }
  return out;
}

std::size_t prompt_bytes_of(const std::vector<chat_turn>& messages) {
  return gateway::chatml_prompt_bytes(gateway_messages(messages));
}

struct fit_case {
  const char* name;
  std::vector<std::size_t> entries;  // tokens of each, oldest first
  // Holds the byte cap, an optional context size in tokens, and the tokens kept free for the
  // reply, in that order.
  turn_room room;
  bool counter_fails = false;
  std::size_t sent = 0;  // newest entries sent; 0: refused
  std::optional<turn_fit_errc> refused;
};

TEST(TurnFit, SendsTheNewestWholeEntriesThatFitOrRefusesTheMessage) {
  // The tokens available are the context minus the reply room. With 80 and 50, 30 tokens fit three
  // 10-token entries. With 70 and 50, 20 fit exactly two. With 2048 and 256, 1792 fit 17 entries
  // of 100.
  const std::vector<fit_case> cases = {
      {"everything_fits", {10, 10, 10}, {max_prompt_bytes, 100, 50}, false, 3, {}},
      {"the_oldest_are_left_out", {10, 10, 10, 10, 10}, {max_prompt_bytes, 80, 50}, false, 3, {}},
      {"exactly_the_context", {10, 10, 10, 10, 10}, {max_prompt_bytes, 70, 50}, false, 2, {}},
      {"only_the_message", {40, 40, 10}, {max_prompt_bytes, 70, 50}, false, 1, {}},
      {"a_long_history_of_twenty", std::vector<std::size_t>(20, 100), {max_prompt_bytes, 2048, 256}, false, 17, {}},
      {"the_message_alone_is_too_long", {10, 10, 60}, {max_prompt_bytes, 100, 50}, false, 0,
       turn_fit_errc::context_tokens},
      {"no_room_beside_the_reply", {1}, {max_prompt_bytes, 100, 100}, false, 0, turn_fit_errc::context_tokens},
      {"no_context_figure_counts_bytes_only", {5000, 5000, 5000}, {max_prompt_bytes, std::nullopt, 256}, false, 3, {}},
      {"the_bytes_cut_first", {20000, 20000, 20000}, {max_prompt_bytes, std::nullopt, 256}, false, 1, {}},
      {"the_message_alone_over_the_bytes", {1, 40000}, {max_prompt_bytes, 1000000, 256}, false, 0,
       turn_fit_errc::prompt_bytes},
      {"a_failed_count_leaves_the_tokens_to_the_engine", {10, 10, 10}, {max_prompt_bytes, 20, 5}, true, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    // A fresh counter per case, so the call count covers only this case.
    x_counter x{std::make_shared<int>(0), c.counter_fails};
    const auto transcript = transcript_of(c.entries);
    auto got = testkit::run_coro(ioc, fit_turn_messages(transcript, c.room, x.counter()));
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, *c.refused);
      continue;
    }
    ASSERT_TRUE(got) << display_text(got.error());
    // The expected result is the last `sent` entries of the transcript, unchanged.
    const std::vector<chat_turn> want(transcript.end() - static_cast<std::ptrdiff_t>(c.sent), transcript.end());
    EXPECT_EQ(*got, want);
    EXPECT_LE(prompt_bytes_of(*got), max_prompt_bytes);
    // The first count is of everything the bytes allow, the second of the
    // message alone, then a binary search.
    EXPECT_LE(*x.calls, 7);
    // Without a context figure only bytes are checked, so the counter must not be called at all.
    if (!c.room.context_tokens) {
      EXPECT_EQ(*x.calls, 0);
    }
  }
}

TEST(TurnFit, MeasuresTheMessageWithItsHintAndSaysWhyItRefuses) {
  asio::io_context ioc;
  x_counter x;
  // The hint goes on the message that is sent and is counted with it.
  const std::vector<chat_turn> english = {{"user", "old"}, {"assistant", "xxxx"}, {"user", "what is x?"}};
  auto hinted = testkit::run_coro(ioc, fit_turn_messages(english, {max_prompt_bytes, 9, 5}, x.counter()));
  ASSERT_TRUE(hinted);
  // With 9 − 5 = 4 tokens free, adding the assistant entry's four x's would overflow, so only the
  // last message is sent, carrying the hint applied to it alone.
  EXPECT_EQ(*hinted, reply_language_hint({english[2]}));

  auto tokens =
      testkit::run_coro(ioc, fit_turn_messages(transcript_of({10, 300}), {max_prompt_bytes, 256, 64}, x.counter()));
  ASSERT_FALSE(tokens);
  // 364 is the 300-token message plus the 64-token reply room; the limit is the context figure.
  EXPECT_EQ(tokens.error().needed, 364u);
  EXPECT_EQ(tokens.error().limit, 256u);
  EXPECT_EQ(display_text(tokens.error()),
            "message too long for the model's context: with room for a 64-token reply it needs 364 tokens, and the "
            "model takes 256. Shorten it; earlier messages are left out already, so File \u2192 Clear conversation "
            "does not make room.");

  // A message of exactly max_prompt_bytes goes over the cap once the ChatML framing is added, and
  // with no context figure it is refused on bytes.
  const std::vector<chat_turn> huge = {{"user", std::string(max_prompt_bytes, 'y')}};
  auto bytes = testkit::run_coro(ioc, fit_turn_messages(huge, {max_prompt_bytes, std::nullopt, 64}, x.counter()));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().needed, prompt_bytes_of(huge));
  EXPECT_EQ(display_text(bytes.error()),
            "message too long to send: as a prompt it is " + std::to_string(prompt_bytes_of(huge)) +
                " bytes, and a prompt may be at most 32768. Shorten it; earlier messages are left out already, so "
                "File \u2192 Clear conversation does not make room.");
}

TEST(TurnFit, TheReplysRoomIsTheGatewaysClampOfMaxTokens) {
  // No request gives 256; zero is raised to 1 and anything above 2048 is cut down to 2048.
  EXPECT_EQ(reply_room_tokens(std::nullopt), 256u);
  EXPECT_EQ(reply_room_tokens(0), 1u);
  EXPECT_EQ(reply_room_tokens(700), 700u);
  EXPECT_EQ(reply_room_tokens(100000), 2048u);
}

}  // namespace
}  // namespace cvn::desktop
