/*
 * Checks that cvn::result holds either a value or an error, that value_or falls back only on
 * error, and that result<void, E> defaults to success.
 */
#include "cvn/types/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class errc { bad = 1 };

cvn::result<int, errc> parse(bool ok) {
  if (!ok) return cvn::unexpected(errc::bad);
  return 7;
}

TEST(Result, CarriesValueOrError) {
  auto ok = parse(true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), errc::bad);
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid) {
  cvn::result<std::unique_ptr<std::string>, errc> r = std::make_unique<std::string>("x");
  ASSERT_TRUE(r);
  // std::move(r) picks the rvalue value(), which lets the unique_ptr move out; it cannot be
  // copied.
  auto owned = std::move(r).value();
  EXPECT_EQ(*owned, "x");

  cvn::result<void, std::string> done;
  EXPECT_TRUE(done);
  cvn::result<void, std::string> failed = cvn::unexpected(std::string("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
