#pragma once
// QUIC handshakes towards a listener that are never finished, as a flood of
// bogus or stalled clients would make them. A client of ours dials a relay
// socket on 127.0.0.1, which passes each connection's first datagram (its
// Initial) on to the target and drops everything else, so the target answers
// and then waits for a client that never goes on.

#include <chrono>
#include <cstddef>
#include <memory>

#include "cvn/types/asio.hpp"

namespace cvn::testkit {

class stalled_handshakes {
 public:
  // Everything runs on `ioc`, which the test runs.
  stalled_handshakes(asio::io_context& ioc, asio::ip::udp::endpoint target);
  ~stalled_handshakes();

  // Starts `n` more attempts.
  void start(std::size_t n);

  // Starts `n` more attempts a batch at a time, each batch once the target
  // has answered the ones before (a burst larger than a socket buffer would
  // lose Initials), running the io_context meanwhile. False when they are
  // not all answered within `limit`.
  bool open(std::size_t n, std::chrono::steady_clock::duration limit);

  // Attempts whose Initial reached the target, and attempts the target has
  // answered (at least one datagram back).
  std::size_t sent() const;
  std::size_t answered() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace cvn::testkit
