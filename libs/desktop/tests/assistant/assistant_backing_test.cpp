/*
 * Tests build_assistant_backing, which reads the settings file advisory.json from a temporary
 * folder and takes an optional gateway target, giving back a backing (or none) and a gap label.
 * The tests check which label wins when several reasons apply, which gateway addresses are
 * accepted, which limits a fresh backing starts with, and that a reset forgets the conversation
 * but keeps the call counters.
 */
#include "cvn/desktop/assistant/assistant_backing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "assistant/assistant_doubles.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop::assistant {
namespace {

// Every case uses port 11435 and the profile "tiny-profile". asio's make_address throws on text it
// cannot parse, so each address passed in must be well formed.
gateway_target gateway_at(const char* address) {
  return {asio::ip::tcp::endpoint(asio::ip::make_address(address), 11435), "tiny-profile"};
}

class AssistantBacking : public ::testing::Test {
 protected:
  // The temporary stream is flushed and closed at the end of the statement, so the next build
  // reads the new text. Each call replaces the whole file.
  void settings(const std::string& text) { std::ofstream(dir_ / "advisory.json") << text; }
  // The file is read again on every build, so a test can change the settings between builds.
  built_backing build(std::optional<gateway_target> g) {
    return build_assistant_backing(dir_.path(), std::move(g), pool_);
  }

  testkit::temp_dir dir_;
  asio::thread_pool pool_{1};
};

// The order is no_config over disabled over not_hosting, whether or not a gateway is given.
TEST_F(AssistantBacking, GapPrecedence) {
  // Nothing hosted and nothing wrong: not_hosting.
  EXPECT_EQ(build(std::nullopt).gap_label, "not_hosting");
  // The switch outranks not_hosting, and holds while hosting.
  settings(R"({"assistant.enabled":false})");
  EXPECT_EQ(build(std::nullopt).gap_label, "disabled");
  EXPECT_EQ(build(gateway_at("127.0.0.1")).gap_label, "disabled");
  // A broken file outranks both.
  settings(R"({"assistant.enabled":"false"})");
  // The quoted "false" is text, not a boolean, so the file is refused and the label becomes
  // no_config.
  EXPECT_EQ(build(std::nullopt).gap_label, "no_config");
  EXPECT_EQ(build(gateway_at("127.0.0.1")).gap_label, "no_config");
}

TEST_F(AssistantBacking, OnlyALoopbackGatewayBacksTheAssistant) {
  struct address_case {
    const char* address;
    bool accepted;
  };
  // Any 127.x.y.z address and ::1 are accepted. An IPv4-mapped loopback, the unspecified addresses
  // and private addresses are all refused.
  for (const auto& c : std::vector<address_case>{
           {"127.0.0.1", true},
           {"127.0.0.2", true},
           {"::1", true},
           {"::ffff:127.0.0.1", false},
           {"0.0.0.0", false},
           {"::", false},
           {"10.0.0.5", false},
           {"192.168.1.20", false},
       }) {
    SCOPED_TRACE(c.address);
    auto b = build(gateway_at(c.address));
    EXPECT_EQ(b.backing != nullptr, c.accepted);
    // A refused gateway leaves no backing and gives the label no_config. An accepted one gives an
    // empty label.
    EXPECT_EQ(b.gap_label, c.accepted ? "" : "no_config");
  }
  // create is called directly to check the refusal text. It shows an IPv6 address in brackets,
  // followed by the port.
  auto refused = local_gateway_transport::create(gateway_at("::ffff:127.0.0.1").address, "m", pool_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      display_text(refused.error()),
      "the assistant backing is the LOCAL gateway; refusing non-loopback [::ffff:127.0.0.1]:11435");
  auto v6 = local_gateway_transport::create(gateway_at("::1").address, "m", pool_);
  ASSERT_TRUE(v6);
  // The endpoint URL is built from the bracketed address, the port and the chat completions path.
  EXPECT_EQ((*v6)->endpoint(), "http://[::1]:11435/v1/chat/completions");
}

TEST_F(AssistantBacking, StartsAfreshWithTheSettingsLimits) {
  settings(R"({"assistant.max_calls_per_hour":7,"assistant.history_turns_sent":3})");
  // The clock is read before the build, so the backing's epoch_hour must be at least before /
  // ms_per_hour. For example, 7,200,000 ms gives hour 2.
  const auto before = wall_clock_ms();
  auto b = build(gateway_at("127.0.0.1"));
  ASSERT_TRUE(b.backing);
  const auto s = b.backing->state();
  EXPECT_EQ(s.max_calls_per_hour, 7u);
  EXPECT_EQ(s.history_turns_sent, 3u);
  // max_response_bytes is not in the file, so 65536 is the value a fresh backing starts with.
  EXPECT_EQ(s.max_response_bytes, 65536u);
  EXPECT_EQ(s.calls_today, 0u);
  EXPECT_FALSE(s.conversation);
  EXPECT_TRUE(s.enabled && s.ready);
  EXPECT_GE(s.epoch_hour, before / ms_per_hour);
}

TEST_F(AssistantBacking, ResetForgetsTheConversationButKeepsTheCounters) {
  auto transport = std::make_shared<fakes::scripted_transport>();
  // With a ready-made scripted transport, new_assistant_backing builds without a gateway target.
  auto b = new_assistant_backing(dir_.path(), std::nullopt, transport, pool_);
  ASSERT_TRUE(b);  // a ready-made transport needs no gateway
  auto& backing = **b;
  auto sent = backing.step(fakes::user("q", wall_clock_ms()));
  ASSERT_TRUE(sent.in_flight);
  // The reply is made from the request in the last send step. It is handed back under the
  // conversation id and turn of the call in flight, so the backing takes it as that call's answer.
  auto content = fakes::echo_reply(std::get<send_step>(sent.steps.back()).request, "a");
  backing.step(gateway_response{sent.in_flight->conversation_id, sent.in_flight->turn, content});
  ASSERT_EQ(backing.state().history.size(), 1u);

  // The one call made before the reset stays counted in both calls_today and calls_this_hour.
  reset_assistant_conversation(backing);
  const auto s = backing.state();
  EXPECT_FALSE(s.conversation);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.calls_today, 1u);
  EXPECT_EQ(s.calls_this_hour, 1u);
}

}  // namespace
}  // namespace cvn::desktop::assistant
