// Texts that another node's model wrote, as chat reads them: the verdict
// line of a cross-check, and the reply-language hint over a conversation
// whose last message is the input (its first byte picks the role). No
// crash, a verdict is one of its three texts, and the hint only ever appends
// its own text to the last message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/chat/cross_check_verdict.hpp"
#include "cvn/desktop/chat/reply_language_hint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto v = cross_check_verdict(text);
  if (v.verdict != verdict_confirmed && v.verdict != verdict_disagree && v.verdict != verdict_inconclusive)
    __builtin_trap();
  if (v.verdict == verdict_confirmed && v.reason) __builtin_trap();

  const std::vector<chat_turn> messages = {{"user", "earlier"},
                                           {data[0] % 2 ? "user" : "assistant", std::string(text)}};
  const auto hinted = reply_language_hint(messages);
  if (hinted.size() != messages.size() || hinted[0] != messages[0]) __builtin_trap();
  const std::string& last = hinted[1].content;
  if (last != text && last != std::string(text) + std::string(reply_language_hint_text)) __builtin_trap();
  if (last != text && (messages[1].role != "user" || text.empty())) __builtin_trap();
  return 0;
}
