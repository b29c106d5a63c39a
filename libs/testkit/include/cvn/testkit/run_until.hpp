#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cvn/types/asio.hpp"

namespace cvn::testkit {

// Runs `ioc` until `done()` holds or `deadline` passes; returns whether it
// holds. Tests wait with this instead of sleeping.
template <class Pred>
bool run_until(asio::io_context& ioc, Pred done,
               std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  ioc.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (ioc.run_one_for(std::chrono::milliseconds(10)) == 0 && ioc.stopped()) ioc.restart();
  }
  return true;
}

// Polls `done()` without an io_context (for work on other threads or
// processes), checking every `step`.
template <class Pred>
bool wait_until(Pred done, std::chrono::steady_clock::duration deadline = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Runs `a` on `ioc`, which other threads run, and waits for its value (or
// rethrows what escaped it); throws when `limit` passes first.
template <class T>
T wait_for(asio::io_context& ioc, asio::awaitable<T> a,
           std::chrono::steady_clock::duration limit = std::chrono::hours(1)) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ioc, std::move(a), [p](std::exception_ptr e, T v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v));
    }
  });
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Runs `a` to its end on an io_context of its own and returns its value (or
// rethrows what escaped it).
template <class T>
T run_to_end(asio::awaitable<T> a) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ioc.run();
  return std::move(*out);
}

}  // namespace cvn::testkit
