#include "cvn/types/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "cvn/testkit/run_until.hpp"

namespace cvn {
namespace {

using namespace std::chrono_literals;

// close() is how a receiver's owner cancels a receive that waits without a
// deadline: the receive ends with `closed`, queued items are dropped and
// senders fail from then on.
TEST(BoundedQueue, CloseEndsAWaitingReceiveAndFailsLaterSends) {
  asio::io_context ioc;
  auto [tx, rx] = make_bounded_queue<int>(ioc.get_executor(), 1);
  std::optional<result<int, queue_errc>> got;
  asio::co_spawn(
      ioc,
      [](bounded_queue_receiver<int>& r,
         std::optional<result<int, queue_errc>>& out) -> asio::awaitable<void> {
        out = co_await r.receive(std::chrono::steady_clock::time_point::max());
      }(rx, got),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  EXPECT_FALSE(testkit::run_until(ioc, [&] { return got.has_value(); }, 50ms));

  rx.close();
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), queue_errc::closed);

  std::optional<bool> sent;
  asio::co_spawn(ioc, tx.send(1), [&](std::exception_ptr, bool ok) { sent = ok; });
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(tx.receiver_gone());
}

}  // namespace
}  // namespace cvn
