/*
 * Converts between bytes and base58 text by schoolbook base conversion on little-endian digit
 * vectors. Each step multiplies the vector by the other base and adds a carry. Leading zero bytes
 * and leading '1' characters are handled apart from the arithmetic, one for one. Decoding first
 * checks every character against a 128-entry ASCII table. It then bounds the output size before
 * converting, and describe turns a failure into text with the character quoted.
 */
#include "cvn/identity/base58.hpp"

#include <array>
#include <cstdio>

namespace cvn::identity {
namespace {

// Marks table entries for characters outside the alphabet. No digit reaches it, since digits run
// 0..57.
constexpr std::uint8_t no_value = 0xff;

// Indexes by ASCII code to the character's position in the alphabet: '1' gives 0, 'A' gives 9 and
// 'z' gives 57. Every other entry is no_value.
constexpr std::array<std::uint8_t, 128> make_table() {
  std::array<std::uint8_t, 128> t{};
  for (auto& v : t) v = no_value;
  for (std::size_t i = 0; i < base58_alphabet.size(); ++i)
    t[static_cast<unsigned char>(base58_alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto digit_value = make_table();

std::string quote_char(char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", u);
    return buf;
  }
  return std::string{'\'', c, '\''};
}

}  // namespace

std::string describe(const base58_error& e) {
  switch (e.code) {
    case base58_errc::invalid_character:
      return std::string(display_text(e.code)) + " " + quote_char(e.byte) + " at byte " +
             std::to_string(e.index);
    case base58_errc::non_ascii_character:
      return std::string(display_text(e.code)) + " starting at byte " + std::to_string(e.index);
    case base58_errc::too_long:
      return std::string(display_text(e.code));
  }
  return std::string(display_text(e.code));
}

// Example: {0x00, 0x3a} has one zero byte. The value 58 gives the digits [0, 1], least significant
// first, which are written reversed as "21" after one '1', giving "121".
std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first. log(256)/log(58) < 1.38.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (auto& d : digits) {
      // The digit vector is multiplied by 256 plus the carry. The largest term, 57 * 256 + 255,
      // fits easily in 32 bits.
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(base58_alphabet[*it]);
  return out;
}

result<std::vector<std::uint8_t>, base58_error> base58_decode(std::string_view text,
                                                              std::size_t max_bytes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x80) return unexpected(base58_error{base58_errc::non_ascii_character, text[i], i});
    if (digit_value[u] == no_value)
      return unexpected(base58_error{base58_errc::invalid_character, text[i], i});
  }

  // Each leading '1' stands for one zero byte and is left out of the arithmetic, matching
  // base58_encode.
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Every further digit adds at least log(58)/log(256) > 0.73 of a byte, so
  // the output has at least zeros + (rest - 1) * 73 / 100 bytes.
  const std::size_t rest = text.size() - zeros;
  // The zeros test comes first so that max_bytes - zeros cannot wrap around. Example: 52
  // characters with no '1' and max_bytes 38 give 51 * 73 / 100 = 37, so the text passes on to the
  // exact check below.
  if (zeros > max_bytes || (rest > 0 && (rest - 1) * 73 / 100 > max_bytes - zeros))
    return unexpected(base58_error{base58_errc::too_long});

  // Bytes, least significant first.
  std::vector<std::uint8_t> value;
  value.reserve(rest * 733 / 1000 + 1);
  for (std::size_t i = zeros; i < text.size(); ++i) {
    std::uint32_t carry = digit_value[static_cast<unsigned char>(text[i])];
    for (auto& b : value) {
      // The byte vector is multiplied by 58 plus the carry. 255 * 58 + 57 stays well inside 32
      // bits.
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      value.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // This is the exact size check. The estimate above only refuses texts that are surely too long.
  if (zeros + value.size() > max_bytes) return unexpected(base58_error{base58_errc::too_long});

  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), value.rbegin(), value.rend());
  return out;
}

}  // namespace cvn::identity
