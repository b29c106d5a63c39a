#pragma once
// The listener task: the one reader of a listening transport's events. It
// passes listen addresses and incoming connections (handshake still running)
// to the listener queue, in the order they happened, and stops taking events
// while the queue is full. It also passes on a listener failure and the
// closing of the listener, so that the owner never shows a dead listener as
// listening; after the closing it ends, and the queue closes behind it.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "cvn/transport/quic_transport.hpp"
#include "cvn/types/bounded_queue.hpp"

namespace cvn::transport {

inline constexpr std::size_t listener_queue_capacity = 16;

struct listen_address_item {
  std::string address;  // a multiaddr, actual UDP port included
};
struct incoming_item {
  pending_connection connection;  // complete() it to learn the remote peer
};
struct listener_failure_item {
  std::string text;     // why; empty when the listener was closed on purpose
  bool closed = false;  // no further item follows
};

using listener_item = std::variant<listen_address_item, incoming_item, listener_failure_item>;

// The queue from the task to the listener's owner: the task holds the only
// sender, and releasing it closes the queue after the items already in it.
using listener_sender = bounded_queue_sender<listener_item>;
using listener_receiver = bounded_queue_receiver<listener_item>;

inline std::pair<listener_sender, listener_receiver> make_listener_queue(
    asio::any_io_executor ex, std::size_t capacity = listener_queue_capacity) {
  return make_bounded_queue<listener_item>(std::move(ex), capacity);
}

// What the task needs of a listening transport (quic_transport has it).
class listener_event_source {
 public:
  virtual ~listener_event_source() = default;
  virtual asio::awaitable<listener_event> next_listener_event() = 0;
  // Ends the listener; a waiting next_listener_event returns kind::closed.
  virtual void close() = 0;
};

// Adapts a quic_transport, which the task then owns.
std::unique_ptr<listener_event_source> listener_source(quic_transport transport);

// Runs until the listener closes or the receiving end is gone; releases the
// source (and so the listener) when it ends. Spawn it with a completion
// handler; stop it with the handle below.
asio::awaitable<void> libp2p_listener_task(std::shared_ptr<listener_event_source> source, listener_sender queue);

// The set-up's handle on a running task.
class listener_task_handle {
 public:
  explicit listener_task_handle(std::shared_ptr<listener_event_source> source) : source_(std::move(source)) {}
  // Closes the listener; the task passes the closing on (if the queue still
  // has a reader) and ends.
  void stop() {
    if (auto s = source_.lock()) s->close();
  }

 private:
  std::weak_ptr<listener_event_source> source_;
};

// Spawns the task on `ex`; `done` (may be empty) learns an escaped exception.
listener_task_handle spawn_listener_task(asio::any_io_executor ex, std::unique_ptr<listener_event_source> source,
                                         listener_sender queue,
                                         std::function<void(std::exception_ptr)> done = {});

}  // namespace cvn::transport
