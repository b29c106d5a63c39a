#pragma once
// A fake executor for the gateway's tests: each call takes the next scripted
// attempt and records the request it was given.

#include <deque>
#include <mutex>
#include <vector>

#include "cvn/gateway/executor.hpp"

namespace cvn::gateway {

// One executor call as the test scripts it: an immediate error, or these
// events followed by the end of the stream (unless held open).
struct attempt {
  std::optional<executor_error> error;
  std::vector<executor_event> events;
  bool hold_open = false;
};

class scripted_executor final : public executor {
 public:
  explicit scripted_executor(std::vector<attempt> script) : script_(script.begin(), script.end()) {}

  asio::awaitable<result<event_stream, executor_error>> execute(execution_request request) override {
    attempt a;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(request));
      if (script_.empty()) co_return unexpected(executor_error::fatal("script_exhausted"));
      a = std::move(script_.front());
      script_.pop_front();
    }
    if (a.error) co_return unexpected(*a.error);
    auto [tx, rx] = make_event_channel();
    for (auto& ev : a.events) tx.push(std::move(ev));
    if (a.hold_open) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(tx));
    }
    co_return std::move(rx);
  }

  std::vector<execution_request> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Adds an event to the newest held stream.
  void push_held(executor_event ev) {
    std::lock_guard lock(mutex_);
    if (!held_.empty()) held_.back().push(std::move(ev));
  }
  // Ends every held stream (without a finish).
  void release_held() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  bool held_receiver_alive() {
    std::lock_guard lock(mutex_);
    return !held_.empty() && held_.back().receiver_alive();
  }

 private:
  std::mutex mutex_;
  std::deque<attempt> script_;
  std::vector<execution_request> calls_;
  std::vector<event_sender> held_;
};

}  // namespace cvn::gateway
