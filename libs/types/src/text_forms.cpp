#include "text_forms.hpp"

#include <cstdint>

namespace cvn::detail {
namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t replacement = 0xFFFD;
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

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // controls
  if (c == 0xAD || c == 0x61C || c == 0x180E) return false;  // format characters
  if (c >= 0x200B && c <= 0x200F) return false;              // zero-width, direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;              // separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;              // invisible operators
  if (c == 0xFEFF) return false;                             // byte-order mark
  if (c >= 0xFFF0 && c <= 0xFFFB) return false;              // specials
  if (c >= 0xE000 && c <= 0xF8FF) return false;              // private use
  if (c >= 0xF0000) return false;                            // private-use planes
  if ((c & 0xFFFE) == 0xFFFE) return false;                  // noncharacters
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_char(bytes, i) == ill_formed) {
      append_utf8(out, replacement);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string quoted_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    if (c == ill_formed) {
      append_utf8(out, replacement);
      continue;
    }
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    if (is_printable(c)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const auto digit = static_cast<unsigned>((c >> shift) & 0xF);
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      out.push_back(hex[digit]);
    }
    out += "}";
  }
  out += "\"";
  return out;
}

}  // namespace cvn::detail
