// Lease earning timed on a node's real gateway over the tiny model.

#include <gtest/gtest.h>

#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "lease_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// The capacity challenge timed on the node's real gateway over the tiny
// model, at the stand-in hub's membership routes: the model answers the
// challenge prompt, so the lease is earned, the hub saw the challenge opened
// and completed, and no failure is recorded.
TEST(LeaseWithEngine, EarnsTheLeaseThroughTheRealGateway) {
  test::lease_fixture l;
  node::fakes::node_harness h;
  testkit::temp_dir node_dir;
  node::node_config c = testkit::tiny_model_node_config(node_dir / "data", l.profile);
  auto n = h.start(c);
  ASSERT_TRUE(n) << node::display_text(n.error());
  const std::string gateway = "127.0.0.1:" + std::to_string(n->gateway_addr.port());

  auto token = l.earn(test::lease_fixture::now_ms(), gateway);
  ASSERT_TRUE(token) << json(l.f.events()).dump();
  EXPECT_EQ(*token, l.members.lease_tokens().back());
  EXPECT_TRUE(l.events("lease.earn").empty()) << json(l.f.events()).dump();
  EXPECT_EQ(l.requests_to("/api/v1/peers/challenge/start").size(), 1u);
  EXPECT_EQ(l.requests_to("/api/v1/peers/challenge/complete").size(), 1u);
  h.stop(std::move(*n));
}

}  // namespace
}  // namespace cvn::desktop
