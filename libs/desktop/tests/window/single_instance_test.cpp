#include "cvn/desktop/window/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop::window {
namespace {

TEST(SingleInstance, LaterLaunchHandsOverAndTheFirstIsAskedToFocus) {
  testkit::temp_dir dir;
  std::atomic<int> focus_requests{0};
  auto first = claim_instance(dir.path(), [&] { ++focus_requests; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance>>(*first));

  for (int launch = 1; launch <= 2; ++launch) {
    auto later = claim_instance(dir.path(), [] { ADD_FAILURE() << "a later launch serves nothing"; });
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(std::holds_alternative<handed_over>(*later));
    EXPECT_EQ(focus_requests, launch);  // answered only after the request ran
  }
}

TEST(SingleInstance, LockIsFreeAgainOnceTheHolderEnds) {
  testkit::temp_dir dir;
  {
    auto first = claim_instance(dir.path(), [] {});
    ASSERT_TRUE(first);
  }
  // The socket file of the ended holder is still there; the next launch is
  // the first again.
  auto next = claim_instance(dir.path(), [] {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<single_instance>>(*next));
}

}  // namespace
}  // namespace cvn::desktop::window
