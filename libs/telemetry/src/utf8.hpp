#pragma once
// UTF-8 stepping shared by the redactor and the line writer. Logged values
// come from peers, engines and files, so they may hold bytes that are not
// UTF-8: each such byte counts as one character and is written as U+FFFD,
// which keeps every event line valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cvn::telemetry::detail {

inline constexpr char32_t replacement_char = 0xFFFD;

struct decoded {
  char32_t cp;       // the scalar value, or U+FFFD for an invalid byte
  std::size_t len;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character that starts at s[i] (i < s.size()).
inline decoded decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {replacement_char, 1, false};
  if (s.size() - i < len) return {replacement_char, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {replacement_char, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {replacement_char, 1, false};
  }
  return {cp, len, true};
}

inline std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

// The byte offset just past the first `n` characters (s.size() when it has
// fewer).
inline std::size_t offset_after_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += decode_at(s, i).len;
  return i;
}

}  // namespace cvn::telemetry::detail
