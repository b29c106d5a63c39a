/*
 * Runs the conversation commands directly on a command_fixture and checks the JSON answer, the
 * in-memory state, the events sent to the page and the recorded log events. An assistant_core
 * carries the optional hooks that the reset and turn commands call; a default-constructed one
 * stands for a build without the assistant. The approval-page cases check which addresses reach
 * the shell's open call and which are refused.
 */
#include "cvn/desktop/settings/conversation_commands.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "command_fixture.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::command_fixture;

TEST(ConversationCommands, ClearChatEmptiesTheTranscriptAndTellsThePage) {
  // An empty and a three-turn history give the same answer, since chat_turns reports the count
  // left after clearing.
  for (std::size_t turns : {0u, 3u}) {
    SCOPED_TRACE(turns);
    command_fixture f([&](desktop_inner& s) {
      for (std::size_t i = 0; i < turns; ++i) s.chat_history.push_back({"user", "hello"});
    });
    auto got = f.run(clear_chat_command(f.ctx()));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json::parse(R"({"chat_turns":0,"cleared":true})"));
    EXPECT_TRUE(f.lock()->chat_history.empty());
    const auto events = f.shell->emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "chat-cleared");
    EXPECT_EQ(events[0].payload, "null");
    const auto recorded = f.events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["event"], "chat.cleared");
    EXPECT_EQ(recorded[0]["level"], "info");
    EXPECT_EQ(recorded[0].size(), 3u);  // ts, level, event: no fields
  }
}

TEST(ConversationCommands, AssistantResetAnswersWithOrWithoutAConversation) {
  std::vector<assistant_backing*> reset;
  assistant_core core;
  // Records each backing the hook receives, so the test can count resets and check it got the
  // fixture's own backing.
  core.reset_conversation = [&](assistant_backing& b) { reset.push_back(&b); };
  auto backing = test::opaque_handle<assistant_backing>();

  struct reset_case {
    const char* name;
    std::shared_ptr<assistant_backing> backing;
    bool core_built;
    std::size_t resets;
  };
  const std::vector<reset_case> cases = {
      {"no_backing", nullptr, true, 0},
      {"backing", backing, true, 1},
      {"core_not_built", backing, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset.clear();
    command_fixture f([&](desktop_inner& s) { s.assistant = c.backing; });
    // With no backing or an unbuilt core nothing is reset, yet the answer and the assistant-reset
    // page event are the same in all three cases.
    auto got = f.run(assistant_reset_command(f.ctx(), c.core_built ? core : assistant_core{}));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json::parse(R"({"reset":true})"));
    ASSERT_EQ(reset.size(), c.resets);
    if (c.resets) {
      EXPECT_EQ(reset[0], backing.get());
    }
    const auto events = f.shell->emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "assistant-reset");
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_TRUE(f.log->lines().empty());
  }
}

// Returns the message under kind, so the answer shows the text reached the turn hook unchanged.
asio::awaitable<json> echo_turn(command_context, std::string message) { co_return json{{"kind", message}}; }

TEST(ConversationCommands, AssistantTurnGoesToTheCoreWhenItIsBuilt) {
  command_fixture f;
  // A core whose turn hook is unset refuses with a build message rather than calling anything.
  auto missing = f.run(assistant_turn_command(f.ctx(), "hi", assistant_core{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the assistant_turn command is not available in this build");

  assistant_core core;
  core.turn = echo_turn;
  auto got = f.run(assistant_turn_command(f.ctx(), "static", core));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json{{"kind", "static"}}));
}

TEST(ConversationCommands, ApprovalPageOpensOnlyTheBuiltInHubsVerifyPage) {
  const std::string hub(builtin_hub_url());
  std::string upper = hub;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other_scheme =
      hub.starts_with("https://") ? "http://" + hub.substr(8) : "https://" + hub.substr(7);
  const std::string refused = "refusing to open non-tracker URL: ";

  struct approval {
    const char* name;
    std::string url;
    std::string opened;  // empty: refused
  };
  // Only a trimmed address that starts with the built-in hub's exact text plus /verify is opened;
  // a change of case or scheme, a shortened path and the configured tracker are all refused.
  const std::vector<approval> cases = {
      {"trimmed_with_code", "  " + hub + "/verify?code=ABCD-1234 \n", hub + "/verify?code=ABCD-1234"},
      {"prefix_alone", hub + "/verify", hub + "/verify"},
      {"upper_case", upper + "/verify?code=A", ""},
      {"other_scheme", other_scheme + "/verify?code=A", ""},
      {"short_path", hub + "/verif", ""},
      {"configured_tracker", "https://tracker.example/verify?code=A", ""},
      {"empty", "", ""},
      {"white_space_only", " \t ", ""},
  };
  // The configured hub address takes no part in the test.
  command_fixture f([](desktop_inner& s) { s.tracker = "https://tracker.example"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.shell->opened.clear();
    auto got = f.run(open_approval_page_command(f.ctx(), c.url));
    if (c.opened.empty()) {
      ASSERT_FALSE(got);
      // The refusal quotes the address after trimming, not as it was given.
      const std::string trimmed(trim_unicode_white_space(c.url));
      EXPECT_EQ(got.error(), refused + trimmed);
      EXPECT_TRUE(f.shell->opened_urls().empty());
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, json(nullptr));
      EXPECT_EQ(f.shell->opened_urls(), std::vector<std::string>{c.opened});
    }
  }

  // When the shell's open call fails, its message becomes the command's error unchanged.
  f.shell->open_answer =
      unexpected(link_error{link_errc::handler_failed, "no default handler for https"});
  auto failed = f.run(open_approval_page_command(f.ctx(), hub + "/verify"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no default handler for https");
}

}  // namespace
}  // namespace cvn::desktop
