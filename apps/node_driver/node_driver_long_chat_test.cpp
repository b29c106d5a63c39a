// A long conversation through the page's own command on a node process of
// the headless driver hosting the tiny model (2,048 tokens of context)
// against the stand-in hub: far more turns than the context holds all
// answer in full, since each turn sends only the newest entries that fit
// beside its reply; a long message after them answers or is refused alone,
// and the conversation goes on.

#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

// What a turn generates when the page names no limit.
constexpr int reply_tokens = 256;

// The page's call: the message and the temperature, no token limit.
json page_turn(const std::string& message) { return {{"message", message}, {"temperature", 0}}; }

// A reply the model wrote in full: no error, every token of its limit.
void expect_full_reply(const result<json, std::string>& reply, const std::string& what) {
  ASSERT_TRUE(reply) << what << ": " << reply.error();
  EXPECT_FALSE(reply->contains("error")) << what << ": " << reply->dump();
  EXPECT_EQ(reply->value("completion_tokens", 0), reply_tokens) << what << ": " << reply->dump();
}

TEST(NodeDriverLongChat, TurnsBeyondTheContextAndALongMessageAnswer) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  auto& n = h.start_node("a");
  host(n);
  ASSERT_FALSE(HasFailure());

  // 30 replies of 256 tokens are far more than 2,048 tokens of context.
  for (int turn = 1; turn <= 30; ++turn) {
    const std::string what = "turn " + std::to_string(turn);
    expect_full_reply(n.call("send_chat", page_turn(std::string(served_prompt) + ", " + what)), what);
    if (HasFailure()) return;
  }
  // The transcript keeps its newest 20 entries and the last reply.
  EXPECT_EQ(status(n).value("chat_turns", 0), 21);

  // 4,000 characters after that history: the turn sends the message with
  // what still fits beside it, or refuses the message alone, keeping nothing.
  std::string long_message;
  while (long_message.size() < 4000) long_message += "Tell me how the tiny model answers a long question. ";
  long_message.resize(4000);
  auto long_turn = n.call("send_chat", page_turn(long_message));
  if (long_turn) {
    expect_full_reply(long_turn, "the long message");
  } else {
    EXPECT_TRUE(long_turn.error().starts_with("message too long for the model's context")) << long_turn.error();
    EXPECT_EQ(status(n).value("chat_turns", 0), 21);
  }
  expect_full_reply(n.call("send_chat", page_turn(served_prompt)), "the next short message");
}

}  // namespace
}  // namespace cvn::testkit
