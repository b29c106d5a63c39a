// The real program on a virtual display: the window, the page's first
// polls reaching the dispatcher, a screenshot, the single instance and the
// end of the process when the window closes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "x11_session.hpp"

namespace cvn::desktop {
namespace {

using namespace std::chrono_literals;
using test::read_text;
namespace fs = std::filesystem;
using testkit::exit_code_of;

constexpr const char* program = CVN_TEST_PROGRAM;
constexpr const char* xvfb = CVN_TEST_XVFB;
constexpr const char* artifacts = CVN_TEST_ARTIFACT_DIR;

// The program's environment: its data under a temporary HOME, and the given
// display, or none.
void set_environment(const fs::path& home, const std::string& display) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("WAYLAND_DISPLAY");
  if (display.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ::setenv("CVN_DNS", "system", 1);
  ::setenv("CVN_NO_AUTOUPDATE", "1", 1);
}

TEST(WindowProgram, WithoutADisplaySaysSoAndFails) {
  testkit::temp_dir dir;
  set_environment(dir.path(), "");
  testkit::child_process p(program, {}, dir / "out.log");
  EXPECT_EQ(exit_code_of(p, 60s), 1);
  const std::string out = read_text(dir / "out.log");
  EXPECT_NE(out.find("no display"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(WindowProgram, OpensThePageServesItsPollsAndEndsWithTheWindow) {
  if (!fs::exists(xvfb)) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the window test needs it";
  testkit::temp_dir dir;
  test::xvfb_session x(xvfb, dir / "xvfb.log");
  ASSERT_TRUE(x.ready()) << read_text(dir / "xvfb.log");

  // A hub address on a closed loopback port: every census poll fails fast.
  const fs::path data = dir / ".corvandel";
  fs::create_directories(data);
  const std::string hub = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port());
  std::ofstream(data / "config.json") << "{\"tracker\":\"" << hub << "\"}";
  set_environment(dir.path(), x.name());

  const auto launched = std::chrono::steady_clock::now();
  testkit::child_process app(program, {}, dir / "app.log");
  const fs::path log = data / "logs" / "node.jsonl";
  ASSERT_TRUE(testkit::wait_until([&] { return read_text(log).find("\"census.error\"") != std::string::npos; }, 120s,
                                  10ms))
      << read_text(dir / "app.log");
  const auto first_command_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched).count();
  EXPECT_NE(read_text(log).find("\"tracker\":\"" + hub + "\""), std::string::npos);

  std::optional<test::x_window> window;
  ASSERT_TRUE(testkit::wait_until([&] { return (window = test::find_window(x.display(), std::string(main_window_title))).has_value(); }, 60s));
  EXPECT_EQ(window->width, main_window_width_px);
  EXPECT_EQ(window->height, main_window_height_px);

  // The page has drawn once the window holds more than a few colours.
  const fs::path shot = fs::path(artifacts) / "corvandel-window.png";
  std::size_t colours = 0;
  EXPECT_TRUE(testkit::wait_until([&] { return (colours = test::screenshot(x.display(), *window, shot)) >= 8; }, 60s,
                                  200ms))
      << "the window stayed blank (" << colours << " colours)";

  // Recorded, not asserted: speed and memory goals live in benchmarks.
  const auto memory = test::tree_memory_of(app.pid());
  std::printf("launch to first command: %lld ms; program and web processes: %.1f MB resident (%.1f MB "
              "proportional)\n",
              static_cast<long long>(first_command_ms), static_cast<double>(memory.rss_bytes) / 1e6,
              static_cast<double>(memory.pss_bytes) / 1e6);
  RecordProperty("first_command_ms", std::to_string(first_command_ms));
  RecordProperty("tree_rss_bytes", std::to_string(memory.rss_bytes));
  RecordProperty("tree_pss_bytes", std::to_string(memory.pss_bytes));

  // A second launch hands over to the first and ends at once.
  testkit::child_process second(program, {}, dir / "second.log");
  EXPECT_EQ(exit_code_of(second, 60s), 0) << read_text(dir / "second.log");
  EXPECT_TRUE(app.running());

  test::request_close(x.display(), window->id);
  EXPECT_EQ(exit_code_of(app, 60s), 0) << read_text(dir / "app.log");
}

}  // namespace
}  // namespace cvn::desktop
