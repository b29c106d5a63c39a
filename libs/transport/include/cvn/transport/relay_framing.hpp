#pragma once
// The framing of circuit relay messages: the unsigned varint (LEB128) and the
// length prefix. Pure functions with no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::transport {

inline constexpr std::size_t max_uvarint_bytes = 10;

// Unsigned LEB128 starting at in[*position]. Accepts non-minimal forms; the
// tenth byte contributes only its lowest bit (as bit 63). Fails (nullopt,
// position unchanged) when the input ends first or the tenth byte has its
// high bit set; on success moves *position past the varint.
std::optional<std::uint64_t> read_uvarint(std::span<const std::byte> in, std::size_t* position) noexcept;

// Appends the minimal varint of v.
void append_uvarint(std::vector<std::byte>& out, std::uint64_t v);

// The length prefix at the start of a buffer: how many bytes it takes and
// the body length it announces.
struct length_prefix {
  std::size_t prefix_bytes;
  std::size_t body_bytes;
};

// Reads the length prefix at the start of `buffered`, whose body may not
// all be there yet. Nothing while the prefix itself is still incomplete
// (fewer than ten bytes and no last byte); an error detail when it runs
// past ten bytes ("uvarint longer than 10 bytes") or announces a length
// outside 1..=limit ("announced frame length N outside 1..=L"), decided
// before any body byte is awaited.
result<std::optional<length_prefix>, std::string> scan_length_prefix(std::span<const std::byte> buffered,
                                                                     std::size_t limit);

// The varint of the byte count, then the bytes.
std::vector<std::byte> encode_length_prefixed(std::span<const std::byte> body);
std::vector<std::byte> encode_length_prefixed(std::string_view body);

}  // namespace cvn::transport
