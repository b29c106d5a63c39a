#pragma once
// The program's shared task runtime: one io_context run by one thread per
// logical processor for sockets, timers and coroutines (every command and
// background task), and one bounded pool for blocking work (files, SQLite,
// HTTP transfers, hashing). Created at start, before the window; stopped
// when the window has closed.

#include <cstddef>
#include <thread>
#include <vector>

#include "cvn/types/asio.hpp"

namespace cvn::desktop {

// Blocking work is bounded by this many threads; more waits its turn.
inline constexpr std::size_t blocking_pool_threads = 16;

// The malloc arenas the whole process shares (M_ARENA_MAX), set when the
// runtime is made. glibc gives a thread that finds every arena busy one of
// its own, up to eight per processor, and an arena keeps each page on which
// a few live chunks remain however much around them is free: hosting
// allocates and frees on every executor and pool thread, so a program
// switched on and off would keep pages of every run in each of some thirty
// arenas. The threads' own caches serve the common small allocations without
// taking an arena's lock.
inline constexpr int malloc_arenas = 2;

class desktop_runtime {
 public:
  // `threads` 0: one per logical processor (at least one).
  explicit desktop_runtime(std::size_t threads = 0);
  ~desktop_runtime();
  desktop_runtime(const desktop_runtime&) = delete;
  desktop_runtime& operator=(const desktop_runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() noexcept { return blocking_; }

  // Stops the executor threads and joins them; idempotent. Work still queued
  // is dropped; blocking calls in flight are not waited for here.
  void stop_executor();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{blocking_pool_threads};
  std::vector<std::thread> threads_;
};

}  // namespace cvn::desktop
