#pragma once
// Datagrams of one UDP socket in batches: a run of equal-sized packets leaves
// in one segmented send (UDP GSO) where the kernel offers it, and waiting
// datagrams are taken with one recvmmsg call. Each system call costs far
// more than the packet work around it, so the QUIC endpoint's throughput
// rests on how many packets one call carries. Not thread-safe: the owner's
// strand serialises every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <sys/socket.h>

#include "cvn/types/asio.hpp"

namespace cvn::transport::detail {

// The most datagrams one segmented send carries: the kernel's own limit.
inline constexpr std::size_t max_segments_per_send = 64;
// The most bytes one segmented send carries: one IPv4 UDP datagram's payload.
inline constexpr std::size_t max_segmented_send_bytes = 65507;

class udp_sender {
 public:
  // The system call that sends one message; tests put a fake in its place.
  using sendmsg_fn = ssize_t (*)(int, const msghdr*, int);

  // `try_segmentation` false sends every datagram on its own from the start.
  explicit udp_sender(bool try_segmentation = true, sendmsg_fn fn = ::sendmsg)
      : segmentation_(try_segmentation), sendmsg_(fn) {}

  // Sends `bytes` as consecutive datagrams of `segment_bytes` each; the last
  // may be shorter. The caller keeps within max_segments_per_send and
  // max_segmented_send_bytes. Never waits: returns how many bytes the call
  // disposed of, less than bytes.size() only when the socket's send buffer
  // is full, and then at a datagram boundary, so the caller can send the
  // rest once the socket is writable. A datagram the kernel refuses for any
  // other reason is lost like any other on the path: nothing is reported.
  std::size_t send(int fd, const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes,
                   std::size_t segment_bytes);

  // False once the kernel has refused a segmented send; every later send is
  // then one datagram per call.
  bool segmentation() const noexcept { return segmentation_; }

 private:
  bool segmentation_;
  sendmsg_fn sendmsg_;
};

class udp_receiver {
 public:
  static constexpr std::size_t slots = 16;
  // A slot holds the largest UDP payload, so no datagram is cut short.
  static constexpr std::size_t slot_bytes = 65536;

  udp_receiver();

  // Takes up to `slots` datagrams that are already waiting, without blocking.
  // Returns how many; 0 with `ec` set when none could be read (would_block
  // when the socket is empty).
  std::size_t receive(int fd, boost::system::error_code& ec);

  std::span<const std::uint8_t> data(std::size_t i) const noexcept { return {buffer_.get() + i * slot_bytes, sizes_[i]}; }
  const asio::ip::udp::endpoint& from(std::size_t i) const noexcept { return from_[i]; }

 private:
  // Pages are committed only where datagrams land: the buffer is not zeroed.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<std::size_t, slots> sizes_{};
  std::array<asio::ip::udp::endpoint, slots> from_{};
};

}  // namespace cvn::transport::detail
