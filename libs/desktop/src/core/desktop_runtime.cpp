#include "cvn/desktop/core/desktop_runtime.hpp"

#include <malloc.h>

#include <algorithm>

namespace cvn::desktop {

desktop_runtime::desktop_runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  // Before the executor's threads first allocate; the pool's have had no
  // work yet.
  ::mallopt(M_ARENA_MAX, malloc_arenas);
  if (threads == 0) threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

desktop_runtime::~desktop_runtime() {
  stop_executor();
  blocking_.join();
}

void desktop_runtime::stop_executor() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace cvn::desktop
