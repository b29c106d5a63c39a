#pragma once
// What a peer session needs of a stream and of a connection. The QUIC
// transport implements these (a relayed circuit is a QUIC stream too), and
// the test kit's in-memory duplex. Every operation may be awaited from any
// executor: implementations hop to their own strand and back.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "cvn/transport/transport_error.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::transport {

using steady_deadline = std::chrono::steady_clock::time_point;

// now + d, or thirty years from now where that sum would overflow: in effect
// no deadline.
steady_deadline deadline_after(std::chrono::steady_clock::duration d);

// One bidirectional byte stream. Owned by one task at a time; the owner awaits
// each operation before starting the next of the same direction. Releasing the
// stream ends it (a stream not finished is reset).
class peer_stream {
 public:
  virtual ~peer_stream() = default;

  // At most max_bytes from the receiving direction, waiting for at least one
  // byte until `until` (then errc::timeout). Empty at the end of the peer's
  // direction, and on a stream closed with an error.
  virtual asio::awaitable<transport_result<std::vector<std::byte>>> read(std::size_t max_bytes,
                                                                         steady_deadline until) = 0;

  // Hands every byte to the sending direction before `until`, waiting for
  // room where the stream buffers more than it may send.
  virtual asio::awaitable<transport_result<void>> write(std::vector<std::byte> bytes,
                                                        steady_deadline until) = 0;

  // Ends the sending direction. Again on a finished stream: success without
  // effect; on a stream closed with an error: that error again.
  virtual asio::awaitable<transport_result<void>> finish() = 0;
};

// A connection on which the remote peer opens the streams (an accepted
// direct connection).
class inbound_stream_source {
 public:
  virtual ~inbound_stream_source() = default;

  // The next bidirectional stream the remote peer opens, or errc::timeout at
  // `until`, or errc::io when the connection fails.
  virtual asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_stream(
      steady_deadline until) = 0;
};

}  // namespace cvn::transport
