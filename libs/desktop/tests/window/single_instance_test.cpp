/*
 * Tests claiming the single instance in a data directory: the first claim holds the instance,
 * later claims hand over and make the holder's focus callback run, the claim is free again once
 * its holder is destroyed, and each error kind gives its own text.
 */
#include "cvn/desktop/window/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop::window {
namespace {

TEST(SingleInstance, LaterLaunchHandsOverAndTheFirstIsAskedToFocus) {
  testkit::temp_dir dir;
  std::atomic<int> focus_requests{0};
  auto first = claim_instance(dir.path(), [&] { ++focus_requests; });
  ASSERT_TRUE(first) << display_text(first.error());
  // The first claim gets the holder object; later claims get handed_over instead.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance>>(*first));

  for (int launch = 1; launch <= 2; ++launch) {
    // A later claim's own callback must never run.
    auto later = claim_instance(dir.path(), [] { ADD_FAILURE() << "a later launch serves nothing"; });
    ASSERT_TRUE(later) << display_text(later.error());
    EXPECT_TRUE(std::holds_alternative<handed_over>(*later));
    EXPECT_EQ(focus_requests, launch);  // answered only after the request ran
  }
}

TEST(SingleInstance, LockIsFreeAgainOnceTheHolderEnds) {
  testkit::temp_dir dir;
  {
    // first is destroyed at the end of this scope, which releases the claim.
    auto first = claim_instance(dir.path(), [] {});
    ASSERT_TRUE(first);
  }
  // The socket file of the ended holder is still there; the next launch is
  // the first again.
  auto next = claim_instance(dir.path(), [] {});
  ASSERT_TRUE(next) << display_text(next.error());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<single_instance>>(*next));
}

// What the program prints before it ends: strerror's text after the
// failed step.
TEST(SingleInstance, FailuresGiveTheirText) {
  const std::error_code denied(EACCES, std::generic_category());
  // Each error holds its kind, a first and a second path, and a system error code; EACCES gives
  // "Permission denied".
  const std::vector<std::pair<instance_error, std::string>> cases = {
      {{instance_errc::socket_path_too_long, "/d/instance.sock", {}, {}},
       "the data directory's path is too long for the instance socket: /d/instance.sock"},
      {{instance_errc::open_lock, "/d/instance.lock", {}, denied},
       "cannot open /d/instance.lock: Permission denied"},
      {{instance_errc::make_socket, {}, {}, denied},
       "cannot make the instance socket: Permission denied"},
      {{instance_errc::listen, "/d/instance.sock", {}, denied},
       "cannot listen on /d/instance.sock: Permission denied"},
      {{instance_errc::make_event, {}, {}, denied},
       "cannot make an event descriptor: Permission denied"},
      {{instance_errc::lock, "/d/instance.lock", {}, denied},
       "cannot lock /d/instance.lock: Permission denied"},
      {{instance_errc::no_answer, "/d/instance.lock", "/d/instance.sock", {}},
       "another Corvandel holds /d/instance.lock but does not answer on /d/instance.sock"},
  };
  for (const auto& [error, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(display_text(error), want);
  }
}

}  // namespace
}  // namespace cvn::desktop::window
