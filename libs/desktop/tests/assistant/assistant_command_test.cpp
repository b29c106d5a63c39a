/*
 * Tests assistant_turn_command and assistant_reset_command against a fake shell and a scripted
 * transport, running each command's coroutine to completion. A turn answers in one of three ways:
 * built-in help ("static") when there is no backing or the user setting is off, a model "reply"
 * when a backing is ready, or a "gap" when the model's answer cannot be used. Each answer is also
 * emitted to the page as an event. The tests also check that the shell's lock is held for the
 * whole model call and released afterwards.
 */
#include "cvn/desktop/assistant/assistant_command.hpp"

#include <gtest/gtest.h>

#include "assistant/assistant_doubles.hpp"
#include "cvn/testkit/run_until.hpp"

namespace cvn::desktop::assistant {
namespace {

using fakes::fake_shell;
using fakes::scripted_transport;

class AssistantCommand : public ::testing::Test {
 protected:
  // hosting is true, so the gap label only matters where a test sets one or leaves out the
  // backing.
  AssistantCommand() {
    shell_->view.facts.app_version = "0.1.0";
    shell_->view.facts.hosting = true;
  }
  // The backing starts from the default config at the current wall-clock time. It shares
  // transport_, so a test can read what was sent and script what comes back.
  void ready_backing() {
    shell_->view.backing =
        std::make_shared<assistant_backing>(transport_, initial_assistant_state(assistant_config{}, wall_clock_ms()));
  }
  // run_to_end drives the coroutine to its end and returns the JSON payload it produced.
  nlohmann::json turn(std::string message) {
    return testkit::run_to_end(assistant_turn_command(shell_, std::move(message)));
  }

  std::shared_ptr<fake_shell> shell_ = std::make_shared<fake_shell>();
  std::shared_ptr<scripted_transport> transport_ = std::make_shared<scripted_transport>();
};

// With no backing, the help line names the gap label. The single entry also carries that label.
TEST_F(AssistantCommand, WithoutABackingTheBuiltInHelpAnswers) {
  shell_->view.gap_label = "not_hosting";
  const auto payload = turn("why is it not_hosting?");
  EXPECT_EQ(payload["kind"], "static");
  EXPECT_EQ(payload["line"], "Built-in help \xE2\x80\x94 the model-backed assistant is off/unavailable (not_hosting).");
  ASSERT_EQ(payload["entries"].size(), 1u);
  EXPECT_EQ(payload["entries"][0]["label"], "not_hosting");
  // The hardware is probed on every call, under the shell's lock.
  EXPECT_EQ(shell_->probes, 1);
  EXPECT_TRUE(shell_->probed_under_lock);
  EXPECT_FALSE(shell_->lock.is_locked());
  // The payload returned is also emitted once, as "assistant-turn", unchanged.
  ASSERT_EQ(shell_->emitted.size(), 1u);
  EXPECT_EQ(shell_->emitted[0].first, "assistant-turn");
  EXPECT_EQ(shell_->emitted[0].second, payload);
}

// A ready backing does not matter when the user setting is off. The answer is the help text
// labelled disabled, with no entries, and nothing reaches the transport.
TEST_F(AssistantCommand, TheUserSettingOffNamesDisabled) {
  ready_backing();
  shell_->view.assistant_enabled = false;
  const auto payload = turn("hello");
  EXPECT_EQ(payload["kind"], "static");
  EXPECT_EQ(payload["line"], "Built-in help \xE2\x80\x94 the model-backed assistant is off/unavailable (disabled).");
  EXPECT_EQ(payload["entries"], nlohmann::json::array());
  EXPECT_TRUE(transport_->sent.empty());
}

// The first model turn is turn 1. Every answer, including a gap, carries assistant_chip.
TEST_F(AssistantCommand, AReadyBackingAnswersWithTheModel) {
  ready_backing();
  const auto payload = turn("which model fits?");
  EXPECT_EQ(payload["kind"], "reply");
  EXPECT_EQ(payload["reply"], "ok");
  EXPECT_EQ(payload["turn"], 1);
  EXPECT_EQ(payload["hints"], nlohmann::json::array());
  EXPECT_EQ(payload["chip"], assistant_chip);
  // The probed hardware went out with the request.
  const auto body = nlohmann::json::parse(transport_->sent.at(0).body);
  // The request body's context block carries the probed hardware figures, 4 logical CPUs and 8000
  // MB of RAM.
  EXPECT_EQ(body["context"]["hw.logical_cpus"], 4);
  EXPECT_EQ(body["context"]["hw.total_ram_mb"], 8000);
  EXPECT_EQ(shell_->emitted.at(0).second, payload);

  // An answer that is not JSON gives the gap "schema" instead of a reply.
  transport_->answer = [](const assistant_request&) { return std::string("not json"); };
  const auto gap = turn("again");
  EXPECT_EQ(gap, (nlohmann::json{{"kind", "gap"}, {"gap", "schema"}, {"chip", assistant_chip}}));
}

// hold stops the transport from answering until release is called. The test runs its own
// io_context, so it can look at the lock while the call is still open.
TEST_F(AssistantCommand, HoldsTheShellLockUntilTheModelTurnEnds) {
  ready_backing();
  transport_->hold = true;
  asio::io_context ioc;
  std::optional<nlohmann::json> payload;
  // Any exception from the command is rethrown, so it surfaces from the io_context's run instead
  // of being lost.
  asio::co_spawn(ioc, assistant_turn_command(shell_, "q"), [&](std::exception_ptr e, nlohmann::json p) {
    if (e) std::rethrow_exception(e);
    payload = std::move(p);
  });
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return transport_->sent.size() == 1; }));
  EXPECT_TRUE(shell_->lock.is_locked());  // the gateway call runs under it
  // No payload yet: the command is still waiting for the held transport.
  EXPECT_FALSE(payload);
  transport_->release();
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return payload.has_value(); }));
  EXPECT_FALSE(shell_->lock.is_locked());
  EXPECT_EQ((*payload)["kind"], "reply");
}

// A reset answers {"reset": true} and emits "assistant-reset" with a null payload.
TEST_F(AssistantCommand, ResetForgetsTheConversationAndTellsThePage) {
  ready_backing();
  turn("first");
  ASSERT_TRUE(shell_->view.backing->state().conversation);
  const auto answer = testkit::run_to_end(assistant_reset_command(shell_));
  EXPECT_EQ(answer, (nlohmann::json{{"reset", true}}));
  EXPECT_FALSE(shell_->view.backing->state().conversation);
  EXPECT_EQ(shell_->emitted.back().first, "assistant-reset");
  EXPECT_TRUE(shell_->emitted.back().second.is_null());

  // Even with no backing, a reset still gives the same answer and still tells the page.
  shell_->view.backing.reset();
  EXPECT_EQ(testkit::run_to_end(assistant_reset_command(shell_)), (nlohmann::json{{"reset", true}}));
  EXPECT_EQ(shell_->emitted.back().first, "assistant-reset");
}

}  // namespace
}  // namespace cvn::desktop::assistant
