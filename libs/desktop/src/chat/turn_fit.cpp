/*
 * Chooses how many of the newest transcript entries go into a turn's prompt: first by the prompt's
 * byte size, then, when a context size and a counter are given, by tokens with room kept for the
 * reply. Each choice keeps the last entry, and newest puts the reply language hint on it. The last
 * entry alone over the byte limit, or over the context once the reply room is added, is refused
 * with a turn_fit_refusal that display_text words. A token count that fails never causes a
 * refusal; the choice settles on what is already known.
 */
#include "cvn/desktop/chat/turn_fit.hpp"

#include <algorithm>

#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/chat/reply_language_hint.hpp"
#include "cvn/gateway/executor.hpp"

namespace cvn::desktop {
namespace {

constexpr std::string_view no_room_from_clearing =
    " Shorten it; earlier messages are left out already, so File \u2192 Clear conversation does "
    "not make room.";

// The newest `k` entries as they are sent: the hint goes on the last one,
// the user's message, so it is in every choice.
std::vector<chat_turn> newest(const std::vector<chat_turn>& transcript, std::size_t k) {
  // Needs k no larger than the transcript's size.
  return reply_language_hint(
      std::vector<chat_turn>(transcript.end() - static_cast<std::ptrdiff_t>(k), transcript.end()));
}

// The most entries whose prompt is within `limit` bytes, 0 when the last
// alone is over it. One entry's bytes do not depend on its neighbours, so
// the prompt grows entry by entry.
std::size_t most_within_bytes(const std::vector<chat_turn>& transcript, std::size_t limit,
                              std::size_t& last_alone) {
  // Needs at least one entry. The last entry is measured with the hint on it, as it will be sent.
  last_alone = gateway::chatml_prompt_bytes(gateway_messages(newest(transcript, 1)));
  if (last_alone > limit) return 0;
  const std::size_t empty_prompt = gateway::chatml_prompt_bytes({});
  std::size_t bytes = last_alone;
  std::size_t k = 1;
  for (; k < transcript.size(); ++k) {
    const chat_turn& older = transcript[transcript.size() - 1 - k];
    // Each older entry adds its own prompt bytes minus the empty prompt's framing. For example,
    // with limit 1000, last_alone 400, framing 20 and older entries of 220 bytes each, the totals
    // run 600, 800, 1000, then 1200, which breaks the loop with k = 4.
    bytes += gateway::chatml_prompt_bytes({{older.role, older.content}}) - empty_prompt;
    if (bytes > limit) break;
  }
  // Equals the transcript's size when every entry fits.
  return k;
}

asio::awaitable<result<std::size_t, token_count_errc>> tokens_of(prompt_token_counter count,
                                                            std::vector<chat_turn> messages) {
  auto counting = count(gateway::chatml_prompt(gateway_messages(messages)));
  co_return co_await std::move(counting);
}

}  // namespace

std::uint32_t reply_room_tokens(std::optional<std::uint32_t> max_tokens) noexcept {
  // For example, 0 becomes 1, and anything above max_generated_tokens becomes that maximum.
  return std::clamp<std::uint32_t>(max_tokens.value_or(default_chat_max_tokens), 1,
                                   max_generated_tokens);
}

std::string display_text(const turn_fit_refusal& r) {
  switch (r.code) {
    case turn_fit_errc::prompt_bytes:
      return "message too long to send: as a prompt it is " + std::to_string(r.needed) +
             " bytes, and a prompt may be at most " + std::to_string(r.limit) + "." +
             std::string(no_room_from_clearing);
    case turn_fit_errc::context_tokens:
      return "message too long for the model's context: with room for a " +
             std::to_string(r.reply_tokens) + "-token reply it needs " + std::to_string(r.needed) +
             " tokens, and the model takes " + std::to_string(r.limit) + "." +
             std::string(no_room_from_clearing);
  }
  return "message too long";
}

asio::awaitable<result<std::vector<chat_turn>, turn_fit_refusal>> fit_turn_messages(
    std::vector<chat_turn> transcript, turn_room room, prompt_token_counter count) {
  std::size_t last_alone = 0;
  const std::size_t by_bytes = most_within_bytes(transcript, room.prompt_bytes, last_alone);
  // Even the last entry alone is too long; the refusal carries its size and the limit.
  if (by_bytes == 0)
    co_return unexpected(
        turn_fit_refusal{turn_fit_errc::prompt_bytes, last_alone, room.prompt_bytes});
  // Without a context size or a counter, the byte choice stands.
  if (!room.context_tokens || !count) co_return newest(transcript, by_bytes);

  const std::uint64_t context = *room.context_tokens;
  const auto fits = [&](std::size_t tokens) {
    // The sum is computed in 64 bits, so a large count cannot wrap.
    return tokens + std::uint64_t{room.reply_tokens} <= context;
  };
  auto counting_all = tokens_of(count, newest(transcript, by_bytes));
  const auto all = co_await std::move(counting_all);
  // A failed count, or all entries fitting, keeps the byte choice.
  if (!all || fits(*all)) co_return newest(transcript, by_bytes);
  result<std::size_t, token_count_errc> alone = *all;
  // When only one entry was chosen by bytes, the count of all is already the count of the last
  // entry alone.
  if (by_bytes > 1) {
    auto counting_alone = tokens_of(count, newest(transcript, 1));
    alone = co_await std::move(counting_alone);
  }
  // A count that fails leaves the rest to the engine.
  if (!alone) co_return newest(transcript, 1);
  if (!fits(*alone)) {
    // needed is the last entry's tokens plus the reply room.
    co_return unexpected(turn_fit_refusal{turn_fit_errc::context_tokens,
                                          *alone + std::uint64_t{room.reply_tokens}, context,
                                          room.reply_tokens});
  }
  // Between `lo` entries, known to fit, and `hi`, known not to.
  std::size_t lo = 1;
  std::size_t hi = by_bytes;
  // Binary search that assumes the count grows with the number of entries. For example, with
  // by_bytes 8: mid 4 fits (lo = 4), mid 6 does not (hi = 6), mid 5 fits (lo = 5), so 5 entries
  // are sent.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto counting = tokens_of(count, newest(transcript, mid));
    const auto tokens = co_await std::move(counting);
    // A failed count stops the search, and the last size known to fit is sent.
    if (!tokens) break;
    if (fits(*tokens)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  co_return newest(transcript, lo);
}

}  // namespace cvn::desktop
