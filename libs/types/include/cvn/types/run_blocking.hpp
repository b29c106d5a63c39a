#pragma once
// Runs blocking work (file hashing, SQLite, curl transfers, /proc reads) on
// the blocking pool while the calling coroutine waits without holding an
// executor thread; it resumes on its own executor.

#include <type_traits>
#include <utility>

#include "cvn/types/asio.hpp"

namespace cvn {

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(asio::thread_pool& pool, Fn fn) {
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<std::invoke_result_t<Fn&>> {
        co_return fn();
      },
      asio::use_awaitable);
}

}  // namespace cvn
