/*
 * Tests async_mutex under asio coroutines: the order in which contending waiters get the lock on
 * one thread, the ownership rules of try_lock guards, and exclusion of a read-suspend-write
 * counter across four threads. Each spawned coroutine's completion handler rethrows any exception,
 * so a failure inside a coroutine escapes from ioc.run() and fails the test.
 */
#include "cvn/types/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cvn {
namespace {

asio::awaitable<void> hold_and_append(async_mutex& m, asio::io_context& ioc, std::vector<int>& order,
                                      int id) {
  // The guard g keeps the lock until the coroutine returns, so both pushes and the timer wait
  // between them happen under the lock.
  auto g = co_await m.lock();
  order.push_back(id);
  // Yield while holding the lock so the other coroutines really queue up.
  asio::steady_timer t(ioc, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  order.push_back(id);
}

// Each coroutine pushes its id twice around a 1 ms wait. The holder keeps the lock across that
// wait, so the others must queue. In arrival order the result reads 0,0,1,1,...; any overlap would
// show as, for example, 0,1,0,1.
TEST(AsyncMutex, WaitersRunOneAtATimeInArrivalOrder) {
  asio::io_context ioc;
  async_mutex m;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(ioc, hold_and_append(m, ioc, order, i), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  // Once every guard is destroyed, the mutex must end unlocked.
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndReleaseHandsOver) {
  async_mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.owns_lock());
  EXPECT_FALSE(m.try_lock().owns_lock());
  // Moving a guard transfers ownership: the moved-from guard owns nothing, so destroying it must
  // not unlock.
  auto moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  // Here release() leaves the mutex unlocked, so a new try_lock succeeds.
  moved.release();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().owns_lock());
}

// Increments under the lock with a suspension between read and write, so an
// unguarded interleaving would lose increments.
asio::awaitable<void> count_up(async_mutex& m, long& counter, std::atomic<int>& done, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto g = co_await m.lock();
    long seen = counter;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    counter = seen + 1;
  }
  ++done;
}

TEST(AsyncMutex, GuardsACounterAcrossThreads) {
  asio::io_context ioc;
  async_mutex m;
  long counter = 0;  // plain on purpose: only the mutex orders the writes
  std::atomic<int> done{0};
  constexpr int coroutines = 64;
  constexpr int rounds = 200;
  for (int i = 0; i < coroutines; ++i) {
    // Each coroutine gets its own strand, so coroutines run in parallel on the four threads and
    // only the mutex keeps them apart.
    asio::co_spawn(asio::make_strand(ioc), count_up(m, counter, done, rounds), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), coroutines);
  // 64 coroutines times 200 rounds gives 12800. A lost update would leave the counter below that.
  EXPECT_EQ(counter, long{coroutines} * rounds);
}

}  // namespace
}  // namespace cvn
