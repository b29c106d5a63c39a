/*
 * Reads and writes unsigned LEB128 varints of at most max_uvarint_bytes bytes, and builds or scans
 * the varint length prefix that frames relay messages.
 */
#include "cvn/transport/relay_framing.hpp"

#include <string>

namespace cvn::transport {

// Seven value bits per byte, least significant group first; *position moves only on success, so a
// short buffer can be retried once more bytes arrive: 0xAC 0x02 yields 44 + (2 << 7) = 300 and
// advances it by two.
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

// Three outcomes: an error, an empty optional when more bytes are needed, or the prefix size and
// announced body length; a length of 0 or above limit is an error, so a buffer starting 0x05 with
// limit 4096 gives {1, 5}.
result<std::optional<length_prefix>, std::string> scan_length_prefix(std::span<const std::byte> buffered,
                                                                     std::size_t limit) {
  std::size_t p = 0;
  const auto n = read_uvarint(buffered, &p);
  if (!n) {
    // Ten buffered bytes decide at once: no further byte can complete it.
    if (buffered.size() >= max_uvarint_bytes) return unexpected(std::string("uvarint longer than 10 bytes"));
    return std::optional<length_prefix>{};
  }
  if (*n == 0 || *n > limit)
    return unexpected("announced frame length " + std::to_string(*n) + " outside 1..=" + std::to_string(limit));
  return std::optional<length_prefix>(length_prefix{p, static_cast<std::size_t>(*n)});
}

void append_uvarint(std::vector<std::byte>& out, std::uint64_t v) {
  // 300 is written as 0xAC, its low seven bits with the continuation bit set, then 0x02.
  while (v >= 0x80) {
    out.push_back(std::byte(static_cast<std::uint8_t>(v | 0x80)));
    v >>= 7;
  }
  out.push_back(std::byte(static_cast<std::uint8_t>(v)));
}

std::vector<std::byte> encode_length_prefixed(std::span<const std::byte> body) {
  std::vector<std::byte> out;
  // Room for the body plus the longest possible prefix, so appending never reallocates.
  out.reserve(body.size() + max_uvarint_bytes);
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::byte> encode_length_prefixed(std::string_view body) {
  return encode_length_prefixed(std::as_bytes(std::span(body.data(), body.size())));
}

}  // namespace cvn::transport
