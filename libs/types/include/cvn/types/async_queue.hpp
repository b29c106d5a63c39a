#pragma once
// An unbounded single-consumer queue between a producer on any thread (an
// engine task, a curl transfer on the blocking pool, a callback) and one
// coroutine that awaits its items. The producer never waits; the consumer
// resumes on its own executor. Either end may go away first: a producer whose
// receiver is gone learns it from push() and stops; a receiver whose producer
// is gone sees the queue end once every pushed item was taken.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cvn/types/asio.hpp"
#include "cvn/types/parked_handler.hpp"

namespace cvn {

namespace detail {

template <class T>
struct queue_state {
  std::mutex mutex;  // guards everything below; never held while waking
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::unique_ptr<parked_handler> pending;  // the consumer's suspended receive, if any
  std::function<void()> on_receiver_gone;   // the producer's, called once when the receiver goes
};

}  // namespace detail

template <class T>
class queue_receiver;

// The producing end. Movable; dropping it (or calling finish) ends the queue.
// push and receiver_alive may run on several threads at once, though not
// alongside finish, a move or the destructor.
template <class T>
class queue_sender {
 public:
  queue_sender() = default;
  explicit queue_sender(std::shared_ptr<detail::queue_state<T>> s) : state_(std::move(s)) {}
  queue_sender(queue_sender&&) noexcept = default;
  queue_sender& operator=(queue_sender&& o) noexcept {
    if (this != &o) {
      finish();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~queue_sender() { finish(); }

  // Adds an item. False (and the item dropped) once the receiver is gone.
  bool push(T item) {
    if (!state_) return false;
    std::unique_ptr<detail::parked_handler> w;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
      w = std::move(state_->pending);
    }
    if (w) w->wake();
    return true;
  }

  // Whether the receiver is still there to take items.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

  // Calls `fn` once, on the thread that closes the receiver, when the
  // receiver goes; at once (on this thread) when it is gone already. For a
  // producer that waits on something else meanwhile and must stop waiting
  // when nobody will read. `fn` runs without the queue's lock held, must
  // not block, and replaces an earlier one that has not run; an empty `fn`
  // withdraws that one.
  void on_receiver_gone(std::function<void()> fn) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) {
        state_->on_receiver_gone = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }

  // Ends the queue: the receiver sees its end after the items already pushed.
  void finish() {
    if (!state_) return;
    std::unique_ptr<detail::parked_handler> w;
    std::function<void()> unneeded;  // a finished producer waits on nothing
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      w = std::move(state_->pending);
      unneeded = std::move(state_->on_receiver_gone);
    }
    if (w) w->wake();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::queue_state<T>> state_;
};

// The consuming end, used by one coroutine at a time. Dropping it (or calling
// close) tells the producer to stop.
template <class T>
class queue_receiver {
 public:
  queue_receiver() = default;
  explicit queue_receiver(std::shared_ptr<detail::queue_state<T>> s) : state_(std::move(s)) {}
  queue_receiver(queue_receiver&&) noexcept = default;
  queue_receiver& operator=(queue_receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~queue_receiver() { close(); }

  // The next item, or nothing once the queue has ended or was closed.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      if (!state_) co_return std::nullopt;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) co_return std::nullopt;
        if (!state_->items.empty()) {
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          co_return item;
        }
        if (state_->sender_gone) co_return std::nullopt;
      }
      co_await wait_for_change();
    }
  }

  // Stops receiving; a receive that is waiting resumes with nothing. Safe to
  // call from another coroutine or thread while the consumer waits.
  void close() {
    if (!state_) return;
    std::unique_ptr<detail::parked_handler> w;
    std::function<void()> gone;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) gone = std::move(state_->on_receiver_gone);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
      w = std::move(state_->pending);
    }
    if (w) w->wake();
    if (gone) gone();
  }

 private:
  // Suspends until the producer pushes, finishes or the receiver is closed.
  // The check and the parking happen under one lock, so no wake-up is lost.
  asio::awaitable<void> wait_for_change() {
    auto state = state_;
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [state](auto handler) {
          std::unique_lock lock(state->mutex);
          if (!state->items.empty() || state->sender_gone || state->receiver_gone) {
            lock.unlock();
            detail::resume_soon(std::move(handler));
            return;
          }
          state->pending = detail::park(std::move(handler));
        },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::queue_state<T>> state_;
};

template <class T>
std::pair<queue_sender<T>, queue_receiver<T>> make_async_queue() {
  auto s = std::make_shared<detail::queue_state<T>>();
  return {queue_sender<T>(s), queue_receiver<T>(s)};
}

}  // namespace cvn
