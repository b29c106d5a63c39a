#pragma once
// A bounded queue between any number of sending tasks and one receiving
// task. Its state lives on its own strand and both ends hop onto it, so
// either end may be used from any executor. A sender that finds the queue
// full waits for room; the queue closes once every sender is gone and the
// items already in it were taken. Closing or releasing the receiver drops
// the items still queued and fails every later send.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "cvn/types/asio.hpp"
#include "cvn/types/async_signal.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

// Why a receive gave no item.
enum class queue_errc {
  timeout = 1,  // the deadline passed first
  closed,       // every sender is gone and the queue is empty, or the receiver was closed
};

constexpr std::string_view display_text(queue_errc e) noexcept {
  switch (e) {
    case queue_errc::timeout: return "the queue stayed empty until the deadline";
    case queue_errc::closed: return "the queue is closed";
  }
  return "unknown queue error";
}

namespace detail {

// Everything but the two atomics is touched only on `strand`.
template <class T>
struct bounded_queue_state {
  bounded_queue_state(asio::any_io_executor ex, std::size_t cap) : strand(asio::make_strand(ex)), capacity(cap) {}
  asio::strand<asio::any_io_executor> strand;
  std::size_t capacity;
  std::deque<T> items;
  // Counted at once when a sender is made, so that a receive that starts
  // before any hop sees it; uncounted on the strand.
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_gone{false};
  async_signal changed;

  // On the strand: nobody takes the items any more.
  void close_receiver() {
    receiver_gone = true;
    items.clear();
    changed.notify_all();
  }
};

}  // namespace detail

// A sending end; copies are further senders.
template <class T>
class bounded_queue_sender {
 public:
  explicit bounded_queue_sender(std::shared_ptr<detail::bounded_queue_state<T>> s) : s_(std::move(s)) {
    ++s_->senders;
  }
  bounded_queue_sender(const bounded_queue_sender& o) : bounded_queue_sender(o.s_) {}
  bounded_queue_sender(bounded_queue_sender&&) noexcept = default;
  bounded_queue_sender& operator=(const bounded_queue_sender&) = delete;
  bounded_queue_sender& operator=(bounded_queue_sender&&) = delete;
  ~bounded_queue_sender() {
    if (!s_) return;
    auto& strand = s_->strand;
    asio::post(strand, [s = std::move(s_)] {
      --s->senders;
      s->changed.notify_all();
    });
  }

  // True once the receiving end is gone: a sender with nothing to send may
  // stop without waiting for its next send to fail.
  bool receiver_gone() const noexcept { return s_->receiver_gone; }

  // Waits for room without a limit. False (the item dropped) once the
  // receiving end is gone.
  asio::awaitable<bool> send(T item) {
    co_return co_await asio::co_spawn(s_->strand, send_on_strand(s_, std::move(item)), asio::use_awaitable);
  }

 private:
  static asio::awaitable<bool> send_on_strand(std::shared_ptr<detail::bounded_queue_state<T>> s, T item) {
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

  std::shared_ptr<detail::bounded_queue_state<T>> s_;
};

// The receiving end, held by one reader at a time.
template <class T>
class bounded_queue_receiver {
 public:
  explicit bounded_queue_receiver(std::shared_ptr<detail::bounded_queue_state<T>> s) : s_(std::move(s)) {}
  bounded_queue_receiver(bounded_queue_receiver&&) noexcept = default;
  bounded_queue_receiver& operator=(bounded_queue_receiver&&) noexcept = default;
  ~bounded_queue_receiver() {
    if (!s_) return;
    auto& strand = s_->strand;
    asio::post(strand, [s = std::move(s_)] { s->close_receiver(); });
  }

  // The next item; queue_errc::timeout at `until`; queue_errc::closed once
  // every sender is gone and the queue is empty, or once close() ran.
  asio::awaitable<result<T, queue_errc>> receive(std::chrono::steady_clock::time_point until) {
    auto got = co_await asio::co_spawn(s_->strand, receive_on_strand(s_, until), asio::use_awaitable);
    if (!got) co_return unexpected(got.error());
    co_return std::move(**got);
  }

  // Closes the receiving end as releasing it would, while the object stays:
  // a receive that waits now, or starts later, gives queue_errc::closed.
  // The cancellation of a waiting receive; any thread may call it.
  void close() {
    if (!s_) return;
    asio::post(s_->strand, [s = s_] { s->close_receiver(); });
  }

 private:
  // The item travels in an optional: co_spawn's result must be default
  // constructible, and T need not be.
  static asio::awaitable<result<std::optional<T>, queue_errc>> receive_on_strand(
      std::shared_ptr<detail::bounded_queue_state<T>> s, std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (s->receiver_gone) co_return unexpected(queue_errc::closed);
      if (!s->items.empty()) {
        std::optional<T> item(std::move(s->items.front()));
        s->items.pop_front();
        s->changed.notify_all();
        co_return item;
      }
      if (s->senders == 0) co_return unexpected(queue_errc::closed);
      if (std::chrono::steady_clock::now() >= until) co_return unexpected(queue_errc::timeout);
      co_await s->changed.wait(s->strand, until);
    }
  }

  std::shared_ptr<detail::bounded_queue_state<T>> s_;
};

template <class T>
std::pair<bounded_queue_sender<T>, bounded_queue_receiver<T>> make_bounded_queue(asio::any_io_executor ex,
                                                                               std::size_t capacity) {
  auto s = std::make_shared<detail::bounded_queue_state<T>>(std::move(ex), capacity);
  return {bounded_queue_sender<T>(s), bounded_queue_receiver<T>(s)};
}

}  // namespace cvn
