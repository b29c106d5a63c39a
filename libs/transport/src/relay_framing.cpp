#include "cvn/transport/relay_framing.hpp"

namespace cvn::transport {

std::optional<std::uint64_t> read_uvarint(std::span<const std::byte> in, std::size_t* position) noexcept {
  std::uint64_t value = 0;
  std::size_t p = *position;
  for (std::size_t i = 0; i < max_uvarint_bytes; ++i, ++p) {
    if (p >= in.size()) return std::nullopt;
    const auto b = std::to_integer<std::uint8_t>(in[p]);
    if (i == max_uvarint_bytes - 1) {
      if (b & 0x80) return std::nullopt;
      // Only bit 63 is left; the other six value bits of the tenth byte
      // would lie beyond 64 bits and are ignored.
      value |= std::uint64_t(b & 0x01) << 63;
      *position = p + 1;
      return value;
    }
    value |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      *position = p + 1;
      return value;
    }
  }
  return std::nullopt;  // unreachable: the tenth byte always returns
}

void append_uvarint(std::vector<std::byte>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte(static_cast<std::uint8_t>(v | 0x80)));
    v >>= 7;
  }
  out.push_back(std::byte(static_cast<std::uint8_t>(v)));
}

std::vector<std::byte> encode_length_prefixed(std::span<const std::byte> body) {
  std::vector<std::byte> out;
  out.reserve(body.size() + max_uvarint_bytes);
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::byte> encode_length_prefixed(std::string_view body) {
  return encode_length_prefixed(std::as_bytes(std::span(body.data(), body.size())));
}

namespace {

constexpr char32_t replacement_char = 0xFFFD;

// Decodes one UTF-8 sequence at in[p]; an invalid sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte).
char32_t next_code_point(std::span<const std::byte> in, std::size_t& p) {
  const auto at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(in[i]); };
  const std::uint8_t b0 = at(p);
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++p;
    return replacement_char;
  }
  ++p;
  for (std::size_t i = 0; i < need; ++i) {
    if (p >= in.size()) return replacement_char;
    const std::uint8_t b = at(p);
    const std::uint8_t l = i == 0 ? lo : 0x80, h = i == 0 ? hi : 0xBF;
    if (b < l || b > h) return replacement_char;
    cp = (cp << 6) | (b & 0x3F);
    ++p;
  }
  return cp;
}

// Control characters and the invisible format characters that would hide
// what a peer sent.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF)
    return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string debug_quoted(std::span<const std::byte> bytes) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t p = 0; p < bytes.size();) {
    const char32_t c = next_code_point(bytes, p);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (printable(c)) {
      append_utf8(out, c);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned d = (c >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    out += '}';
  }
  out += '"';
  return out;
}

}  // namespace cvn::transport
