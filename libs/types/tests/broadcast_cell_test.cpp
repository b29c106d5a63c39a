#include "cvn/types/broadcast_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "cvn/testkit/run_until.hpp"

namespace cvn {
namespace {

void spawn(asio::io_context& ioc, asio::awaitable<void> a) {
  asio::co_spawn(ioc, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Waits once and records what changed() said and the value it then read.
struct one_wait {
  std::optional<bool> changed;
  int value = -1;
};

asio::awaitable<void> wait_once(broadcast_receiver<int> rx, one_wait& out) {
  const bool changed = co_await rx.changed();
  out.value = rx.value();
  out.changed = changed;
}

TEST(BroadcastCell, AWaitingReaderWakesOnceWithTheLatestValue) {
  asio::io_context ioc;
  broadcast_sender<int> tx(0);
  auto rx = tx.subscribe();
  one_wait first;
  spawn(ioc, wait_once(rx, first));
  ioc.poll();
  EXPECT_FALSE(first.changed);  // nothing sent yet

  // Three sends before the reader runs: it sees only the last.
  tx.send(1);
  tx.send(2);
  tx.send(3);
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(first.changed);
  EXPECT_TRUE(*first.changed);
  EXPECT_EQ(first.value, 3);

  // A receiver made after the sends counts the current value as seen.
  one_wait later;
  spawn(ioc, wait_once(tx.subscribe(), later));
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(later.changed);
  tx.send(4);  // an equal value would count as well
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(later.changed, std::optional<bool>(true));
  EXPECT_EQ(later.value, 4);
}

// A send that lands after the reader last looked and before it waits is not
// lost: the wait returns at once.
TEST(BroadcastCell, ASendBeforeTheWaitIsNotLost) {
  asio::io_context ioc;
  broadcast_sender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.value(), 0);
  tx.send(5);
  one_wait w;
  spawn(ioc, wait_once(rx, w));
  ioc.poll();
  EXPECT_EQ(w.changed, std::optional<bool>(true));
  EXPECT_EQ(w.value, 5);
}

// Two waits in a row on one receiver.
asio::awaitable<void> wait_twice(broadcast_receiver<int>& rx, one_wait& first, one_wait& second) {
  first.changed = co_await rx.changed();
  first.value = rx.value();
  second.changed = co_await rx.changed();
  second.value = rx.value();
}

TEST(BroadcastCell, ReadersLearnThatTheSenderIsGone) {
  asio::io_context ioc;
  std::optional<broadcast_sender<int>> tx(std::in_place, 0);
  auto waiting = tx->subscribe();
  auto unseen = tx->subscribe();
  one_wait w, gone;
  spawn(ioc, wait_twice(waiting, w, gone));
  ioc.poll();
  tx->send(7);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(w.changed, std::optional<bool>(true));
  EXPECT_FALSE(gone.changed);  // waits again

  tx.reset();
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(gone.changed, std::optional<bool>(false));  // woken by the close
  EXPECT_EQ(gone.value, 7);                             // the last value stays readable
  EXPECT_TRUE(waiting.closed());

  // A receiver that had not seen the last value gets it first, then the end.
  one_wait a, b;
  spawn(ioc, wait_twice(unseen, a, b));
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(a.changed, std::optional<bool>(true));
  EXPECT_EQ(b.changed, std::optional<bool>(false));
}

TEST(BroadcastCell, EveryReaderWakesAndKeepsItsOwnRecord) {
  asio::io_context ioc;
  broadcast_sender<int> tx(0);
  auto rx = tx.subscribe();
  std::vector<one_wait> waits(3);
  for (auto& w : waits) spawn(ioc, wait_once(rx, w));  // copies of one receiver
  ioc.poll();
  tx.send(9);
  ioc.restart();
  ioc.poll();
  for (const auto& w : waits) {
    EXPECT_EQ(w.changed, std::optional<bool>(true));
    EXPECT_EQ(w.value, 9);
  }
  // The original was never woken: the send is still new to it.
  one_wait original;
  spawn(ioc, wait_once(rx, original));
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(original.changed, std::optional<bool>(true));
}

TEST(BroadcastCell, WatchersAreCalledForEachSendAndTheCloseUntilDropped) {
  std::optional<broadcast_sender<int>> tx(std::in_place, 0);
  auto rx = tx->subscribe();
  int kept = 0, dropped = 0;
  auto keep = rx.on_change([&] { ++kept; });
  {
    auto gone = rx.on_change([&] { ++dropped; });
    tx->send(1);
  }
  tx->send(2);
  tx.reset();
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(dropped, 1);
  int late = 0;
  auto after = rx.on_change([&] { ++late; });
  EXPECT_EQ(late, 1);  // the cell is closed: called at once
}

// A sender on another thread sends a rising count, then goes. Readers on two
// strands of a three-thread io_context resume on their own strand, never see
// the count fall and end with its last value.
TEST(BroadcastCell, ReadersOnOtherThreadsFollowASenderToItsEnd) {
  constexpr int last = 20000;
  asio::io_context ioc;
  std::optional<broadcast_sender<int>> tx(std::in_place, 0);
  std::atomic<int> finished{0};
  std::atomic<bool> fault{false};
  std::vector<int> final_values(2, -1);
  for (int r = 0; r < 2; ++r) {
    auto strand = asio::make_strand(ioc);
    asio::co_spawn(
        strand,
        [](broadcast_receiver<int> rx, asio::strand<asio::io_context::executor_type> own,
           int& final_value, std::atomic<bool>& failed) -> asio::awaitable<void> {
          int seen = rx.value();
          while (co_await rx.changed()) {
            if (!own.running_in_this_thread()) failed = true;
            const int v = rx.value();
            if (v < seen) failed = true;
            seen = v;
          }
          final_value = rx.value();
        }(tx->subscribe(), strand, final_values[r], fault),
        [&](std::exception_ptr e) {
          if (e) fault = true;
          ++finished;
        });
  }
  std::vector<std::thread> threads;
  auto work = asio::make_work_guard(ioc);
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  std::thread sender([&] {
    for (int i = 1; i <= last; ++i) tx->send(i);
    tx.reset();
  });
  sender.join();
  const bool ended = testkit::wait_until([&] { return finished.load() == 2; });
  if (!ended) ioc.stop();
  work.reset();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(fault.load());
  EXPECT_EQ(final_values, (std::vector<int>{last, last}));
}

}  // namespace
}  // namespace cvn
