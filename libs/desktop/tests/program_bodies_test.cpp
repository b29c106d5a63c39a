/*
 * Sends each command name through a dispatcher built from program_bodies() and checks the answer
 * it gets back, so a name wired to the wrong body shows as a wrong ok flag or text. The fixture's
 * tracker points at a free local port, and answers are matched by prefix. resource_sample is
 * checked apart because its figures depend on the machine. The shared state is read last to
 * confirm the setting commands changed it.
 */
#include "cvn/desktop/program_bodies.hpp"

#include <gtest/gtest.h>

#include <future>

#include "cvn/testkit/ports.hpp"
#include "command_fixture.hpp"

namespace cvn::desktop {
namespace {

using namespace std::chrono_literals;
using test::command_fixture;

// Each command of this build reaches its own body through the dispatcher.
TEST(ProgramBodies, EachCommandReachesItsBody) {
  // A port just found free has nothing listening on it, which the census case relies on to fail
  // with a sending error.
  const std::string hub_port = std::to_string(testkit::free_tcp_port());
  command_fixture f([&](desktop_inner& s) { s.tracker = "http://127.0.0.1:" + hub_port; });
  dispatcher d(f.ctx(), program_bodies(), f.runtime.executor());
  // Turns the dispatcher's callback into a blocking call: the promise is held by shared pointer so
  // the callback can own it, and a body that never answers throws after two minutes instead of
  // hanging the test.
  auto call = [&](const std::string& name, const std::string& args) {
    auto p = std::make_shared<std::promise<command_answer>>();
    auto answer = p->get_future();
    EXPECT_TRUE(d.dispatch(name, args, [p](command_answer a) { p->set_value(std::move(a)); }));
    if (answer.wait_for(2min) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  };

  struct wired {
    const char* name;
    std::string args;
    command_answer want;  // a failure text is matched as a prefix
  };
  const std::vector<wired> cases = {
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
  };
  // Only the start of each text is compared, so the assistant_turn case needs just the opening
  // words of its help line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const command_answer got = call(c.name, c.args);
    EXPECT_EQ(got.ok, c.want.ok) << got.text;
    EXPECT_TRUE(got.text.starts_with(c.want.text)) << got.text;
  }
  const command_answer sample = call("resource_sample", "{}");
  EXPECT_TRUE(sample.ok) << sample.text;
  EXPECT_NE(sample.text.find("\"system_ram_total_bytes\":"), std::string::npos);

  // Read after all answers, under the lock, so it shows the changes the table's setting commands
  // made.
  auto inner = f.lock();
  EXPECT_FALSE(inner->allow_swarm_pairing);
  EXPECT_FALSE(inner->allow_content_carriage);
  EXPECT_TRUE(inner->privacy_accepted);
  EXPECT_TRUE(inner->assistant_acknowledged);
  EXPECT_FALSE(inner->assistant_enabled);
}

}  // namespace
}  // namespace cvn::desktop
