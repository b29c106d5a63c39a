#pragma once
// A wake-up for coroutines that wait on one strand for a condition of that
// strand's state: each waiter arms its own timer with its deadline, and
// notify_all cancels every armed timer. Waiters re-check their condition
// after waking. Used only on its owner's strand, so checking the condition
// and arming the timer cannot interleave with a notify. (Wakers on other
// threads use the primitives built on parked_handler.hpp instead.)

#include <algorithm>
#include <chrono>
#include <vector>

#include "cvn/types/asio.hpp"

namespace cvn {

class async_signal {
 public:
  // Returns at a notify or at `until`, whichever comes first.
  template <class Executor>
  asio::awaitable<void> wait(Executor ex, std::chrono::steady_clock::time_point until) {
    asio::steady_timer timer(ex, until);
    waiters_.push_back(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &timer));
  }

  void notify_all() noexcept {
    for (auto* t : waiters_) t->cancel();
  }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace cvn
