#include "cvn/transport/listener_task.hpp"

#include <deque>

#include "async_signal.hpp"

namespace cvn::transport {
namespace detail {

// The queue's state lives on its own strand; both ends hop onto it.
struct listener_queue_state {
  listener_queue_state(asio::any_io_executor ex, std::size_t cap) : strand(asio::make_strand(ex)), capacity(cap) {}
  asio::strand<asio::any_io_executor> strand;
  std::size_t capacity;
  std::deque<listener_item> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  async_signal changed;
};

namespace {

asio::awaitable<bool> send_on_strand(std::shared_ptr<listener_queue_state> s, listener_item item) {
  for (;;) {
    if (s->receiver_gone) co_return false;
    if (s->items.size() < s->capacity) {
      s->items.push_back(std::move(item));
      s->changed.notify_all();
      co_return true;
    }
    co_await s->changed.wait(s->strand, std::chrono::steady_clock::time_point::max());
  }
}

asio::awaitable<transport_result<listener_item>> receive_on_strand(std::shared_ptr<listener_queue_state> s,
                                                                   steady_deadline until) {
  for (;;) {
    if (!s->items.empty()) {
      auto item = std::move(s->items.front());
      s->items.pop_front();
      s->changed.notify_all();
      co_return item;
    }
    if (s->sender_gone) co_return unexpected(session_closed_error());
    if (std::chrono::steady_clock::now() >= until) co_return unexpected(timeout_error());
    co_await s->changed.wait(s->strand, until);
  }
}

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
  if (!s_) return;
  auto& strand = s_->strand;
  asio::post(strand, [s = std::move(s_)] {
    s->sender_gone = true;
    s->changed.notify_all();
  });
}

asio::awaitable<bool> listener_sender::send(listener_item item) {
  auto op = detail::send_on_strand(s_, std::move(item));
  co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
}

listener_receiver::listener_receiver(std::shared_ptr<detail::listener_queue_state> s) : s_(std::move(s)) {}
listener_receiver::listener_receiver(listener_receiver&&) noexcept = default;
listener_receiver& listener_receiver::operator=(listener_receiver&&) noexcept = default;
listener_receiver::~listener_receiver() {
  if (!s_) return;
  auto& strand = s_->strand;
  asio::post(strand, [s = std::move(s_)] {
    s->receiver_gone = true;
    s->items.clear();  // abandons the connections nobody will take
    s->changed.notify_all();
  });
}

asio::awaitable<transport_result<listener_item>> listener_receiver::receive(steady_deadline until) {
  auto op = detail::receive_on_strand(s_, until);
  co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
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
