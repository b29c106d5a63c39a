#pragma once
// Runs one blocking call (file hashing, SQLite, curl transfers, /proc reads,
// engine-library calls) on the blocking pool and resumes the awaiting
// coroutine on its own executor. An exception thrown by the call is rethrown
// in the coroutine.
//
// Callers pass a named call object (std::move(call)), never a lambda written
// inside the co_await expression: GCC 12 destroys such a temporary closure
// twice. The call travels by value through a completion handler, never as a
// captured coroutine lambda, for the same reason.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "cvn/types/asio.hpp"

namespace cvn {

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(asio::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto home = co_await asio::this_coro::executor;
  auto initiate = [&pool, home](auto handler, Fn call) {
    asio::post(pool, [handler = std::move(handler), call = std::move(call), home]() mutable {
      std::exception_ptr failure;
      std::optional<R> value;
      try {
        value.emplace(call());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
    });
  };
  std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
  co_return std::move(*out);
}

}  // namespace cvn
