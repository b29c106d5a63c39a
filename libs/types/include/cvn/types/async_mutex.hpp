#pragma once
// A mutex for coroutines: lock() suspends the awaiting coroutine instead of
// its thread, so a command may hold it across engine starts and network calls
// while other coroutines of the same executor go on running. Waiters are
// served first come, first served; unlocking hands ownership straight to the
// oldest waiter and posts its resumption to that waiter's own executor.
//
// Any thread may lock and unlock. The mutex must outlive every guard and every
// waiting coroutine; a waiter whose coroutine is destroyed while suspended
// (its executor stopped) is dropped with the mutex.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "cvn/types/asio.hpp"
#include "cvn/types/parked_handler.hpp"

namespace cvn {

class async_mutex {
 public:
  // Owns the lock until destroyed or released; movable, not copyable.
  class guard {
   public:
    guard() = default;
    guard(guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    guard& operator=(guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard() { release(); }

    bool owns_lock() const noexcept { return owner_ != nullptr; }
    void release() noexcept {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    friend class async_mutex;
    explicit guard(async_mutex* m) noexcept : owner_(m) {}
    async_mutex* owner_ = nullptr;
  };

  async_mutex() = default;
  async_mutex(const async_mutex&) = delete;
  async_mutex& operator=(const async_mutex&) = delete;

  // Waits for the lock; the coroutine resumes on its own executor holding it.
  asio::awaitable<guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mutex_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            detail::resume_soon(std::move(handler));
            return;
          }
          waiters_.push_back(detail::park(std::move(handler)));
        },
        asio::use_awaitable);
    co_return guard(this);
  }

  // Takes the lock when it is free at once; an empty guard otherwise.
  guard try_lock() noexcept {
    std::lock_guard l(mutex_);
    if (locked_) return guard();
    locked_ = true;
    return guard(this);
  }

  // Whether some coroutine holds the lock now (a snapshot, for tests and
  // diagnostics only).
  bool is_locked() const noexcept {
    std::lock_guard l(mutex_);
    return locked_;
  }

  // How many coroutines wait for the lock now (a snapshot, for tests and
  // diagnostics only).
  std::size_t waiting() const noexcept {
    std::lock_guard l(mutex_);
    return waiters_.size();
  }

 private:
  void unlock() noexcept {
    std::unique_ptr<detail::parked_handler> next;
    {
      std::lock_guard l(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Ownership passes to the oldest waiter: locked_ stays true, so no
      // try_lock can slip in between.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->wake();
  }

  mutable std::mutex mutex_;  // guards locked_ and waiters_; never held while waking
  bool locked_ = false;
  std::deque<std::unique_ptr<detail::parked_handler>> waiters_;
};

}  // namespace cvn
