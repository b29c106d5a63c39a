#pragma once
// Base64 (RFC 4648): the standard alphabet ("+", "/") and the URL-safe one
// ("-", "_"), with or without "=" padding. Decoding is strict: a symbol of the
// other alphabet, padding where the mode forbids it, padding that is not the
// exact canonical amount, and non-zero unused bits in the last symbol are all
// refused, so every byte string has exactly one accepted text per mode.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn {

enum class base64_alphabet { standard, url_safe };

// What the decoder accepts at the end of the text.
enum class base64_padding {
  none,      // no "=" at all
  required,  // the text is a whole number of four-symbol groups, padded with exactly the "=" needed
};

enum class base64_errc {
  invalid_symbol = 1,   // a byte outside the alphabet, or "=" before the end
  invalid_length,       // a last group of a single symbol, which encodes no whole byte
  invalid_last_symbol,  // the last symbol has non-zero unused low bits
  invalid_padding,      // "=" where none is allowed, or not the canonical amount
};

// A decoding failure with the place it was found. `symbol` and `offset` are
// set for the two symbol codes; `length` (the input's length) for
// invalid_length.
struct base64_error {
  base64_errc code;
  std::uint8_t symbol = 0;
  std::size_t offset = 0;
  std::size_t length = 0;

  friend bool operator==(const base64_error&, const base64_error&) = default;
};

constexpr std::string_view display_text(base64_errc e) noexcept {
  switch (e) {
    case base64_errc::invalid_symbol: return "Invalid symbol";
    case base64_errc::invalid_length: return "Invalid input length";
    case base64_errc::invalid_last_symbol: return "Invalid last symbol";
    case base64_errc::invalid_padding: return "Invalid padding";
  }
  return "unknown error";
}

// The decoder's message with its context: "Invalid symbol 46, offset 3.",
// "Invalid input length: 5", "Invalid last symbol 66, offset 2.",
// "Invalid padding". Symbols are byte values in decimal, offsets count from 0.
std::string describe(const base64_error& e);

std::string base64_encode(std::span<const std::uint8_t> bytes, base64_alphabet alphabet,
                          bool pad);
std::string base64_encode(std::string_view bytes, base64_alphabet alphabet, bool pad);

result<std::vector<std::uint8_t>, base64_error> base64_decode(std::string_view text,
                                                              base64_alphabet alphabet,
                                                              base64_padding padding);

}  // namespace cvn
