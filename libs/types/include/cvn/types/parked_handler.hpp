#pragma once
// The one way the async primitives of this folder (async_queue, async_mutex,
// broadcast_cell) suspend a coroutine and wake it: the coroutine's completion
// handler is parked in the primitive's state, and a waker on any thread posts
// its resumption to the handler's own executor. Resumption is never inline,
// so a waker may call it right after releasing its lock, and a coroutine
// that waits in a loop cannot grow the stack.

#include <memory>
#include <utility>

#include "cvn/types/asio.hpp"

namespace cvn::detail {

// Posts `handler`'s call to the executor associated with it.
template <class Handler>
void resume_soon(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
}

// A suspended coroutine's handler, type-erased so that a primitive can keep
// waiters of any executor in one list. wake() is called at most once.
// Destroying a parked handler that was never woken destroys the suspended
// coroutine (as when its executor stops).
class parked_handler {
 public:
  virtual ~parked_handler() = default;
  virtual void wake() = 0;
};

template <class Handler>
std::unique_ptr<parked_handler> park(Handler handler) {
  struct holder final : parked_handler {
    explicit holder(Handler h) : handler(std::move(h)) {}
    void wake() override { resume_soon(std::move(handler)); }
    Handler handler;
  };
  return std::make_unique<holder>(std::move(handler));
}

}  // namespace cvn::detail
