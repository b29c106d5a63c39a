#pragma once
// What one chat turn sends: the newest whole entries of the transcript copy
// (the user's new message always among them) that the served model can
// take, with the reply-language hint on the last one. The stored transcript
// keeps its own entries; only what is sent is cut, never an entry in part.
//
// A prompt fits when
//   - its ChatML bytes (gateway::chatml_prompt_bytes, the measure of the
//     gateway and of the serving side) are at most `prompt_bytes`, and
//   - where the engine tells the context one request has, its tokens (the
//     engine's own count of gateway::chatml_prompt, the text the executor
//     tokenizes) plus the reply's room are at most `context_tokens`.
// A message that does not fit alone is refused: nothing is sent or stored.
//
// fit_turn_messages runs on the caller's executor; the token counter it is
// given does the I/O.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/serving_limits.hpp"

namespace cvn::desktop {

struct turn_room {
  std::size_t prompt_bytes = max_prompt_bytes;
  // Tokens one request may hold, prompt and reply; absent: tokens are not
  // counted here and the engine alone judges them.
  std::optional<std::uint32_t> context_tokens;
  std::uint32_t reply_tokens = 0;  // kept free for the reply
};

// The reply's room of a turn: its max_tokens (256 when absent) as the
// gateway clamps it, 1 to max_generated_tokens.
std::uint32_t reply_room_tokens(std::optional<std::uint32_t> max_tokens) noexcept;

enum class turn_fit_errc {
  prompt_bytes,    // the message alone makes a prompt over the byte limit
  context_tokens,  // the message alone and the reply's room exceed the context
};

// A message that does not fit alone: what it needs (bytes, or tokens with
// the reply's room) against the limit.
struct turn_fit_refusal {
  turn_fit_errc code = turn_fit_errc::prompt_bytes;
  std::uint64_t needed = 0;
  std::uint64_t limit = 0;
  std::uint32_t reply_tokens = 0;  // context_tokens only
};

// The text the page shows for a refused message.
std::string display_text(const turn_fit_refusal& refusal);

// Why a prompt's tokens could not be counted. The turn then sends what
// fits by bytes and leaves the tokens to the engine.
enum class token_count_errc {
  engine_failed = 1,  // the engine gave no count: it is gone, or refused the text
};

constexpr std::string_view display_text(token_count_errc e) noexcept {
  switch (e) {
    case token_count_errc::engine_failed: return "the engine could not count the prompt's tokens";
  }
  return "unknown error";
}

// The engine's token count of a prompt text.
using prompt_token_counter =
    std::function<asio::awaitable<result<std::size_t, token_count_errc>>(std::string prompt)>;

// The messages to send for `transcript` (not empty; ends with the user's
// message) within `room`. Without a context figure or a counter, or when
// counting fails, the entries that fit by bytes go and the engine judges
// their tokens. Counts at most a few prompts (a binary search over the
// number of entries kept).
asio::awaitable<result<std::vector<chat_turn>, turn_fit_refusal>> fit_turn_messages(
    std::vector<chat_turn> transcript, turn_room room, prompt_token_counter count);

}  // namespace cvn::desktop
