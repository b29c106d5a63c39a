/*
 * Turns a QUIC transport's listener events into items on a listener queue. quic_listener_source
 * wraps the transport behind listener_event_source. libp2p_listener_task pulls events in a loop,
 * maps each to an item and sends it. spawn_listener_task runs that loop on an executor, and the
 * handle it returns shares ownership of the source.
 */
#include "cvn/transport/listener_task.hpp"

namespace cvn::transport {
namespace detail {
namespace {

class quic_listener_source final : public listener_event_source {
 public:
  explicit quic_listener_source(quic_transport t) : t_(std::move(t)) {}
  // Forwards straight to the transport; this class adds nothing but the interface.
  asio::awaitable<listener_event> next_listener_event() override { co_return co_await t_.next_listener_event(); }
  void close() override { t_.close(); }

 private:
  quic_transport t_;
};

}  // namespace
}  // namespace detail

std::unique_ptr<listener_event_source> listener_source(quic_transport transport) {
  return std::make_unique<detail::quic_listener_source>(std::move(transport));
}

asio::awaitable<void> libp2p_listener_task(std::shared_ptr<listener_event_source> source, listener_sender queue) {
  for (;;) {
    // The loop ends only on a closed event or a refused send.
    auto e = co_await source->next_listener_event();
    listener_item item;
    bool last = false;
    switch (e.what) {
      case listener_event::kind::new_listen_address:
        item = listen_address_item{std::move(e.address)};
        break;
      case listener_event::kind::incoming:
        // The local and remote addresses of the attempt are not passed on.
        item = incoming_item{std::move(*e.connection)};
        break;
      case listener_event::kind::expired_listen_address:
        // Expired listen addresses are dropped without sending anything.
        continue;
      case listener_event::kind::error:
        // The flag is false for an error, which keeps the loop running, and true for closed, which
        // ends it after this item.
        item = listener_failure_item{std::move(e.error_text), false};
        break;
      case listener_event::kind::closed:
        item = listener_failure_item{std::move(e.error_text), true};
        last = true;
        break;
    }
    // A refused send ends the task; the source is not closed here.
    if (!co_await queue.send(std::move(item))) co_return;
    if (last) co_return;
  }
}

listener_task_handle spawn_listener_task(asio::any_io_executor ex, std::unique_ptr<listener_event_source> source,
                                         listener_sender queue, std::function<void(std::exception_ptr)> done) {
  // Shared ownership keeps the source alive for both the running coroutine and the returned
  // handle.
  std::shared_ptr<listener_event_source> shared(std::move(source));
  listener_task_handle handle(shared);
  asio::co_spawn(ex, libp2p_listener_task(std::move(shared), std::move(queue)),
                 [done = std::move(done)](std::exception_ptr e) {
                   // The callback is optional; co_spawn passes it a null exception_ptr when the
                   // task finishes normally.
                   if (done) done(e);
                 });
  return handle;
}

}  // namespace cvn::transport
