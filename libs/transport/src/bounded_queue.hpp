#pragma once
// The state of a bounded first-in-first-out queue between tasks: it lives on
// its own strand, and both ends hop onto it. Senders wait for room without a
// limit; a send fails once the receiving end is gone, and the receiver sees
// the end of the queue after the items already in it once every sender is
// gone. Items left when the receiver goes are released with it.

#include <deque>
#include <memory>
#include <optional>

#include "async_signal.hpp"

namespace cvn::transport::detail {

template <class T>
struct bounded_queue {
  bounded_queue(asio::any_io_executor ex, std::size_t cap) : strand(asio::make_strand(ex)), capacity(cap) {}

  asio::strand<asio::any_io_executor> strand;
  std::size_t capacity;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  async_signal changed;
};

template <class T>
asio::awaitable<bool> queue_send_on_strand(std::shared_ptr<bounded_queue<T>> s, T item) {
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

// The item comes wrapped in an optional, always engaged on success: a value
// handed back through co_spawn must be default-constructible.
template <class T>
asio::awaitable<transport_result<std::optional<T>>> queue_receive_on_strand(std::shared_ptr<bounded_queue<T>> s,
                                                                            steady_deadline until) {
  for (;;) {
    if (!s->items.empty()) {
      std::optional<T> item(std::move(s->items.front()));
      s->items.pop_front();
      s->changed.notify_all();
      co_return item;
    }
    if (s->sender_gone) co_return unexpected(session_closed_error());
    if (std::chrono::steady_clock::now() >= until) co_return unexpected(timeout_error());
    co_await s->changed.wait(s->strand, until);
  }
}

// Sends `item` from any executor; false once the receiving end is gone (the
// item is released).
template <class T>
asio::awaitable<bool> queue_send(std::shared_ptr<bounded_queue<T>> s, T item) {
  auto& strand = s->strand;
  co_return co_await asio::co_spawn(strand, queue_send_on_strand(std::move(s), std::move(item)), asio::use_awaitable);
}

// The next item; errc::timeout at `until`; errc::session_closed once every
// sender is gone and the queue is empty.
template <class T>
asio::awaitable<transport_result<T>> queue_receive(std::shared_ptr<bounded_queue<T>> s, steady_deadline until) {
  auto& strand = s->strand;
  auto got = co_await asio::co_spawn(strand, queue_receive_on_strand(std::move(s), until), asio::use_awaitable);
  if (!got) co_return unexpected(got.error());
  co_return std::move(**got);
}

// Called when the last sender or the receiver is released.
template <class T>
void queue_close_sending(std::shared_ptr<bounded_queue<T>> s) {
  auto& strand = s->strand;
  asio::post(strand, [s = std::move(s)] {
    s->sender_gone = true;
    s->changed.notify_all();
  });
}

template <class T>
void queue_close_receiving(std::shared_ptr<bounded_queue<T>> s) {
  auto& strand = s->strand;
  asio::post(strand, [s = std::move(s)] {
    s->receiver_gone = true;
    s->items.clear();
    s->changed.notify_all();
  });
}

}  // namespace cvn::transport::detail
