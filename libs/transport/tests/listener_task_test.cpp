/*
 * Tests the listener task, which pulls events from a listener_event_source and forwards them into
 * a bounded listener queue. A fake_source stands in for the socket: the test pushes events by
 * hand, the task's coroutine awaits them, and the fixture reads the queue's receiver with a
 * deadline. The tests cover ordering, dropping of expired addresses, errors that pass through
 * while closing ends the queue, back-pressure once the queue is full, and how a dropped receiver
 * or stop() ends the task. A last test runs the task over a real QUIC listener bound to a port the
 * system picks.
 */
#include "cvn/transport/listener_task.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cvn/testkit/run_coro.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using testkit::run_coro;

// Listener events fed by hand; counts how many the task has taken.
class fake_source final : public listener_event_source {
 public:
  // The timer starts at the far future, so an async_wait on it returns only when push cancels it.
  explicit fake_source(asio::io_context& ioc) : timer_(ioc, std::chrono::steady_clock::time_point::max()) {}

  void push(listener_event e) {
    events_.push_back(std::move(e));
    // Cancelling wakes a coroutine parked in next_listener_event; if nothing is waiting it has no
    // effect, and the event stays in the deque until the next call.
    timer_.cancel();
  }
  void push_address(std::string a) {
    listener_event e;
    e.what = listener_event::kind::new_listen_address;
    e.address = std::move(a);
    push(std::move(e));
  }
  void push_kind(listener_event::kind k, std::string text = {}) {
    listener_event e;
    e.what = k;
    e.error_text = std::move(text);
    push(std::move(e));
  }

  asio::awaitable<listener_event> next_listener_event() override {
    // This loops because a wait also ends on cancellation: the timer is re-armed to the far
    // future, the error code is swallowed, and the loop checks the deque again.
    while (events_.empty()) {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    // Counts the events handed to the task, so a test can see how far the task read before a full
    // queue blocked it.
    ++taken;
    co_return e;
  }
  // Closing is delivered as an ordinary closed event, so the task handles it on the same path as a
  // close reported by a socket.
  void close() override { push_kind(listener_event::kind::closed); }

  int taken = 0;

 private:
  asio::steady_timer timer_;
  std::deque<listener_event> events_;
};

class ListenerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_listener_queue(ioc_.get_executor());
    rx_.emplace(std::move(rx));
    auto src = std::make_unique<fake_source>(ioc_);
    source_ = src.get();
    // The done callback records that the task ended and rethrows any exception, so a failure
    // inside the task is not silently lost.
    handle_.emplace(spawn_listener_task(ioc_.get_executor(), std::move(src), std::move(tx), [this](std::exception_ptr e) {
      ended_ = true;
      if (e) std::rethrow_exception(e);
    }));
  }

  result<listener_item, queue_errc> receive(std::chrono::milliseconds wait = 1s) {
    return run_coro(ioc_, rx_->receive(deadline_after(wait)));
  }
  // Runs whatever is ready, then keeps the context running for 50 ms with a predicate that never
  // holds, so chains of handlers finish before the test reads counters or flags.
  void settle() { ioc_.poll(); ioc_.restart(); testkit::run_until(ioc_, [] { return false; }, 50ms); }

  asio::io_context ioc_;
  std::optional<listener_receiver> rx_;
  fake_source* source_ = nullptr;  // owned by the task
  std::optional<listener_task_handle> handle_;
  bool ended_ = false;
};

TEST_F(ListenerTaskTest, PassesAddressesAndIncomingInOrderAndDropsExpired) {
  // The expired address comes first and must not appear: only the two new addresses come out, in
  // push order, and after them the queue stays empty.
  source_->push_kind(listener_event::kind::expired_listen_address);
  source_->push_address("/ip4/192.0.2.1/udp/4000/quic-v1");
  source_->push_address("/ip4/198.51.100.1/udp/4000/quic-v1");
  auto a = receive(), b = receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<listen_address_item>(*a).address, "/ip4/192.0.2.1/udp/4000/quic-v1");
  EXPECT_EQ(std::get<listen_address_item>(*b).address, "/ip4/198.51.100.1/udp/4000/quic-v1");
  auto none = receive(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), queue_errc::timeout);
}

TEST_F(ListenerTaskTest, ErrorReachesTheReaderAndTheTaskGoesOn) {
  // An error that is not a close arrives as a failure item with closed false, and the address
  // pushed after it still comes through.
  source_->push_kind(listener_event::kind::error, "socket failed");
  source_->push_address("/ip4/192.0.2.1/udp/4000/quic-v1");
  auto e = receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<listener_failure_item>(*e).text, "socket failed");
  EXPECT_FALSE(std::get<listener_failure_item>(*e).closed);
  EXPECT_TRUE(std::holds_alternative<listen_address_item>(*receive()));
}

TEST_F(ListenerTaskTest, ClosingReachesTheReaderThenTheQueueCloses) {
  source_->push_kind(listener_event::kind::closed, "socket gone");
  auto e = receive();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::get<listener_failure_item>(*e).closed);
  auto after = receive();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), queue_errc::closed);
  EXPECT_TRUE(ended_);
}

TEST_F(ListenerTaskTest, FullQueueStopsTakingEvents) {
  // Twenty events are more than the queue and one pending send can hold, so the task stops at 17
  // and three stay in the source. One receive frees a slot and lets exactly one more through.
  for (int i = 0; i < 20; ++i) source_->push_address("/ip4/192.0.2.1/udp/" + std::to_string(4000 + i) + "/quic-v1");
  settle();
  // 16 in the queue and one held by the waiting send.
  EXPECT_EQ(source_->taken, 17);
  ASSERT_TRUE(receive());
  settle();
  EXPECT_EQ(source_->taken, 18);
}

TEST_F(ListenerTaskTest, DroppedReaderEndsAWaitingSendAtOnce) {
  // Seventeen events fill the queue and leave the task blocked in a send. Dropping the receiver
  // must end that send without any further event.
  for (int i = 0; i < 17; ++i) source_->push_address("/ip4/192.0.2.1/udp/4000/quic-v1");
  settle();
  EXPECT_FALSE(ended_);
  rx_.reset();
  settle();
  EXPECT_TRUE(ended_);
}

TEST_F(ListenerTaskTest, DroppedReaderIsNoticedAtTheNextEvent) {
  // With no event pending, the task is waiting on the source, not on the queue. It cannot notice
  // the missing reader until an event arrives and the send fails.
  rx_.reset();
  settle();
  EXPECT_FALSE(ended_);
  source_->push_address("/ip4/192.0.2.1/udp/4000/quic-v1");
  settle();
  EXPECT_TRUE(ended_);
}

TEST_F(ListenerTaskTest, StopMidFlightClosesAndEnds) {
  // stop() makes the task emit a closed failure item before it ends, so the reader always learns
  // why the queue closed.
  handle_->stop();
  auto e = receive();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::get<listener_failure_item>(*e).closed);
  EXPECT_TRUE(testkit::run_until(ioc_, [&] { return ended_; }, 1s));
}

TEST(ListenerTaskQuic, ReportsTheBoundAddressAndStops) {
  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  identity::ed25519_seed seed{};
  auto t = quic_transport::create(ioc.get_executor(), identity::key_pair::from_seed(seed));
  ASSERT_TRUE(t);
  // Port 0 lets the system choose a free UDP port. The port is read back from local_endpoint so
  // that every reported address can be checked against it.
  ASSERT_TRUE(t->listen(asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0)));
  const auto port = t->local_endpoint()->port();
  auto [tx, rx] = make_listener_queue(ioc.get_executor());
  bool ended = false;
  auto handle = spawn_listener_task(ioc.get_executor(), listener_source(std::move(*t)), std::move(tx),
                                    [&](std::exception_ptr) { ended = true; });
  // The bound wildcard first, then one address per interface that is up;
  // loopback is always among them.
  bool saw_loopback = false;
  std::vector<std::string> seen;
  for (;;) {
    // Addresses arrive in a burst; a 200 ms gap with nothing new ends the listing.
    auto item = run_coro(ioc, rx.receive(deadline_after(200ms)));
    if (!item) break;
    const auto& a = std::get<listen_address_item>(*item).address;
    EXPECT_TRUE(a.ends_with("/udp/" + std::to_string(port) + "/quic-v1")) << a;
    saw_loopback |= a == "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1";
    seen.push_back(a);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1");
  EXPECT_TRUE(saw_loopback);
  handle.stop();
  // After stop, the last item must be a closed failure, and the done callback must then fire.
  auto closed = run_coro(ioc, rx.receive(deadline_after(2s)));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::get<listener_failure_item>(*closed).closed);
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return ended; }, 2s));
}

}  // namespace
}  // namespace cvn::transport
