// Lease earning timed on a node's real gateway over the tiny model.

#include <gtest/gtest.h>

#include "cvn/testkit/engine_files.hpp"
#include "lease_fixture.hpp"
#include "node_harness.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// The tiny model's greedy answer to the challenge prompt is output its own
// engine refuses mid-stream, so the gateway answers with its error object:
// the call must read that object's code as the reason, open no challenge
// at the hub and leave the cache alone. (The earning path itself runs
// against a scripted gateway in lease_test.)
TEST(LeaseWithEngine, ReadsTheRealGatewaysRefusal) {
  test::lease_fixture l;
  node::fakes::node_harness h;
  testkit::temp_dir node_dir;
  node::node_config c;
  c.data_dir = node_dir / "data";
  c.profile_id = l.profile;
  c.engine_binary = testkit::engine_server_path();
  c.engine_model = testkit::tiny_model_path();
  c.threads = 2;
  auto n = h.start(c);
  ASSERT_TRUE(n) << node::display_text(n.error());
  const std::string gateway = "127.0.0.1:" + std::to_string(n->gateway_addr.port());

  auto token = l.earn(test::lease_fixture::now_ms(), gateway);
  const auto failed = l.events("lease.earn");
  if (token) {
    // An engine that can answer the prompt earns the lease.
    EXPECT_EQ(*token, l.members.lease_tokens().back());
    EXPECT_TRUE(failed.empty());
  } else {
    ASSERT_EQ(failed.size(), 1u) << json(l.f.events()).dump();
    EXPECT_EQ(failed[0]["reason"], "challenge_engine");
    EXPECT_EQ(failed[0]["detail"], "local gateway error: engine_api_error");
    EXPECT_TRUE(l.requests_to("/api/v1/peers/challenge/start").empty());
    EXPECT_FALSE(l.f.lock()->lease_cache);
  }
  h.stop(std::move(*n));
}

}  // namespace
}  // namespace cvn::desktop
