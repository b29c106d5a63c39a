#include "cvn/runtime/shutdown_signal.hpp"

#include <gtest/gtest.h>

namespace cvn::runtime {
namespace {

TEST(ShutdownSignal, NotifiesEachSendAndTheClose) {
  std::optional<shutdown_receiver> rx;
  int calls = 0;
  shutdown_receiver::watch w;
  {
    shutdown_sender tx;
    rx.emplace(tx.subscribe());
    EXPECT_FALSE(rx->value());
    w = rx->on_change([&] { ++calls; });
    tx.send(false);  // a new value counts even when it is false
    EXPECT_EQ(calls, 1);
    tx.send(true);
    EXPECT_TRUE(rx->value());
    EXPECT_FALSE(rx->closed());
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(rx->closed());
  // Watching a closed cell reports at once.
  int late = 0;
  auto w2 = rx->on_change([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ShutdownSignal, ADroppedWatchIsNotCalled) {
  shutdown_sender tx;
  auto rx = tx.subscribe();
  int calls = 0;
  { auto w = rx.on_change([&] { ++calls; }); }
  tx.send(true);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace cvn::runtime
