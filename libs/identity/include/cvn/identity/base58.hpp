#pragma once
// Base58 with the Bitcoin alphabet: the bytes read as one big-endian number
// written in base 58, most significant digit first, with one "1" for each
// leading zero byte. Peer ids and installation ids are written in it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::identity {

inline constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

enum class base58_errc {
  invalid_character = 1,    // an ASCII character outside the alphabet
  non_ascii_character,      // a byte of 0x80 or above
  too_long,                 // the decoded bytes would exceed the caller's bound
};

constexpr std::string_view display_text(base58_errc e) noexcept {
  switch (e) {
    case base58_errc::invalid_character: return "provided string contained invalid character";
    case base58_errc::non_ascii_character: return "provided string contained non-ascii character";
    case base58_errc::too_long: return "decoded bytes exceed the allowed length";
  }
  return "unknown error";
}

// `byte` is the offending byte and `index` its zero-based position in the
// text (both unset for too_long).
struct base58_error {
  base58_errc code;
  char byte = 0;
  std::size_t index = 0;

  friend bool operator==(const base58_error&, const base58_error&) = default;
};

// "provided string contained invalid character 'O' at byte 5",
// "provided string contained non-ascii character starting at byte 3"; the
// character is quoted with the usual escapes for quote, backslash and controls.
std::string describe(const base58_error& e);

std::string base58_encode(std::span<const std::uint8_t> bytes);

// Every character is checked before any arithmetic, so a text of any length
// fails fast on a bad character. Decoding costs time quadratic in the length;
// callers reading outside input pass `max_bytes` so that an oversized text is
// refused (too_long) after the character scan and before the arithmetic.
result<std::vector<std::uint8_t>, base58_error> base58_decode(
    std::string_view text, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace cvn::identity
