// A node on the real engine as the stock OpenAI client of npm sees it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cvn/gateway/request_log.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;

// The tiny model answers every chat with one sentence, repeated.
constexpr std::string_view tiny_sentence =
    "Hello from the tiny test model, chat works \u2713 and every reply repeats this sentence until its token limit.\n";

// A node on the tiny model and the client script beside it.
class OpenAiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path modules = CVN_OPENAI_NODE_MODULES;
    ASSERT_TRUE(fs::exists(modules / "openai")) << modules << " is missing: run scripts/setup.sh";
    node_config c = testkit::tiny_model_node_config(dir_ / "data", "tiny-profile");
    auto n = h_.start(c);
    ASSERT_TRUE(n) << display_text(n.error());
    node_ = std::move(*n);
    fs::copy_file(CVN_OPENAI_CLIENT_SCRIPT, dir_ / "client.mjs");
    fs::create_directory_symlink(modules, dir_ / "node_modules");
  }
  void TearDown() override {
    if (node_) h_.stop(std::move(*node_));
  }

  // Runs the script with `args` after the base address and the model, and
  // gives its one JSON line (the last line of its output), or a failure.
  nlohmann::json run_client(std::vector<std::string> args, std::chrono::seconds limit) {
    const std::string base = "http://127.0.0.1:" + std::to_string(node_->gateway_addr.port()) + "/v1";
    args.insert(args.begin(), {(dir_ / "client.mjs").string(), base, "tiny-profile"});
    {
      testkit::child_process node(CVN_NODE_PROGRAM, args, dir_ / "log");
      EXPECT_TRUE(testkit::wait_until([&] { return !node.running(); }, limit));
    }
    std::ifstream in(dir_ / "log");
    std::stringstream all;
    all << in.rdbuf();
    std::string last;
    for (std::string line; std::getline(all, line);)
      if (!line.empty()) last = line;
    auto seen = nlohmann::json::parse(last, nullptr, false);
    EXPECT_FALSE(seen.is_discarded()) << all.str();
    return seen;
  }

  testkit::temp_dir dir_;
  fakes::node_harness h_;
  std::optional<node> node_;
};

TEST_F(OpenAiClient, ChatsWithANodeOnTheRealEngine) {
  const auto seen = run_client({"engine"}, std::chrono::seconds(120));
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["models"], nlohmann::json::array({"tiny-profile"})) << seen;
  ASSERT_TRUE(seen["plain"].is_string()) << seen;
  EXPECT_FALSE(seen["plain"].get<std::string>().empty()) << seen;
  EXPECT_TRUE(seen["plain_finish"] == "length" || seen["plain_finish"] == "stop") << seen;
  EXPECT_GT(seen["plain_usage"]["completion_tokens"].get<int>(), 0) << seen;
  ASSERT_TRUE(seen["stream"].is_string()) << seen;
  EXPECT_FALSE(seen["stream"].get<std::string>().empty()) << seen;
  EXPECT_TRUE(seen["stream_finish"] == "length" || seen["stream_finish"] == "stop") << seen;
}

// Long answers at once, each without a token limit: each one has the room
// it may use, so each runs to its end, or waits its turn and ends when its
// deadline (120 s, the wait included) passes: before its first text, or
// part-way when its turn came late. Nothing else cuts one off: the
// gateway's log names the deadline as the cause of every failure.
void expect_each_finishes_or_waits_its_turn(const nlohmann::json& seen, std::size_t count) {
  ASSERT_TRUE(seen.is_object());
  ASSERT_EQ(seen["answers"].size(), count) << seen.dump().substr(0, 2000);
  const std::string sentence(tiny_sentence);
  int finished = 0;
  for (const auto& a : seen["answers"]) {
    const auto text = a["text"].get<std::string>();
    if (a["error"].is_null()) {
      ++finished;
      EXPECT_EQ(a["finish"], "length") << a["usage"];
      EXPECT_GT(a["usage"]["completion_tokens"].get<int>(), 1000) << a["usage"];
      EXPECT_EQ(text.substr(0, sentence.size() * 3), sentence + sentence + sentence);
    } else if (text.empty()) {
      EXPECT_EQ(a["error"]["code"], "deadline_exceeded") << a["error"];
    } else {
      EXPECT_EQ(a["error"]["code"], "interrupted") << a["error"];
      EXPECT_TRUE(sentence.starts_with(text.substr(0, sentence.size())));
    }
  }
  EXPECT_GE(finished, 1);
  for (const auto& line : gateway::request_log_lines()) {
    EXPECT_FALSE(line.starts_with("event=stream.ended_early ")) << line;
    if (line.starts_with("event=stream.error ")) {
      EXPECT_NE(line.find(" code=deadline_exceeded "), std::string::npos) << line;
    }
  }
}

TEST_F(OpenAiClient, ThreeLongAnswersAtOnceEachFinishOrWaitTheirTurn) {
  expect_each_finishes_or_waits_its_turn(run_client({"concurrent", "3"}, std::chrono::seconds(240)), 3);
}

TEST_F(OpenAiClient, EightLongAnswersAtOnceEachFinishOrWaitTheirTurn) {
  expect_each_finishes_or_waits_its_turn(run_client({"concurrent", "8"}, std::chrono::seconds(240)), 8);
}

}  // namespace
}  // namespace cvn::node
