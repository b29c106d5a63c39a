/*
 * Tests how the program's command table, updater context and launch tasks are wired to the desktop
 * state. The first test sends each command through a dispatcher with small arguments, chosen so
 * that each answers or fails without reaching the public network, and matches the ok flag and a
 * text prefix; it then checks the state flags those commands set. The second builds the updater
 * context, swaps in an updater that finds no release, runs one cycle and reads the outcome through
 * get_status. The third sets the no-update switch and waits for the launch tasks to mark the
 * updater disabled.
 */
#include "cvn/desktop/program/program_bodies.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "command_fixture.hpp"
#include "cvn/testkit/ports.hpp"

namespace cvn::desktop {
namespace {

using namespace std::chrono_literals;
using test::command_fixture;

// Runs a void coroutine and returns true once it completes.
asio::awaitable<bool> call(std::function<asio::awaitable<void>()> fn) {
  co_await fn();
  co_return true;
}

// Runs one check-and-install cycle to its end.
asio::awaitable<bool> run_cycle(std::shared_ptr<const updater_context> ctx) {
  co_await updater_check_and_install(std::move(ctx));
  co_return true;
}

// Each command of this build reaches its own body through the dispatcher.
TEST(ProgramBodies, EachCommandReachesItsBody) {
  // Nothing listens on this port, so census fails with "error sending request".
  const std::string hub_port = std::to_string(testkit::free_tcp_port());
  command_fixture f([&](desktop_inner& s) { s.tracker = "http://127.0.0.1:" + hub_port; });
  dispatcher d(f.ctx(), program_commands(), f.runtime.executor());
  // The callback owns the promise through a shared_ptr; the two-minute limit throws so a missing
  // answer fails the test instead of hanging it.
  auto call = [&](const std::string& name, const std::string& args) {
    auto p = std::make_shared<std::promise<command_answer>>();
    auto answer = p->get_future();
    // dispatch returns false for a command name it does not know.
    EXPECT_TRUE(d.dispatch(name, args, [p](command_answer a) { p->set_value(std::move(a)); }));
    if (answer.wait_for(2min) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  };

  struct wired {
    const char* name;
    std::string args;
    command_answer want;  // a failure text is matched as a prefix
  };
  // All cases run in order on one state, so the set_* and acknowledge calls here set the flags
  // that are checked after the loop.
  const std::vector<wired> cases = {
      {"get_status", "{}", {true, R"({"artifact":null,"assistant":)"}},
      {"set_pairing_allowed", R"({"allowed":false})", {true, "null"}},
      {"set_content_carriage", R"({"allowed":false})", {true, "null"}},
      {"set_execution_preset", R"({"preset":"Deep"})", {false, R"(unknown execution preset "Deep")"}},
      {"accept_privacy", "{}", {true, "null"}},
      {"census", "{}", {false, "error sending request"}},
      {"set_cloud_key", R"({"provider":"deepseek","key":" "})", {false, "key must be 1..=400 characters"}},
      {"set_tracker", R"({"url":"ftp://x"})", {false, "tracker URL must start with http:// or https://"}},
      {"clear_cloud_key", "{}", {true, R"({"stored":false})"}},
      {"lookup_peers", "{}", {true, "[]"}},
      {"send_chat", R"({"message":"hi"})", {false, "hosting is off"}},
      {"clear_chat", "{}", {true, R"({"chat_turns":0,"cleared":true})"}},
      // No backing before hosting: the built-in help answers.
      {"assistant_turn", R"({"message":"hi"})", {true, R"({"entries":[],"kind":"static","line":"Built-in help)"}},
      {"assistant_reset", "{}", {true, R"({"reset":true})"}},
      {"assistant_acknowledge", "{}", {true, "null"}},
      {"set_assistant_enabled", R"({"enabled":false})", {true, "null"}},
      {"open_approval_page", R"({"url":"https://elsewhere.example/verify"})",
       {false, "refusing to open non-tracker URL: https://elsewhere.example/verify"}},
      // The model library: each refuses before it reaches the public model hub.
      {"list_models", "{}", {false, "tracker: "}},
      {"analyze_hardware", "{}", {true, R"({"cpu_cores":)"}},
      {"select_model", R"({"profileId":"cvn1:x"})", {false, "catalog: tracker: "}},
      {"download_model", "{}", {false, "tracker: "}},
      {"hf_search_models", R"({"query":" "})", {false, "search query must be 1\u2013100 characters"}},
      {"hf_list_ggufs", R"({"repo":"../x"})", {false, "not a valid huggingface repo id"}},
      {"request_model", R"({"payload":{}})", {false, "request payload failed validation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const command_answer got = call(c.name, c.args);
    EXPECT_EQ(got.ok, c.want.ok) << got.text;
    EXPECT_TRUE(got.text.starts_with(c.want.text)) << got.text;
  }
  // The sample's values depend on the machine, so only the presence of one field is checked.
  const command_answer sample = call("resource_sample", "{}");
  EXPECT_TRUE(sample.ok) << sample.text;
  EXPECT_NE(sample.text.find("\"system_ram_total_bytes\":"), std::string::npos);

  auto inner = f.lock();
  EXPECT_FALSE(inner->allow_swarm_pairing);
  EXPECT_FALSE(inner->allow_content_carriage);
  EXPECT_TRUE(inner->privacy_accepted);
  EXPECT_TRUE(inner->assistant_acknowledged);
  EXPECT_FALSE(inner->assistant_enabled);
}

// A self-update facility that finds no newer release.
struct current_release final : self_updater {
  // No newer release; the remaining steps fail if a cycle ever reaches them.
  result<std::optional<std::string>, update_error> check() override {
    return std::optional<std::string>();
  }
  result<std::string, update_error> download(const chunk_fn&) override {
    return unexpected(unused());
  }
  result<void, update_error> prepare(std::string) override { return unexpected(unused()); }
  result<void, update_error> install() override { return unexpected(unused()); }
  static update_error unused() { return update_error::of(update_errc::fault, "unused"); }
};

// The update loop works on the state's updater part, its lock and event
// log, and the page sees what it sets.
TEST(ProgramBodies, TheUpdateLoopWorksOnTheDesktopState) {
  command_fixture f;
  bool stopped = false;
  // The stop_hosting hook only records that it was called.
  auto ctx = program_updater_context(f.ctx(), [&stopped]() -> asio::awaitable<void> {
    stopped = true;
    co_return;
  });
  // The context points at the state's own updates mutex, telemetry and the runtime's blocking
  // pool; the checks compare identities.
  EXPECT_EQ(ctx->state_mutex, &f.state->updates.mutex());
  EXPECT_EQ(ctx->telemetry, f.state->telemetry);
  EXPECT_EQ(ctx->blocking_pool, &f.runtime.blocking());
  ASSERT_TRUE(ctx->make_updater);
  ASSERT_TRUE(ctx->stop_hosting);
  f.run(call(ctx->stop_hosting));
  EXPECT_TRUE(stopped);

  // Replaces the factory so the cycle checks against current_release.
  ctx->make_updater = [](before_exit_hook) -> result<std::shared_ptr<self_updater>, update_error> {
    return std::shared_ptr<self_updater>(std::make_shared<current_release>());
  };
  f.run(run_cycle(ctx));
  EXPECT_EQ(f.lock()->updater.phase, update_phase::up_to_date);
  // One cycle that finds nothing logs exactly one updater.check event.
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(f.events()[0]["event"], "updater.check");

  dispatcher d(f.ctx(), program_commands(), f.runtime.executor());
  auto p = std::make_shared<std::promise<command_answer>>();
  auto answer = p->get_future();
  ASSERT_TRUE(d.dispatch("get_status", std::string("{}"), [p](command_answer a) { p->set_value(std::move(a)); }));
  ASSERT_EQ(answer.wait_for(2min), std::future_status::ready);
  // get_status shows the phase the cycle set and its status line.
  EXPECT_NE(answer.get().text.find(R"("updater":{"line":"up to date","phase":"up_to_date")"), std::string::npos);
}

// The loop started at launch honours CVN_NO_AUTOUPDATE=1 (as every test
// program runs): no cycle runs, and the status says why.
TEST(ProgramBodies, TheLaunchTasksHonourTheUpdateSwitch) {
  ::setenv("CVN_NO_AUTOUPDATE", "1", 1);
  command_fixture f;
  start_background_tasks(f.ctx(), f.runtime.executor());
  // try_lock gives nothing while the state is busy, so the condition is polled until the phase
  // becomes disabled.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto in = f.state->try_lock();
    return in && (*in)->updater.phase == update_phase::disabled;
  }));
  // With no cycle run, no event is logged.
  EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace cvn::desktop
