#pragma once
// A single-value broadcast cell: one sender publishes values, any number of
// receivers read the latest one. Only the latest value is kept (a receiver
// that was away sees the newest, not each one in between). A receiver can
// wait for a value it has not been woken for yet, or watch with a callback;
// either way it learns when the sender is gone (the cell closes then).
//
// Threads: the sender may send from any thread; receivers may be used from
// any thread, and a waiting receiver resumes on its own executor. Watch
// callbacks run on the thread that sends or closes and must be short (they
// signal, they do not wait); no lock is held while they run, so a callback
// may drop its own watch. The executor of a waiting receiver must outlive its
// wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "cvn/types/asio.hpp"
#include "cvn/types/parked_handler.hpp"

namespace cvn {

namespace detail {

template <class T>
struct broadcast_state {
  explicit broadcast_state(T v) : value(std::move(v)) {}

  using callback = std::shared_ptr<std::function<void()>>;

  std::mutex mutex;  // guards everything below; never held while waking or calling back
  T value;
  std::uint64_t version = 0;  // how many values were sent
  bool closed = false;
  std::vector<std::unique_ptr<parked_handler>> waiters;  // receivers suspended in changed()
  std::uint64_t next_watch_id = 1;
  std::vector<std::pair<std::uint64_t, callback>> watchers;

  // Called with `lock` held after a change: releases it, then wakes every
  // waiting receiver and calls every watcher.
  void publish(std::unique_lock<std::mutex>& lock) {
    auto woken = std::exchange(waiters, {});
    std::vector<callback> calls;
    calls.reserve(watchers.size());
    for (const auto& w : watchers) calls.push_back(w.second);
    lock.unlock();
    for (auto& w : woken) w->wake();
    for (auto& c : calls) (*c)();
  }
};

}  // namespace detail

template <class T>
class broadcast_receiver;

// The sending end: holds the cell open. Move-only; destroying it closes the
// cell, which wakes every waiting receiver and calls every watcher once more.
template <class T>
class broadcast_sender {
 public:
  explicit broadcast_sender(T initial = T())
      : state_(std::make_shared<detail::broadcast_state<T>>(std::move(initial))) {}
  broadcast_sender(broadcast_sender&&) noexcept = default;
  broadcast_sender& operator=(broadcast_sender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  broadcast_sender(const broadcast_sender&) = delete;
  broadcast_sender& operator=(const broadcast_sender&) = delete;
  ~broadcast_sender() { close(); }

  // Replaces the value; a value equal to the old one is a change too.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->publish(lock);
  }

  // A receiver that counts the current value as seen.
  broadcast_receiver<T> subscribe() const { return broadcast_receiver<T>(state_); }

  // The latest value sent (or the initial one).
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    auto s = std::move(state_);
    std::unique_lock lock(s->mutex);
    s->closed = true;
    s->publish(lock);
  }

  std::shared_ptr<detail::broadcast_state<T>> state_;
};

// A receiving end. Copies are further receivers, each with its own record of
// what it has seen. One coroutine at a time may wait on one receiver object.
template <class T>
class broadcast_receiver {
 public:
  // Held while a callback is registered; destroying it unregisters. A call
  // that has already begun on another thread may still finish after that.
  class watch {
   public:
    watch() = default;
    ~watch() { reset(); }
    watch(watch&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    watch& operator=(watch&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

   private:
    friend class broadcast_receiver;
    void reset() noexcept {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      std::erase_if(state_->watchers, [&](const auto& w) { return w.first == id_; });
      state_.reset();
    }
    std::shared_ptr<detail::broadcast_state<T>> state_;
    std::uint64_t id_ = 0;
  };

  // The latest value.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Whether the sender is gone.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits until a value was sent that this receiver has not been woken for
  // (true; value() reads it), or until the sender is gone with no such value
  // left (false). Returns at once when either already holds. The check and
  // the suspension happen under one lock, so no send is missed.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
      }
      co_await wait_for_change(state_, seen_);
    }
  }

  // Calls `on_change` once for each later send and once when the cell
  // closes; when the cell is already closed, calls it at once.
  [[nodiscard]] watch on_change(std::function<void()> on_change) const {
    auto fn = std::make_shared<std::function<void()>>(std::move(on_change));
    watch w;
    bool closed_now = false;
    {
      std::lock_guard lock(state_->mutex);
      closed_now = state_->closed;
      w.state_ = state_;
      w.id_ = state_->next_watch_id++;
      state_->watchers.emplace_back(w.id_, fn);
    }
    if (closed_now) (*fn)();
    return w;
  }

 private:
  friend class broadcast_sender<T>;
  explicit broadcast_receiver(std::shared_ptr<detail::broadcast_state<T>> s)
      : state_(std::move(s)), seen_(state_->version) {}

  // Suspends until the next send or the close, unless one came since the
  // caller looked.
  static asio::awaitable<void> wait_for_change(std::shared_ptr<detail::broadcast_state<T>> state,
                                               std::uint64_t seen) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [state, seen](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->version != seen || state->closed) {
            lock.unlock();
            detail::resume_soon(std::move(handler));
            return;
          }
          state->waiters.push_back(detail::park(std::move(handler)));
        },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::broadcast_state<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace cvn
