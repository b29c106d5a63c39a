// A node on the real engine as the stock OpenAI client of npm sees it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;

TEST(OpenAiClient, ChatsWithANodeOnTheRealEngine) {
  const fs::path modules = CVN_OPENAI_NODE_MODULES;
  ASSERT_TRUE(fs::exists(modules / "openai")) << modules << " is missing: run scripts/setup.sh";

  testkit::temp_dir dir;
  fakes::node_harness h;
  node_config c = testkit::tiny_model_node_config(dir / "data", "tiny-profile");
  auto n = h.start(c);
  ASSERT_TRUE(n) << display_text(n.error());

  fs::copy_file(CVN_OPENAI_CLIENT_SCRIPT, dir / "client.mjs");
  fs::create_directory_symlink(modules, dir / "node_modules");
  const std::string base = "http://127.0.0.1:" + std::to_string(n->gateway_addr.port()) + "/v1";
  {
    testkit::child_process node(CVN_NODE_PROGRAM, {(dir / "client.mjs").string(), base, "tiny-profile", "engine"},
                                dir / "log");
    EXPECT_TRUE(testkit::wait_until([&] { return !node.running(); }, std::chrono::seconds(120)));
  }
  h.stop(std::move(*n));

  std::ifstream in(dir / "log");
  std::stringstream all;
  all << in.rdbuf();
  const std::string log = all.str();
  std::string last;
  for (std::string line; std::getline(all, line);)
    if (!line.empty()) last = line;
  auto seen = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << log;
  EXPECT_EQ(seen["models"], nlohmann::json::array({"tiny-profile"})) << log;
  ASSERT_TRUE(seen["plain"].is_string()) << log;
  EXPECT_FALSE(seen["plain"].get<std::string>().empty()) << log;
  EXPECT_TRUE(seen["plain_finish"] == "length" || seen["plain_finish"] == "stop") << log;
  EXPECT_GT(seen["plain_usage"]["completion_tokens"].get<int>(), 0) << log;
  ASSERT_TRUE(seen["stream"].is_string()) << log;
  EXPECT_FALSE(seen["stream"].get<std::string>().empty()) << log;
  EXPECT_TRUE(seen["stream_finish"] == "length" || seen["stream_finish"] == "stop") << log;
}

}  // namespace
}  // namespace cvn::node
