#pragma once
// Runs one coroutine to completion on a test's io_context.

#include <exception>
#include <optional>

#include "cvn/testkit/run_until.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::testkit {

// co_spawn's handler form needs a default-constructible result; this stores
// the result from inside the coroutine instead.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

template <class T>
T run_coro(asio::io_context& ioc, asio::awaitable<T> a,
           std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr ep;
  bool done = false;
  asio::co_spawn(ioc, store_result(std::move(a), &out), [&](std::exception_ptr e) {
    ep = e;
    done = true;
  });
  if (!run_until(ioc, [&] { return done; }, limit)) throw std::runtime_error("coroutine did not finish");
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}

inline void run_coro(asio::io_context& ioc, asio::awaitable<void> a,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::exception_ptr ep;
  bool done = false;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) {
    ep = e;
    done = true;
  });
  if (!run_until(ioc, [&] { return done; }, limit)) throw std::runtime_error("coroutine did not finish");
  if (ep) std::rethrow_exception(ep);
}

// Declared right after a test's io_context: once everything declared after
// it is gone, runs the context a little so that the releases those objects
// posted (connections closing, sockets closing) take place before the
// context itself goes.
struct drain_on_exit {
  asio::io_context& ioc;
  ~drain_on_exit() {
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
  }
};

}  // namespace cvn::testkit
