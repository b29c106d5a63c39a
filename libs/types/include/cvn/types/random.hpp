#pragma once
// Bytes from the operating system's cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cvn {

// Fills `out`; false when the source gave nothing (never silently weak bytes).
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

// `n` fresh random bytes as 2n lowercase hexadecimal digits; nothing when the
// source failed.
std::optional<std::string> random_hex(std::size_t n);

}  // namespace cvn
