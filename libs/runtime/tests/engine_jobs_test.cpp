#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/runtime/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::runtime {
namespace {

template <class T>
T run(asio::awaitable<T> a) {
  return testkit::run_to_end(std::move(a));
}

launched_process launch(launch_spec spec) {
  auto p = run(launch_process(std::move(spec)));
  if (!p) throw std::system_error(p.error());
  return std::move(*p);
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::string limits_line(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return line;
  }
  return {};
}

TEST(EngineProcess, ChildEnvironmentDropsLoaderVariablesAndAddsOurs) {
  ::setenv("LD_PRELOAD", "/nonexistent/preload.so", 1);
  ::setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
  ::setenv("LLAMA_API_KEY", "inherited", 1);
  auto p = launch({"/bin/sh",
                   {"-c", R"sh(test -z "$LD_PRELOAD" && test -z "$LD_LIBRARY_PATH" && test "$LLAMA_API_KEY" = fresh && test "$(ps -o pgid= -p $$ | tr -d ' ')" = $$)sh"},
                   {{"LLAMA_API_KEY", "fresh"}},
                   0});
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("LLAMA_API_KEY");
  auto status = run(p.wait_exit());
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "environment or process group not as launched";
}

// What of the program's environment reaches the engine: a table of parent
// variables, each either passed on as it is or absent.
TEST(EngineProcess, ChildInheritsOnlyTheVariablesAnEngineNeeds) {
  struct variable {
    const char* name;
    const char* value;
    bool passes;
  };
  const std::vector<variable> table = {
      {"HOME", "/home/engine-test", true},
      {"TMPDIR", "/tmp/engine-test", true},
      {"LC_ALL", "C.UTF-8", true},
      {"XDG_CACHE_HOME", "/home/engine-test/.cache", true},
      {"CVN_PARENT_PROBE", "parent-only", false},
      {"LD_PRELOAD", "/nonexistent/preload.so", false},
      {"LD_AUDIT", "/nonexistent/audit.so", false},
      {"LLAMA_ARG_HOST", "0.0.0.0", false},  // would move the engine off loopback
      {"GGML_VK_VISIBLE_DEVICES", "7", false},
      {"HF_TOKEN", "hf_parentsecret", false},
      {"CVN_HUB_URL", "http://127.0.0.1:9", false},
  };
  testkit::temp_dir dir;
  const auto dump = dir / "environ";
  // The test's own environment comes back however the launch ends.
  struct restored_environment {
    std::map<std::string, std::optional<std::string>> saved;
    ~restored_environment() {
      for (const auto& [name, old] : saved) {
        if (old) {
          ::setenv(name.c_str(), old->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  };
  std::optional<launched_process> p;
  {
    restored_environment restore;
    for (const auto& v : table) {
      const char* old = std::getenv(v.name);
      restore.saved[v.name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(v.name, v.value, 1);
    }
    p.emplace(launch({"/bin/sh", {"-c", "cat /proc/$$/environ > \"$0\"", dump.string()}, {{"LLAMA_API_KEY", "fresh"}}, 0}));
  }
  auto status = run(p->wait_exit());
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::ifstream in(dump);
  std::map<std::string, std::string> seen;
  for (std::string entry; std::getline(in, entry, '\0');) {
    const auto eq = entry.find('=');
    seen[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  EXPECT_EQ(seen["LLAMA_API_KEY"], "fresh");
  EXPECT_TRUE(seen.contains("PATH"));
  for (const auto& v : table) {
    SCOPED_TRACE(v.name);
    if (v.passes) {
      EXPECT_EQ(seen[v.name], v.value);
    } else {
      EXPECT_FALSE(seen.contains(v.name));
    }
  }
}

TEST(EngineProcess, ReportsAProgramThatCannotBeExecuted) {
  testkit::temp_dir dir;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct row {
    const char* name;
    std::filesystem::path program;
    int want;
  };
  const row rows[] = {{"missing", dir / "missing", ENOENT}, {"no_exec_bit", dir / "not-executable", EACCES}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = run(launch_process({r.program, {}, {}, 0}));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().value(), r.want);
  }
}

TEST(EngineProcess, DiesWithTheProgramThatLaunchedIt) {
  testkit::temp_dir dir;
  const auto pid_file = dir / "child.pid";
  testkit::child_process program(CVN_LAUNCH_HELPER, {pid_file.string(), "/bin/sleep", "300"});
  pid_t child = 0;
  ASSERT_TRUE(testkit::wait_until([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> child);
  }));
  ASSERT_TRUE(alive(child));
  ::kill(program.pid(), SIGKILL);  // only the program; the engine has a group of its own
  EXPECT_TRUE(testkit::wait_until([&] { return !alive(child); }));
}

// Asio's reactor hands a descriptor it registers the state of one closed a
// moment before, and an event it had already read for the closed one then
// runs on that state: a wait on the new descriptor completes though nothing
// happened to it. Made to happen here: two pipes become readable in one
// batch of events; the wait woken by the first closes the second and runs
// `next`, which registers its descriptor before its first suspension.
asio::awaitable<void> after_a_stale_event(std::shared_ptr<asio::posix::stream_descriptor> first,
                                          std::shared_ptr<asio::posix::stream_descriptor> stale,
                                          std::function<asio::awaitable<void>()> next) {
  boost::system::error_code ec;
  co_await first->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  stale->close(ec);
  co_await next();
}

void spawn_after_a_stale_event(asio::io_context& ioc, std::function<asio::awaitable<void>()> next) {
  int a[2];
  int b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  auto first = std::make_shared<asio::posix::stream_descriptor>(ioc, a[0]);
  auto stale = std::make_shared<asio::posix::stream_descriptor>(ioc, b[0]);
  // Readable in this order before the reactor next looks: one batch, first
  // then stale.
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  ::close(a[1]);
  ::close(b[1]);
  asio::co_spawn(ioc, after_a_stale_event(first, stale, std::move(next)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(EngineProcess, AWakeThatIsNotTheExitIsWaitedThrough) {
  // The setup makes a plain wait on a pipe nobody writes to complete.
  {
    asio::io_context ioc;
    int quiet[2];
    ASSERT_EQ(::pipe2(quiet, O_CLOEXEC), 0);
    bool woke = false;
    spawn_after_a_stale_event(ioc, [&]() -> asio::awaitable<void> {
      asio::posix::stream_descriptor d(co_await asio::this_coro::executor, quiet[0]);
      boost::system::error_code ec;
      co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      woke = !ec;
    });
    ioc.run();
    ASSERT_TRUE(woke) << "the reactor no longer runs a closed descriptor's event on the next one's state";
    ::close(quiet[1]);
  }

  // The same wake on the wait for a running process is not taken for its
  // end: the wait goes on, and ends with the real end.
  asio::io_context ioc;
  auto p = launch({"/bin/sleep", {"300"}, {}, 0});
  std::optional<cvn::result<int, std::error_code>> got;
  spawn_after_a_stale_event(ioc, [&]() -> asio::awaitable<void> { got = co_await p.wait_exit(); });
  ioc.poll();
  EXPECT_FALSE(got.has_value()) << "the wait returned while the process runs: "
                                << (got && !*got ? got->error().message() : "a status");
  EXPECT_TRUE(alive(p.pid()));
  p.kill_group();
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return got.has_value(); }));
  ASSERT_TRUE(*got);
  EXPECT_TRUE(WIFSIGNALED(**got));
  EXPECT_EQ(WTERMSIG(**got), SIGKILL);
  // Reaped once; what the reap found stays the answer.
  auto again = p.try_reap();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **got);
}

// An end that came before the wait began is found without any event.
TEST(EngineProcess, AWaitForAProcessThatAlreadyEndedReturnsItsStatus) {
  auto p = launch({"/bin/sh", {"-c", "exit 7"}, {}, 0});
  ASSERT_TRUE(testkit::wait_until([&] {
    std::ifstream in("/proc/" + std::to_string(p.pid()) + "/stat");
    std::string line;
    return std::getline(in, line) && line.find(") Z ") != std::string::npos;
  }));
  auto status = run(p.wait_exit());
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST(EngineJobRegistry, RefusesAZeroCapAndAnUnknownProcess) {
  engine_job_registry jobs;
  auto zero = jobs.apply_tree_memory_cap(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(display_text(zero.error()),
            "apply_tree_memory_cap: 0 is not a cap (0 would fail every allocation)");
  EXPECT_EQ(jobs.memory_cap(), 0u);

  // A pid above pid_max can never name a process.
  auto gone = jobs.assign_to_job(1u << 30);
  ASSERT_FALSE(gone);
  EXPECT_EQ(display_text(gone.error()), "pidfd_open(1073741824): No such process (os error 3)");
  EXPECT_TRUE(jobs.list_job_process_ids().empty());
  EXPECT_EQ(jobs.close_engine_jobs(), 0u);
}

TEST(EngineJobRegistry, CapsListsAndKillsItsJobs) {
  engine_job_registry jobs;
  constexpr std::uint64_t cap = std::uint64_t{1} << 33;
  ASSERT_EQ(jobs.apply_tree_memory_cap(cap).value(), 0u);  // empty registry

  auto a = launch({"/bin/sleep", {"300"}, {}, 0});
  auto b = launch({"/bin/sleep", {"300"}, {}, 0});
  ASSERT_TRUE(jobs.assign_to_job(static_cast<std::uint32_t>(a.pid())));
  ASSERT_TRUE(jobs.assign_to_job(static_cast<std::uint32_t>(b.pid())));
  EXPECT_NE(limits_line(a.pid(), "Max data size").find(std::to_string(cap)), std::string::npos);

  auto ids = jobs.list_job_process_ids();
  std::vector<std::uint32_t> want = {static_cast<std::uint32_t>(a.pid()), static_cast<std::uint32_t>(b.pid())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  ASSERT_EQ(jobs.apply_tree_memory_cap(cap / 2).value(), 2u);
  EXPECT_NE(limits_line(b.pid(), "Max data size").find(std::to_string(cap / 2)), std::string::npos);

  // An exited engine stays registered: it lists nothing and still counts.
  b.kill_group();
  auto b_status = run(b.wait_exit());
  ASSERT_TRUE(b_status);
  EXPECT_EQ(jobs.list_job_process_ids(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(a.pid())});
  EXPECT_EQ(jobs.apply_tree_memory_cap(cap).value(), 2u);

  // The next launch releases the exited job's descriptor: engines started
  // and stopped again and again hold no more descriptors than one launch.
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  auto c = launch({"/bin/sleep", {"300"}, {}, 0});
  const auto before = open_descriptors();
  ASSERT_TRUE(jobs.assign_to_job(static_cast<std::uint32_t>(c.pid())));
  EXPECT_EQ(open_descriptors(), before);

  EXPECT_EQ(jobs.close_engine_jobs(), 3u);
  ASSERT_TRUE(run(c.wait_exit()));
  auto a_status = run(a.wait_exit());
  ASSERT_TRUE(a_status);
  EXPECT_TRUE(WIFSIGNALED(*a_status));
  EXPECT_EQ(WTERMSIG(*a_status), SIGKILL);
  EXPECT_EQ(jobs.close_engine_jobs(), 0u);
}

}  // namespace
}  // namespace cvn::runtime
