#pragma once
// A wake-up for coroutines that wait on a strand for a condition: each waiter
// arms its own timer with its deadline, and notify_all cancels every armed
// timer. Waiters re-check their condition after waking. Used only on its
// owner's strand, so checking the condition and arming the timer cannot
// interleave with a notify.

#include <algorithm>
#include <vector>

#include "cvn/transport/peer_stream.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::transport::detail {

class async_signal {
 public:
  template <class Executor>
  asio::awaitable<void> wait(Executor ex, steady_deadline until) {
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

}  // namespace cvn::transport::detail
