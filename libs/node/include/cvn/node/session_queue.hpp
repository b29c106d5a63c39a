#pragma once
// The bounded queue that joins a serving loop's accept loops (any number of
// senders) to the serving loop (one receiver). Its state lives on its own
// strand and both ends hop onto it, so either end may be used from any
// executor. A sender that finds the queue full waits for room; the queue
// closes once every sender is gone and its items were taken.

#include <chrono>
#include <cstddef>
#include <memory>

#include "cvn/transport/peer_session.hpp"

namespace cvn::node {

inline constexpr std::size_t session_queue_capacity = 16;

namespace detail {
struct session_queue_state;
}

// A sending end; copies are further senders.
class session_sender {
 public:
  explicit session_sender(std::shared_ptr<detail::session_queue_state> s);
  session_sender(const session_sender&);
  session_sender& operator=(const session_sender&) = delete;
  session_sender(session_sender&&) noexcept;
  session_sender& operator=(session_sender&&) = delete;
  ~session_sender();

  // Waits for room without a limit. False (the session dropped) once the
  // receiving end is gone.
  asio::awaitable<bool> send(transport::peer_session session);

 private:
  std::shared_ptr<detail::session_queue_state> s_;
};

class session_receiver {
 public:
  explicit session_receiver(std::shared_ptr<detail::session_queue_state> s);
  session_receiver(session_receiver&&) noexcept;
  session_receiver& operator=(session_receiver&&) = delete;
  ~session_receiver();

  // The next session; errc::timeout once `timeout` passes (a timeout too
  // large for the clock waits 30 years); errc::session_closed once every
  // sender is gone and the queue is empty.
  asio::awaitable<transport::transport_result<transport::peer_session>> receive(
      std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<detail::session_queue_state> s_;
};

std::pair<session_sender, session_receiver> make_session_queue(asio::any_io_executor ex,
                                                               std::size_t capacity = session_queue_capacity);

inline asio::awaitable<transport::transport_result<transport::peer_session>> serving_queue_recv_timeout(
    session_receiver& queue, std::chrono::steady_clock::duration timeout) {
  return queue.receive(timeout);
}

}  // namespace cvn::node
