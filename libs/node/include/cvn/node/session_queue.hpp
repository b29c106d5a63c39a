#pragma once
// The bounded queue that joins a serving loop's accept loops (the senders)
// to the serving loop (the one receiver). A sender that finds it full waits
// for room; it closes once every sender is gone and its sessions were taken.

#include <chrono>
#include <cstddef>

#include "cvn/transport/peer_session.hpp"
#include "cvn/types/bounded_queue.hpp"

namespace cvn::node {

inline constexpr std::size_t session_queue_capacity = 16;

using session_sender = bounded_queue_sender<transport::peer_session>;
using session_receiver = bounded_queue_receiver<transport::peer_session>;

inline std::pair<session_sender, session_receiver> make_session_queue(asio::any_io_executor ex,
                                                                      std::size_t capacity = session_queue_capacity) {
  return make_bounded_queue<transport::peer_session>(std::move(ex), capacity);
}

// How the serving side reports a session queue's empty receive: as the
// transport's timeout and closed session.
inline transport::transport_error session_queue_error(queue_errc e) {
  switch (e) {
    case queue_errc::timeout: return transport::timeout_error();
    case queue_errc::closed: return transport::session_closed_error();
  }
  return transport::session_closed_error();
}

// The next session within `timeout` (a timeout too large for the clock
// waits thirty years): errc::timeout, or errc::session_closed once every
// sender is gone and the queue is empty. The caller awaits it at once and
// keeps `queue` meanwhile.
inline asio::awaitable<transport::transport_result<transport::peer_session>> serving_queue_recv_timeout(
    session_receiver& queue, std::chrono::steady_clock::duration timeout) {
  auto got = co_await queue.receive(transport::deadline_after(timeout));
  if (!got) co_return unexpected(session_queue_error(got.error()));
  co_return std::move(*got);
}

}  // namespace cvn::node
