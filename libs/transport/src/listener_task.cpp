#include "cvn/transport/listener_task.hpp"

#include "bounded_queue.hpp"

namespace cvn::transport {
namespace detail {

// The listener queue: one sender (the task), one receiver.
struct listener_queue_state : bounded_queue<listener_item> {
  using bounded_queue::bounded_queue;
};

namespace {

class quic_listener_source final : public listener_event_source {
 public:
  explicit quic_listener_source(quic_transport t) : t_(std::move(t)) {}
  asio::awaitable<listener_event> next_listener_event() override { co_return co_await t_.next_listener_event(); }
  void close() override { t_.close(); }

 private:
  quic_transport t_;
};

}  // namespace
}  // namespace detail

listener_sender::listener_sender(std::shared_ptr<detail::listener_queue_state> s) : s_(std::move(s)) {}
listener_sender::listener_sender(listener_sender&&) noexcept = default;
listener_sender& listener_sender::operator=(listener_sender&&) noexcept = default;
listener_sender::~listener_sender() {
  if (s_) detail::queue_close_sending<listener_item>(std::move(s_));
}

asio::awaitable<bool> listener_sender::send(listener_item item) {
  co_return co_await detail::queue_send<listener_item>(s_, std::move(item));
}

listener_receiver::listener_receiver(std::shared_ptr<detail::listener_queue_state> s) : s_(std::move(s)) {}
listener_receiver::listener_receiver(listener_receiver&&) noexcept = default;
listener_receiver& listener_receiver::operator=(listener_receiver&&) noexcept = default;
listener_receiver::~listener_receiver() {
  // Abandons the connections nobody will take.
  if (s_) detail::queue_close_receiving<listener_item>(std::move(s_));
}

asio::awaitable<transport_result<listener_item>> listener_receiver::receive(steady_deadline until) {
  co_return co_await detail::queue_receive<listener_item>(s_, until);
}

std::pair<listener_sender, listener_receiver> make_listener_queue(asio::any_io_executor ex, std::size_t capacity) {
  auto s = std::make_shared<detail::listener_queue_state>(std::move(ex), capacity);
  return {listener_sender(s), listener_receiver(s)};
}

std::unique_ptr<listener_event_source> listener_source(quic_transport transport) {
  return std::make_unique<detail::quic_listener_source>(std::move(transport));
}

asio::awaitable<void> libp2p_listener_task(std::shared_ptr<listener_event_source> source, listener_sender queue) {
  for (;;) {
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
        continue;
      case listener_event::kind::error:
        item = listener_failure_item{std::move(e.error_text), false};
        break;
      case listener_event::kind::closed:
        item = listener_failure_item{std::move(e.error_text), true};
        last = true;
        break;
    }
    if (!co_await queue.send(std::move(item))) co_return;
    if (last) co_return;
  }
}

listener_task_handle spawn_listener_task(asio::any_io_executor ex, std::unique_ptr<listener_event_source> source,
                                         listener_sender queue, std::function<void(std::exception_ptr)> done) {
  std::shared_ptr<listener_event_source> shared(std::move(source));
  listener_task_handle handle(shared);
  asio::co_spawn(ex, libp2p_listener_task(std::move(shared), std::move(queue)),
                 [done = std::move(done)](std::exception_ptr e) {
                   if (done) done(e);
                 });
  return handle;
}

}  // namespace cvn::transport
