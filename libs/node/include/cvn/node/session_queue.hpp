#pragma once
// The bounded queue that joins a serving loop's accept loops (the senders)
// to the serving loop (the one receiver). A sender that finds it full waits
// for room; it closes once every sender is gone and its sessions were taken.

#include <chrono>
#include <cstddef>

#include "cvn/transport/bounded_queue.hpp"
#include "cvn/transport/peer_session.hpp"

namespace cvn::node {

inline constexpr std::size_t session_queue_capacity = 16;

using session_sender = transport::bounded_queue_sender<transport::peer_session>;
using session_receiver = transport::bounded_queue_receiver<transport::peer_session>;

inline std::pair<session_sender, session_receiver> make_session_queue(asio::any_io_executor ex,
                                                                      std::size_t capacity = session_queue_capacity) {
  return transport::make_bounded_queue<transport::peer_session>(std::move(ex), capacity);
}

// The next session within `timeout` (a timeout too large for the clock
// waits thirty years): errc::timeout, or errc::session_closed once every
// sender is gone and the queue is empty.
inline asio::awaitable<transport::transport_result<transport::peer_session>> serving_queue_recv_timeout(
    session_receiver& queue, std::chrono::steady_clock::duration timeout) {
  return queue.receive(transport::deadline_after(timeout));
}

}  // namespace cvn::node
