/*
 * Appends reply_language_hint_text to the last message when it is a user message whose text is
 * mostly ASCII letters and digits and contains one of english_markers. The result is a changed
 * copy. Every other transcript comes back as an unchanged copy.
 */
#include "cvn/desktop/chat/reply_language_hint.hpp"

#include "cvn/types/text.hpp"
#include "cvn/types/unicode.hpp"

namespace cvn::desktop {
namespace {

bool is_ascii_alphanumeric(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// At least 90 % of the alphanumeric characters are ASCII, and there is one.
bool mostly_ascii_alphanumeric(std::string_view text) {
  std::size_t total = 0;
  std::size_t ascii = 0;
  while (!text.empty()) {
    const std::size_t len = utf8_sequence_length(text);
    // The malformed byte is dropped alone, so decoding resumes at the next byte.
    if (len == 0) {  // a malformed byte is no character of either kind
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = utf8_scalar(text, len);
    text.remove_prefix(len);
    if (c < 0x80) {
      if (is_ascii_alphanumeric(c)) {
        ++total;
        ++ascii;
      }
    } else if (is_unicode_alphabetic(c) || is_unicode_numeric(c)) {
      ++total;
    }
  }
  // 9 ASCII out of 10 gives 90 >= 90 and passes, while 8 out of 10 gives 80 < 90 and fails. Text
  // with no letters or digits fails.
  return total > 0 && 10 * ascii >= 9 * total;
}

bool has_english_marker(std::string_view text) {
  // Markers are searched in the lowercased text as plain substrings, so they may match inside
  // longer words.
  const std::string lower = unicode_to_lower(text);
  for (const auto marker : english_markers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<chat_turn> reply_language_hint(const std::vector<chat_turn>& messages) {
  std::vector<chat_turn> out = messages;
  if (out.empty()) return out;
  chat_turn& last = out.back();
  if (last.role != "user" || last.content.empty()) return out;
  if (!mostly_ascii_alphanumeric(last.content) || !has_english_marker(last.content)) return out;
  last.content += reply_language_hint_text;
  return out;
}

}  // namespace cvn::desktop
