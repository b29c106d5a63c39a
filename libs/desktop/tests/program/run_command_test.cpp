// The README's run command on a fresh clone, under a virtual display:
// scripts/run.sh sets up, builds the program against a local hub it starts
// (on this build's libraries), and opens the window; a screenshot shows the
// page; closing the window ends the run and the local hub with it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "x11_session.hpp"

namespace cvn::desktop {
namespace {

using namespace std::chrono_literals;
using test::read_text;
namespace fs = std::filesystem;
using testkit::exit_code_of;

constexpr const char* source_dir = CVN_TEST_SOURCE_DIR;
constexpr const char* work_root = CVN_TEST_WORK_DIR;
constexpr const char* xvfb = CVN_TEST_XVFB;
constexpr const char* artifacts = CVN_TEST_ARTIFACT_DIR;
constexpr const char* build_dir = CVN_TEST_BUILD_DIR;
constexpr const char* build_type = CVN_TEST_BUILD_TYPE;
constexpr bool sanitize = CVN_TEST_SANITIZE;

// What a failed run says: the free disk space (a build that fills the disk
// fails at its next large write) and the end of run.log, where a build's
// failing command and its error stand; the log's head is set-up and
// progress lines.
std::string run_log_tail(const fs::path& work) {
  constexpr std::size_t tail_bytes = 8 * 1024;
  std::error_code ec;
  const auto space = fs::space(work, ec);
  std::string out = ec ? std::string("free disk space unknown\n")
                       : "free disk space: " + std::to_string(space.available >> 20) + " MiB\n";
  const std::string log = read_text(work / "run.log");
  if (log.size() > tail_bytes) out += "[the last " + std::to_string(tail_bytes) + " bytes of run.log]\n";
  out += log.size() > tail_bytes ? log.substr(log.size() - tail_bytes) : log;
  return out;
}

// Keeps the caches of the user who runs the tests (engine build, npm
// packages, compiler cache) while HOME points at a temporary folder.
void keep_caches_of(const fs::path& home) {
  const std::string cache = (home / ".cache").string();
  if (!std::getenv("CVN_CACHE_DIR")) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    ::setenv("CVN_CACHE_DIR", ((xdg && *xdg) ? fs::path(xdg) : home / ".cache").append("corvandel").c_str(), 1);
  }
  if (!std::getenv("CCACHE_DIR")) ::setenv("CCACHE_DIR", (home / ".cache" / "ccache").c_str(), 1);
  const fs::path ccache_conf = home / ".config" / "ccache" / "ccache.conf";
  if (!std::getenv("CCACHE_CONFIGPATH") && fs::exists(ccache_conf)) ::setenv("CCACHE_CONFIGPATH", ccache_conf.c_str(), 1);
  // The clone lies inside this source tree and builds with the same layout,
  // so with paths taken relative to the tree its objects match this build's.
  ::setenv("CCACHE_BASEDIR", source_dir, 0);
  for (const char* dir : {"/usr/bin/ccache", "/usr/local/bin/ccache"}) {
    if (fs::exists(dir)) {
      ::setenv("CMAKE_CXX_COMPILER_LAUNCHER", dir, 0);
      ::setenv("CMAKE_C_COMPILER_LAUNCHER", dir, 0);
      break;
    }
  }
}

TEST(RunCommand, FreshCloneOpensTheWindowAgainstTheLocalHub) {
  if (!fs::exists(xvfb)) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the run command test needs it";
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  keep_caches_of(home);

  // Inside the build folder, so a compiler cache keyed on paths under a
  // common base finds this clone's objects.
  fs::create_directories(work_root);
  const fs::path work = fs::path(work_root) / ("run-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "home");
  struct cleanup {
    fs::path p;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_work{work};

  testkit::child_process clone("/usr/bin/git", {"clone", "--quiet", "--no-hardlinks", source_dir, (work / "clone").string()},
                               work / "clone.log");
  ASSERT_EQ(exit_code_of(clone, 300s), 0) << read_text(work / "clone.log");

  test::xvfb_session x(xvfb, work / "xvfb.log");
  ASSERT_TRUE(x.ready()) << read_text(work / "xvfb.log");
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("CVN_HUB_URL");
  ::unsetenv("CVN_HUB_KEY_HEX");
  ::setenv("DISPLAY", x.name().c_str(), 1);
  // The clone compiles the program and what its configuration builds in
  // (the local hub's address and keys, the page) and links this build's
  // libraries, made from the same sources, instead of compiling them a
  // second time: hence this build's type and sanitizers.
  ::setenv("CVN_PREBUILT_LIBRARIES", build_dir, 1);
  ::setenv("CVN_BUILD_TYPE", build_type, 1);
  ::setenv("CVN_SANITIZE", sanitize ? "1" : "0", 1);
  // The warnings are this build's check.
  ::setenv("CVN_WERROR", "0", 1);
  ::setenv("CVN_NO_AUTOUPDATE", "1", 1);
  // A port pair of this test's own, away from a local hub the user may run
  // and below the kernel's ephemeral range (32768 and up), so that no
  // outgoing connection of a test running beside this one takes it during
  // the clone's build.
  ::setenv("CVN_LOCAL_HUB_PORT", std::to_string(23000 + ::getpid() % 2000 * 2).c_str(), 1);

  testkit::child_process run("/bin/bash", {(work / "clone" / "scripts" / "run.sh").string()}, work / "run.log");
  std::optional<test::x_window> window;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        return !run.running() ||
               (window = test::find_window(x.display(), std::string(main_window_title))).has_value();
      },
      std::chrono::minutes(50), 500ms))
      << run_log_tail(work);
  ASSERT_TRUE(window) << "run.sh ended before the window opened:\n" << run_log_tail(work);

  const fs::path data_log = work / "home" / ".corvandel" / "logs" / "node.jsonl";
  const fs::path shot = fs::path(artifacts) / "run-command-window.png";
  std::size_t colours = 0;
  EXPECT_TRUE(testkit::wait_until([&] { return (colours = test::screenshot(x.display(), *window, shot)) >= 8; }, 120s,
                                  500ms))
      << "the window stayed blank";
  // The page's census poll reached the local hub: no failure is recorded.
  EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(data_log); }, 60s));
  EXPECT_EQ(read_text(data_log).find("census.error"), std::string::npos) << read_text(data_log);
  const std::string hub_log = read_text(work / "clone" / "build" / "logs" / "local-hub.log");
  EXPECT_NE(hub_log.find("tiny"), std::string::npos) << hub_log;

  test::request_close(x.display(), window->id);
  EXPECT_EQ(exit_code_of(run, 120s), 0) << run_log_tail(work);
}

}  // namespace
}  // namespace cvn::desktop
