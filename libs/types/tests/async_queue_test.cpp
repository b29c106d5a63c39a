#include "cvn/types/async_queue.hpp"

#include <gtest/gtest.h>

namespace cvn {
namespace {

// The producer's notice that nobody reads any more: once, when the
// receiver goes; at once when it is gone already; never once the producer
// has finished or withdrawn it.
TEST(AsyncQueue, TellsTheProducerOnceWhenTheReceiverGoes) {
  enum class end { receiver_closed, receiver_dropped, gone_before, sender_finished, withdrawn };
  for (const auto how : {end::receiver_closed, end::receiver_dropped, end::gone_before, end::sender_finished,
                         end::withdrawn}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [tx, rx] = make_async_queue<int>();
    std::optional<queue_receiver<int>> receiver(std::move(rx));
    int told = 0;
    if (how == end::gone_before) receiver->close();
    tx.on_receiver_gone([&told] { ++told; });
    if (how == end::sender_finished) tx.finish();
    if (how == end::withdrawn) tx.on_receiver_gone({});
    if (how == end::receiver_closed) {
      receiver->close();
      receiver->close();
    }
    receiver.reset();
    const bool expected = how == end::receiver_closed || how == end::receiver_dropped || how == end::gone_before;
    EXPECT_EQ(told, expected ? 1 : 0);
    EXPECT_FALSE(tx.push(1));
  }
}

}  // namespace
}  // namespace cvn
