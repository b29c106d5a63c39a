#include "cvn/runtime/runtime_selection.hpp"

#include <gtest/gtest.h>

namespace cvn::runtime {
namespace {

TEST(SelectEngineRuntime, PrefersTheSupervisedEngineThenTheExternalOne) {
  supervised_engine started;
  started.base_url = "http://127.0.0.1:4000";
  started.token = "t";
  started.tag = "v0.4.0";
  started.canonical_build_hash = std::string(64, 'a');
  const external_engine outside{"http://127.0.0.1:8080/", ""};

  auto none = select_engine_runtime(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // With both given, the external address (even a broken one) is not used.
  auto mine = select_engine_runtime(started, external_engine{"not a url", "x"});
  ASSERT_TRUE(mine && *mine);
  EXPECT_EQ((*mine)->descriptor().version, "v0.4.0");
  EXPECT_EQ((*mine)->descriptor().build_hash, started.canonical_build_hash);

  auto theirs = select_engine_runtime(std::nullopt, outside);
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->descriptor().version, "adapter-http-v1");
  const auto settings = external_sidecar_settings(outside);
  EXPECT_EQ(settings.base_url, outside.url);
  EXPECT_FALSE(settings.vocabulary);
  EXPECT_EQ(settings.timeout, std::chrono::seconds(60));

  // User info that would hide another host is refused when the client is built.
  auto hidden = select_engine_runtime(std::nullopt, external_engine{"http://127.0.0.1:1@elsewhere/", "x"});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(display_text(hidden.error()), "http transport failure: client build failed: builder error: user info in URL");
}

}  // namespace
}  // namespace cvn::runtime
