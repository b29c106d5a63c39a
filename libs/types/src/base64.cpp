/*
 * Encodes bytes to Base64 in the standard or URL-safe alphabet, with or without '=' padding, and
 * decodes text back with strict checks. Each alphabet has a 256-entry lookup table built at
 * compile time that maps a byte to its 6-bit value or to no_value. Decoding validates every
 * symbol, the length, the padding and the unused bits of the last symbol before it produces any
 * output.
 */
#include "cvn/types/base64.hpp"

#include <array>

namespace cvn {
namespace {

constexpr std::string_view standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks bytes outside the alphabet; '=' is among them, so padding is stripped before the symbol
// check.
constexpr std::uint8_t no_value = 0xff;

constexpr std::array<std::uint8_t, 256> make_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = no_value;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    t[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto standard_table = make_table(standard_symbols);
constexpr auto url_safe_table = make_table(url_safe_symbols);

// Each group of three bytes becomes four symbols; a final single byte gives two symbols plus "==",
// and two bytes give three plus "=". For example "M" (0x4D) puts 0x4D0000 in v, whose top six bits
// are 19 ('T') and next six 16 ('Q'), giving "TQ==".
std::string encode(const std::uint8_t* p, std::size_t n, base64_alphabet alphabet, bool pad) {
  const std::string_view sym = alphabet == base64_alphabet::standard ? standard_symbols : url_safe_symbols;
  std::string out;
  // (n + 2) / 3 * 4 is the padded length, so the string never reallocates.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    out.push_back(sym[(v >> 6) & 63]);
    out.push_back(sym[v & 63]);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    out.push_back(sym[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string describe(const base64_error& e) {
  switch (e.code) {
    case base64_errc::invalid_symbol:
    case base64_errc::invalid_last_symbol:
      return std::string(display_text(e.code)) + " " + std::to_string(e.symbol) + ", offset " +
             std::to_string(e.offset) + ".";
    case base64_errc::invalid_length:
      return std::string(display_text(e.code)) + ": " + std::to_string(e.length);
    case base64_errc::invalid_padding:
      return std::string(display_text(e.code));
  }
  return std::string(display_text(e.code));
}

std::string base64_encode(std::span<const std::uint8_t> bytes, base64_alphabet alphabet, bool pad) {
  return encode(bytes.data(), bytes.size(), alphabet, pad);
}

std::string base64_encode(std::string_view bytes, base64_alphabet alphabet, bool pad) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), alphabet, pad);
}

// Checks in the order a reader meets the faults: symbols from the left, then
// the shape of the end (length and padding), then the last symbol's bits.
result<std::vector<std::uint8_t>, base64_error> base64_decode(std::string_view text,
                                                              base64_alphabet alphabet,
                                                              base64_padding padding) {
  const auto& table = alphabet == base64_alphabet::standard ? standard_table : url_safe_table;

  // Only trailing '=' count as padding; an '=' before other symbols stays in the data and is
  // refused as an invalid symbol.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;

  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] == no_value)
      return unexpected(base64_error{base64_errc::invalid_symbol, c, i, 0});
  }

  // A tail of 1 symbol carries only 6 bits, too few for a byte, so it can never be valid whatever
  // the padding.
  const std::size_t tail = data_len % 4;
  if (padding == base64_padding::none && pad_len != 0)
    return unexpected(base64_error{base64_errc::invalid_padding});
  if (tail == 1) return unexpected(base64_error{base64_errc::invalid_length, 0, 0, text.size()});
  if (padding == base64_padding::required) {
    // Required padding fills the last group to four: a tail of 2 symbols needs "==", a tail of 3
    // needs "=". Only this mode checks the number of '='.
    const std::size_t needed = tail == 0 ? 0 : 4 - tail;
    if (pad_len != needed) return unexpected(base64_error{base64_errc::invalid_padding});
  }

  if (tail != 0) {
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    // A tail of 2 carries 12 bits of which 8 form a byte, leaving the low 4 bits of the last
    // symbol unused; a tail of 3 carries 18 bits with 2 unused. These bits must be zero so that
    // each byte string has only one encoding: "TR" is refused because 'R' (17) has low bits 0001.
    const std::uint8_t unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((table[last] & unused_mask) != 0)
      return unexpected(base64_error{base64_errc::invalid_last_symbol, last, data_len - 1, 0});
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // Bits are gathered six at a time and a byte leaves as soon as eight are available; masking
  // keeps only the leftover bits, so acc stays below 2^14.
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | table[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace cvn
