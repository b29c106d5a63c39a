/*
 * UTF-8 helpers that validate and decode sequences, trim white space, quote text for messages, and
 * count or cut text by character. utf8_sequence_length is the shared primitive: it returns the
 * byte length of a well-formed sequence at the start of a view, or 0. The other helpers step
 * through text with it. Those that accept ill-formed input treat a 0 as one stray byte.
 */
#include "cvn/types/text.hpp"

#include <algorithm>

#include "lossy_utf8.hpp"

namespace cvn {

// s must not be empty, because b(0) reads the first byte without a check. The leads C0 and C1 are
// refused because they can only start overlong two-byte forms.
std::size_t utf8_sequence_length(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    // Example: E0 80 80 would encode U+0000 in three bytes, so it is refused.
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // UTF-16 surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// len must come from utf8_sequence_length at the same position, and any len other than 1, 2 or 3
// decodes as four bytes. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t utf8_scalar(std::string_view s, std::size_t len) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  // One forward pass: a backward step could not tell a stray continuation
  // byte from the tail of a character.
  std::size_t begin = s.size();
  std::size_t end = 0;
  // begin records the first kept position and end the byte after the last kept one. Ill-formed
  // bytes count as content. Example: " a " gives begin 1 and end 2, so the result is "a".
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    const std::size_t step = len == 0 ? 1 : len;
    if (len == 0 || !is_unicode_white_space(utf8_scalar(s.substr(i), len))) {
      if (begin == s.size()) begin = i;
      end = i + step;
    }
    i += step;
  }
  // For empty or all-white-space input, returns an empty view at the end of s.
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view s) noexcept {
  // ASCII only: non-ASCII white space such as U+00A0 is never removed.
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Control characters and the invisible format characters (soft hyphen,
// zero-width and direction marks, the byte order mark, tag characters) that
// would hide from a reader what a peer sent.
bool shown_as_is(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
      (c >= 0xE0000 && c <= 0xE007F))
    return false;
  return true;
}

}  // namespace

std::string debug_quote(std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  // Ill-formed input is replaced first, so every position in text decodes to a scalar.
  const std::string text = detail::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // lossy_utf8 leaves only well-formed sequences.
    const std::size_t len = utf8_sequence_length(std::string_view(text).substr(i));
    const char32_t c = utf8_scalar(std::string_view(text).substr(i), len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (shown_as_is(c)) {
          out.append(text, i, len);
        } else {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned d = (c >> shift) & 0xF;
            if (d != 0 || started || shift == 0) {
              out += hex[d];
              started = true;
            }
          }
          out += '}';
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(std::min(n, (text.size() + 3) / 4));
  std::size_t i = 0;
  // n counts characters, with a stray byte counting as one, and the cut falls on a sequence
  // boundary. Example: "héllo" with n = 2 keeps h and both bytes of é, which is 3 bytes.
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(text.substr(i)));
    i += len;
  }
  out.append(text.substr(0, i));
  return out;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  // Stray bytes count as one character each, the same rule truncate_chars uses.
  for (std::size_t i = 0; i < text.size(); ++n) i += std::max<std::size_t>(1, utf8_sequence_length(text.substr(i)));
  return n;
}

}  // namespace cvn
