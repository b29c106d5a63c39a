// A chat turn and the setup assistant through the page's own commands, on a
// node process of the headless driver hosting the tiny model against the
// stand-in hub: the chat answers with the model's text; the model-backed
// assistant reaches the model, whose answer cannot be a reply object that
// echoes the conversation, so the turn ends in the schema gap; switched off,
// the assistant answers the question from the built-in help.

#include <fstream>

#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

constexpr std::string_view tiny_model_sentence = "Hello from the tiny test model";
constexpr std::string_view chip =
    "Hosted-model assistant \u2014 your machine's model answers; this app's rules decide.";

TEST(NodeDriverAssistant, TheTinyModelChatsAndTheAssistantAnswersAQuestion) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  auto& n = h.start_node("a");
  // The user's assistant settings: a few completion tokens, as the tiny
  // model repeats itself up to any limit.
  std::filesystem::create_directories(n.data_dir());
  std::ofstream(n.data_dir() / "advisory.json") << R"({"assistant.max_completion_tokens":8})";
  host(n);
  ASSERT_FALSE(HasFailure());

  auto reply = n.call("send_chat", {{"message", served_prompt}, {"maxTokens", 16}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->value("content", "").starts_with(tiny_model_sentence)) << reply->dump();
  EXPECT_FALSE(reply->contains("error")) << reply->dump();

  // Hosting built the model-backed assistant on the node's own gateway.
  const json assistant = status(n)["assistant"];
  EXPECT_EQ(assistant.value("hosted", false), true) << assistant.dump();

  struct turn_case {
    const char* name;
    std::optional<bool> enabled;  // set_assistant_enabled before the turn
    const char* message;
    json want;                         // without `entries`
    std::vector<std::string> entries;  // the labels of the help entries
  };
  const std::vector<turn_case> cases = {
      {"model_backed_answer_is_not_a_reply_object", std::nullopt, "Which model should I host?",
       json{{"kind", "gap"}, {"gap", "schema"}, {"chip", chip}}, {}},
      {"switched_off_the_built_in_help_explains_the_label", false, "What does ram_only mean?",
       json{{"kind", "static"},
            {"line", "Built-in help \u2014 the model-backed assistant is off/unavailable (disabled)."}},
       {"ram_only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.enabled) {
      ASSERT_TRUE(n.call("set_assistant_enabled", {{"enabled", *c.enabled}}));
    }
    auto turn = n.call("assistant_turn", {{"message", c.message}});
    ASSERT_TRUE(turn) << turn.error();
    json top = *turn;
    std::vector<std::string> labels;
    for (const auto& e : top.value("entries", json::array())) {
      labels.push_back(e.value("label", ""));
      EXPECT_FALSE(e.value("text", "").empty()) << e.dump();
    }
    top.erase("entries");
    EXPECT_EQ(top, c.want) << turn->dump();
    EXPECT_EQ(labels, c.entries) << turn->dump();
    // The page gets the same outcome as an event.
    EXPECT_TRUE(n.wait_event("assistant-turn", [&](const json& p) { return p == *turn; }, 10s));
  }
  // The model-backed turn reached the model and ended in the schema gap,
  // not in a transport failure.
  std::vector<std::string> gaps;
  for (const auto& e : n.log_events("assistant.turn.gap")) gaps.push_back(e.value("reason", ""));
  EXPECT_EQ(gaps, std::vector<std::string>{"schema"});
}

}  // namespace
}  // namespace cvn::testkit
