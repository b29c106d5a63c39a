// The chat command on the real engine: a node on the tiny model serves the
// local turn through its own gateway, and the composed tier drafts on that
// node's engine while the in-process family engine verifies.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/chat/composed_chat.hpp"
#include "cvn/desktop/chat/reply_language_hint.hpp"
#include "cvn/desktop/settings/conversation_commands.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/types/text.hpp"
#include "hosted_tiny_node.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using ids = std::vector<std::uint32_t>;

constexpr std::string_view profile = "tiny-profile";
constexpr std::string_view message = "Hello there";

// A desktop state hosting a node on the tiny model, with the family engine
// prepared as hosting's start prepares it.
class ChatOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.start(f_, std::string(profile));
    ASSERT_TRUE(node_.engine);
    f_.lock()->profile_id = std::string(profile);
  }
  void TearDown() override { node_.stop(f_); }

  // Loads the model into the in-process engine and hands it to the state
  // as the verify engine source; the composed tier is unlocked.
  void prepare_family_engine() {
    auto loaded = node::load_family_engine(
        testkit::tiny_model_engine_config(32), testkit::accept_test_bundle, std::string(profile),
        ids{1, 2, 3}, engine_backend::cpu, f_.runtime.blocking());
    ASSERT_TRUE(loaded) << runtime::display_text(loaded.error());
    auto source = std::make_shared<const node::verify_engine_source>(node::verify_engine_source{std::move(*loaded)});
    // The in-process engine verifies whole windows, on the backend it was
    // loaded for, with the window it was configured with.
    EXPECT_EQ(engine_disclosure_fields(*source),
              (json{{"backend", "cpu"}, {"batch_verify", true}, {"batch_window_max", 32}}));
    auto inner = f_.lock();
    inner->family_context = std::make_shared<family_context>(family_context{std::move(source)});
    inner->preset = execution_preset::balanced;
    inner->composed_unlock = true;
  }

  std::vector<std::string> deltas() {
    std::vector<std::string> out;
    for (const auto& e : f_.shell->emitted())
      if (e.name == "chat-delta") out.push_back(json::parse(e.payload)["delta"]);
    return out;
  }

  test::command_fixture f_;
  test::hosted_tiny_node node_;
};

// The tiny model answers every chat with one sentence, repeated; its check
// mark is three byte tokens (the 11th to 13th), and a message holding the
// character U+4E71 makes the answer start from inside the check mark. Every
// answer streams as readable pieces, cut or not, with its token count.
TEST_F(ChatOnTheEngine, LocalTurnStreamsThroughTheGateway) {
  struct turn_case {
    std::string message;
    std::uint32_t limit;
    std::string content;
  };
  const std::vector<turn_case> cases = {
      {std::string(message), 12, "Hello from the tiny test model, chat works"},
      {std::string(message), 40,
       "Hello from the tiny test model, chat works \u2713 and every reply repeats this sentence until its token "
       "limit.\nHello from the tiny test model, chat works \u2713 and"},
      {"What does \u4e71 mean?", 4, "\uFFFD\uFFFD and every"},
  };
  std::size_t seen = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message + " / " + std::to_string(k.limit));
    ASSERT_TRUE(f_.run(clear_chat_command(f_.ctx())));
    auto reply = f_.run(send_chat_command(f_.ctx(), k.message, k.limit, std::nullopt, {}));
    ASSERT_TRUE(reply) << reply.error();
    std::string streamed;
    const auto all = deltas();
    for (std::size_t i = seen; i < all.size(); ++i) {
      EXPECT_TRUE(is_valid_utf8(all[i])) << all[i];
      streamed += all[i];
    }
    seen = all.size();
    EXPECT_EQ((*reply)["content"], k.content);
    EXPECT_EQ((*reply)["content"], std::string(trim_unicode_white_space(streamed)));
    EXPECT_EQ((*reply)["mode"], "local single");
    EXPECT_EQ((*reply)["completion_tokens"], k.limit);
    const auto kept = f_.lock()->chat_history;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], (chat_turn{"user", k.message}));
    EXPECT_EQ(kept[1].content, (*reply)["content"]);
  }
}

TEST_F(ChatOnTheEngine, ComposedTierAnswersTheGreedyCompletion) {
  prepare_family_engine();
  constexpr std::uint32_t limit = 12;
  auto reply = f_.run(send_chat_command(f_.ctx(), std::string(message), limit, 0.0, {}));
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ((*reply)["mode"], composed_mode_text) << reply->dump();
  EXPECT_EQ(deltas(), std::vector<std::string>{(*reply)["content"].get<std::string>()});

  // The same ChatML prompt and limit, decoded greedily by the node's engine.
  std::vector<gateway::chat_message> messages;
  for (const auto& m : reply_language_hint({{"user", std::string(message)}})) messages.push_back({m.role, m.content});
  auto greedy = node_.decode_greedily(f_, std::string(profile), messages, limit);
  ASSERT_TRUE(greedy);
  EXPECT_EQ((*reply)["content"], std::string(trim_unicode_white_space(greedy->text)));
  EXPECT_EQ((*reply)["completion_tokens"], greedy->tokens);
  EXPECT_GE((*reply)["spec_engage"]["rounds"].get<std::uint32_t>(), 1u);
  EXPECT_EQ(f_.lock()->chat_history.size(), 2u);
}

}  // namespace
}  // namespace cvn::desktop
