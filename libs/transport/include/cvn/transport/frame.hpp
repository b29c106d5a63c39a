#pragma once
// The peer frame: a 4-byte big-endian length N, then N bytes of one JSON
// document. It is the only framing on a peer stream; frames follow each other
// with nothing between them. No I/O here: bytes in, frames out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::transport {

// The largest document a frame may carry (256 KiB); the prefix is not counted.
inline constexpr std::size_t max_frame_bytes = 262144;
inline constexpr std::size_t frame_prefix_bytes = 4;

enum class frame_errc {
  too_large = 1,        // a document to encode is over max_frame_bytes
  length_out_of_range,  // a received prefix announces 0 or more than max_frame_bytes
};

constexpr std::string_view display_text(frame_errc e) noexcept {
  switch (e) {
    case frame_errc::too_large: return "frame too large (max 256 KiB)";
    case frame_errc::length_out_of_range: return "length prefix outside 1..=256 KiB";
  }
  return "unknown frame error";
}

// One buffer of exactly 4 + N bytes: the prefix, then the document.
result<std::vector<std::byte>, frame_errc> encode_frame(std::span<const std::byte> document);

// Bytes read from a stream and not yet consumed. It always begins at a frame
// boundary or inside the frame being read: a frame leaves it only whole, so a
// timeout between reads loses nothing. A refused prefix stays in the buffer.
class frame_buffer {
 public:
  frame_buffer() = default;
  explicit frame_buffer(std::vector<std::byte> initial);

  void append(std::span<const std::byte> bytes);
  std::size_t size() const noexcept { return bytes_.size() - start_; }
  bool empty() const noexcept { return size() == 0; }

  // The next whole frame's document, nothing while more bytes are needed, or
  // length_out_of_range once the prefix is there and refused.
  result<std::optional<std::string>, frame_errc> take_frame();

 private:
  std::vector<std::byte> bytes_;
  // Consumed bytes at the front; compacted once they outweigh the rest, so a
  // frame is taken out without moving what follows it each time.
  std::size_t start_ = 0;
};

}  // namespace cvn::transport
