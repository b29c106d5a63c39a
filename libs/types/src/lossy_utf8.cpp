#include "lossy_utf8.hpp"

#include "cvn/types/text.hpp"

#include <cstdint>

namespace cvn::detail {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char32_t ill_formed = 0x110000;  // beyond every code point

// Decodes one character at `i`. On a well-formed sequence returns its code
// point and advances past it; otherwise returns ill_formed and advances past the
// maximal subpart (the lead byte and the continuation bytes that were still
// allowed), or one byte for a byte that cannot start a sequence.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return ill_formed;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return ill_formed;
    }
    const auto b = static_cast<std::uint8_t>(s[j]);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      i = j;
      return ill_formed;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_char(bytes, i) == ill_formed) {
      out += replacement;
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace cvn::detail

namespace cvn {

std::string lossy_utf8(std::string_view bytes) { return detail::lossy_utf8(bytes); }

}  // namespace cvn
