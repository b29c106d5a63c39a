/*
 * Sends UDP data split into datagrams, using kernel segmentation (`UDP_SEGMENT`) while the socket
 * accepts it, and receives many datagrams per system call with `recvmmsg`. Both retry on `EINTR`.
 * The sender's return value counts bytes that are finished with, sent or lost, so the caller
 * resends only from that offset. The receiver keeps each datagram's size and source address in
 * slots for the caller to read after `receive`.
 */
#include "udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvn::transport::detail {
namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

msghdr message_to(const asio::ip::udp::endpoint& to, iovec& iov) {
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return msg;
}

}  // namespace

std::size_t udp_sender::send(int fd, const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes,
                             std::size_t segment_bytes) {
  // Nothing to split counts as fully handled.
  if (bytes.empty() || segment_bytes == 0) return bytes.size();
  const auto call = [&](const msghdr& msg) {
    ssize_t n;
    do n = sendmsg_(fd, &msg, 0);
    while (n < 0 && errno == EINTR);
    return n;
  };
  if (segmentation_ && bytes.size() > segment_bytes) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    auto msg = message_to(to, iov);
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment_bytes);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    if (call(msg) >= 0) return bytes.size();
    // A segmented send leaves whole or not at all.
    if (would_block(errno)) return 0;
    // EIO: the device cannot checksum segments; EINVAL, EOPNOTSUPP,
    // ENOPROTOOPT: the kernel does not know UDP_SEGMENT. Anything else is a
    // loss like a single datagram's.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) return bytes.size();
    // The fallback is permanent for this sender, and the same bytes go out below as single
    // datagrams.
    segmentation_ = false;
  }
  // Example: 3000 bytes with 1200-byte segments go out at offsets 0, 1200 and 2400, the last being
  // 600 bytes. A would-block on the second returns 1200. Other errors count as a lost datagram and
  // the loop continues.
  for (std::size_t off = 0; off < bytes.size(); off += segment_bytes) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data() + off), std::min(segment_bytes, bytes.size() - off)};
    const auto msg = message_to(to, iov);
    if (call(msg) < 0 && would_block(errno)) return off;
  }
  return bytes.size();
}

// Allocates one buffer cut into `slots` slots of `slot_bytes` each, left uninitialised because the
// kernel writes each slot before it is read.
udp_receiver::udp_receiver() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slot_bytes)) {}

std::size_t udp_receiver::receive(int fd, boost::system::error_code& ec) {
  ec.clear();
  std::array<mmsghdr, slots> msgs{};
  std::array<iovec, slots> iovs{};
  for (std::size_t i = 0; i < slots; ++i) {
    iovs[i] = {buffer_.get() + i * slot_bytes, slot_bytes};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = from_[i].data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
  }
  int n;
  // Non-blocking, so an empty socket yields `EAGAIN` in `ec` with 0 returned.
  do n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec.assign(errno, asio::error::get_system_category());
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    sizes_[i] = msgs[i].msg_len;
    // The kernel reports the real address length, which the endpoint must take on to be read
    // correctly.
    from_[i].resize(msgs[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace cvn::transport::detail
