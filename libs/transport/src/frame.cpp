/*
 * Length-prefixed framing: each document goes out after a four-byte big-endian length.
 * frame_buffer collects received bytes and hands back whole documents one at a time. start_ marks
 * where the unread bytes begin, so taking a frame does not shift the buffer; append compacts it
 * when that pays off.
 */
#include "cvn/transport/frame.hpp"

namespace cvn::transport {

result<std::vector<std::byte>, frame_errc> encode_frame(std::span<const std::byte> document) {
  // Checked against max_frame_bytes before the size is narrowed to 32 bits.
  if (document.size() > max_frame_bytes) return unexpected(frame_errc::too_large);
  const auto n = static_cast<std::uint32_t>(document.size());
  // Reserved at its exact size and filled once: zeroing a 256 KiB frame
  // first would cost as much as copying it.
  std::vector<std::byte> out;
  out.reserve(frame_prefix_bytes + document.size());
  // Most significant byte first: a 300-byte document gets the prefix 00 00 01 2C.
  out.push_back(std::byte(n >> 24));
  out.push_back(std::byte(n >> 16));
  out.push_back(std::byte(n >> 8));
  out.push_back(std::byte(n));
  out.insert(out.end(), document.begin(), document.end());
  return out;
}

frame_buffer::frame_buffer(std::vector<std::byte> initial) : bytes_(std::move(initial)) {}

void frame_buffer::append(std::span<const std::byte> bytes) {
  // Compacts only when the consumed prefix is at least as long as the unread rest, so each erase
  // moves no more bytes than it discards. With 10 bytes consumed and 4 unread, the buffer is
  // compacted; with 2 consumed and 8 unread, it is not.
  if (start_ > 0 && start_ >= bytes_.size() - start_) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

result<std::optional<std::string>, frame_errc> frame_buffer::take_frame() {
  if (size() < frame_prefix_bytes) return std::optional<std::string>{};
  const auto* p = bytes_.data() + start_;
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                          (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  // A zero or oversized length is an error, not an incomplete frame, and the buffer is left as it
  // was.
  if (n == 0 || n > max_frame_bytes) return unexpected(frame_errc::length_out_of_range);
  // Incomplete frame: nothing is consumed, and the caller tries again after the next append.
  if (size() < frame_prefix_bytes + n) return std::optional<std::string>{};
  std::string doc(reinterpret_cast<const char*>(p + frame_prefix_bytes), n);
  start_ += frame_prefix_bytes + n;
  // When fully drained, the storage is reset so later appends start at offset zero.
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(doc));
}

}  // namespace cvn::transport
