// The cross-check answered by a peer that serves the tiny model on the real
// engine: whatever the tiny model says, the reply is labelled with the
// peer's model and a verdict, and the answer is left as it was.

#include <gtest/gtest.h>

#include "cross_profile_fixture.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"

namespace cvn::desktop {
namespace {

TEST(CrossCheckWithEngine, PeerOnTheRealEngineLabelsTheReply) {
  test::cross_fixture x;
  node::fakes::node_harness h;
  testkit::temp_dir node_dir;
  node::node_config c = testkit::tiny_model_node_config(node_dir / "data", x.profiles[1]);
  auto n = h.start(c);
  ASSERT_TRUE(n) << node::display_text(n.error());
  auto& b = x.start_serving_peer(x.profiles[1], n->executor);
  x.list(1, b);

  nlohmann::json got = x.check(test::paris_reply, 0, std::nullopt);
  const nlohmann::json& check = got["cross_check"];
  ASSERT_EQ(check["engaged"], true) << got.dump();
  EXPECT_EQ(check["origin"], "remote");
  EXPECT_EQ(check["by"], "Model Two");
  EXPECT_EQ(check["peer"], b.identity.peer_id().substr(0, 12));
  const std::string verdict = check["verdict"];
  EXPECT_TRUE(verdict == "confirmed" || verdict == "disagree" || verdict == "inconclusive") << verdict;
  EXPECT_EQ(got["mode"], "local single \u00b7 cross-checked by Model Two (" + verdict + ")");
  EXPECT_EQ(got["content"], "Paris.");
  h.stop(std::move(*n));
}

}  // namespace
}  // namespace cvn::desktop
