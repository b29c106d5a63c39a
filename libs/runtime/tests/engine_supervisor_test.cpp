/*
 * Tests the engine supervisor: first the argument list and token it builds, then
 * start_supervised_engine run on a private io_context that run_until drives until a condition
 * holds. The engine is either a /bin/sh script written under the engine's file name or the real
 * server on the tiny model. Each start gets a recorded_events sink and an engine_job_registry
 * through its options, so warnings and launched processes can be checked afterwards. A
 * shutdown_sender's subscription is the stop signal: the node stops either when true is sent or
 * when the sender is destroyed. Liveness is read from /proc, and a zombie counts as ended.
 */
#include "cvn/runtime/engine_supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::runtime {
namespace {

// A pins document whose only platform lists no files; test_options hands it to every start of a
// script engine.
constexpr std::string_view empty_pins =
    R"({"tag":"t1","canonical_build_hash":"h1","platforms":{"linux-x64":{"files":{}}}})";

// Keeps every warning the supervisor emits as the event name plus its ordered key-value fields;
// the mutex lets warnings arrive from another thread while the test reads them.
struct recorded_events : engine_events {
  void warn(std::string_view event, std::vector<std::pair<std::string, std::string>> fields) override {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(event), std::move(fields));
  }
  // Returns a copy taken under the lock, so the test can index it while the supervisor keeps
  // appending.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> all() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> seen;
};

// Returns the whole file as bytes; a file that cannot be opened gives an empty string, which the
// pid polls and alive() read as not yet written or not running.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In /proc/<pid>/stat the state letter sits two characters after the last ')', and searching from
// the end copes with a command name that itself contains ')'. For example, in "123 (sleep) S" the
// ')' is at 10, so stat[12] is 'S' and the process is alive. A missing file or state 'Z' reads as
// not alive, so an unreaped child counts as ended.
bool alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Writes an executable (0755) sh script named llama-server into dir; the scripts use $(dirname
// "$0") to leave their records beside themselves.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& body) {
  std::filesystem::create_directories(dir);
  const auto path = dir / "llama-server";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs one engine start on `ioc` and waits for its result.
struct start_run {
  // Empty until the start coroutine completes; tests poll has_value() through run_until.
  std::optional<cvn::result<supervised_engine, engine_start_error>> result;
};
// Only spawns the start; nothing runs until the test drives ioc. The handler rethrows an exception
// out of the io_context's run and otherwise stores the result, and it captures run by reference,
// so run must outlive every run of ioc.
void start(asio::io_context& ioc, start_run& run, engine_settings s, shutdown_receiver rx, engine_start_options o) {
  asio::co_spawn(ioc, start_supervised_engine(std::move(s), std::move(rx), std::move(o)),
                 [&run](std::exception_ptr e, cvn::result<supervised_engine, engine_start_error> r) {
                   if (e) std::rethrow_exception(e);
                   run.result.emplace(std::move(r));
                 });
}

// Options for script engines: fixed pins and a vocabulary reader that ignores the model path and
// returns an empty vocabulary. jobs is stored as a pointer, so the registry must outlive the
// start.
engine_start_options test_options(std::shared_ptr<recorded_events> events, engine_job_registry& jobs) {
  engine_start_options o;
  o.pins_document = std::string(empty_pins);
  o.read_vocabulary = [](const std::filesystem::path&) {
    return cvn::result<std::shared_ptr<const token_vocabulary>, std::string>(
        std::make_shared<const token_vocabulary>());
  };
  o.events = std::move(events);
  o.jobs = &jobs;
  return o;
}

// With only engine_model and ctx_size set, the list holds the fixed host, port, -np 1 and
// --no-webui, with no -t or -ngl. Setting threads and gpu_layers appends four more after the first
// eleven, giving 15.
TEST(EngineArguments, PassOptionalSettingsAndNeverTheToken) {
  engine_settings s;
  s.engine_model = "/m/model.gguf";
  s.ctx_size = 2048;
  EXPECT_EQ(engine_arguments(s, 8080), (std::vector<std::string>{"--host", "127.0.0.1", "--port", "8080", "-m",
                                                                  "/m/model.gguf", "-c", "2048", "-np", "1",
                                                                  "--no-webui"}));
  s.threads = 4;
  s.gpu_layers = 99;
  auto args = engine_arguments(s, 8080);
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 11, args.end()),
            (std::vector<std::string>{"-t", "4", "-ngl", "99"}));

  // Two fresh tokens must each be 32 lowercase hex characters and must differ from each other.
  auto a = new_engine_token();
  auto b = new_engine_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Each launch appends a line to launches and exits with status 3. One launch plus three restarts
// gives four lines. Each restart warns with restarts_left counting 2, 1, 0 and the exit status,
// and the fourth exit warns engine.exited with restart_budget_exhausted.
TEST(EngineSupervisor, RestartsThreeTimesThenGivesUp) {
  testkit::temp_dir dir;
  const auto exe = write_script(dir / "engine", "echo x >> \"$(dirname \"$0\")/launches\"\nexit 3");
  auto events = std::make_shared<recorded_events>();
  engine_job_registry jobs;
  shutdown_sender tx;
  asio::io_context ioc;
  start_run run;
  engine_settings s;
  s.engine_binary = exe;
  s.engine_model = dir / "model.gguf";
  start(ioc, run, s, tx.subscribe(), test_options(events, jobs));
  // Four launches and the handling of each exit must complete within 30 seconds.
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return run.result.has_value(); }, std::chrono::seconds(30)));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(display_text(run.result->error()),
            "engine spawn: engine exited before becoming healthy (load failed or restart budget exhausted)");
  EXPECT_EQ(read_file(dir / "engine" / "launches"), "x\nx\nx\nx\n");
  auto seen = events->all();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, "engine.restarting");
    EXPECT_EQ(seen[i].second.at(0), (std::pair<std::string, std::string>{"restarts_left", std::to_string(2 - i)}));
    EXPECT_EQ(seen[i].second.at(1).second, "exit status: 3");
  }
  EXPECT_EQ(seen[3].first, "engine.exited");
  EXPECT_EQ(seen[3].second.at(0).second, "restart_budget_exhausted");
  EXPECT_EQ(jobs.close_engine_jobs(), 4u);  // every launch was registered
}

// A file without the exec bit fails at launch with EACCES (13). The supervisor records exactly one
// engine.spawn_failed, whose second field names the binary and the OS error, and no restart
// warning.
TEST(EngineSupervisor, ReportsALaunchFailureOnceWithoutRestarting) {
  testkit::temp_dir dir;
  std::filesystem::create_directories(dir / "engine");
  std::ofstream(dir / "engine" / "llama-server") << "not a program";  // no exec bit
  auto events = std::make_shared<recorded_events>();
  engine_job_registry jobs;
  shutdown_sender tx;
  asio::io_context ioc;
  start_run run;
  engine_settings s;
  s.engine_binary = dir / "engine" / "llama-server";
  start(ioc, run, s, tx.subscribe(), test_options(events, jobs));
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return run.result.has_value(); }));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().kind, engine_start_errc::spawn);
  auto seen = events->all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "engine.spawn_failed");
  EXPECT_EQ(seen[0].second.at(1).second,
            "engine spawn: " + s.engine_binary.string() + ": Permission denied (os error 13)");
}

// The script never answers on its port, so with a one-second health_timeout the start fails with a
// health error. The process stays alive until the sender is destroyed, and nothing is recorded
// along the way.
TEST(EngineSupervisor, TimesOutAnUnhealthyEngineAndKillsItOnShutdown) {
  testkit::temp_dir dir;
  // Answers nothing on its port; records its pid, then waits.
  const auto exe = write_script(dir / "engine", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 300");
  auto events = std::make_shared<recorded_events>();
  engine_job_registry jobs;
  // Held in an optional so that reset() can destroy the sender, which closes the subscription the
  // supervisor watches.
  std::optional<shutdown_sender> tx(std::in_place);
  asio::io_context ioc;
  start_run run;
  engine_settings s;
  s.engine_binary = exe;
  s.health_timeout = std::chrono::seconds(1);
  start(ioc, run, s, tx->subscribe(), test_options(events, jobs));
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return run.result.has_value(); }));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(display_text(run.result->error()), "engine health: server did not become ready within 1000 ms");

  pid_t pid = 0;
  // The pid file may be missing or half written while the script starts, so the poll runs until a
  // positive pid parses from it.
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return (std::istringstream(read_file(dir / "engine" / "pid")) >> pid) && pid > 0; }));
  EXPECT_TRUE(alive(pid));  // the failed start leaves its supervisor running
  tx.reset();               // the cell closes: the node is stopping
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return !alive(pid); }));
  EXPECT_TRUE(events->all().empty());
}

// true is sent before the start begins, so the supervisor meets a stopping node and the start
// fails with a spawn error.
TEST(EngineSupervisor, RefusesToStartWhenTheNodeIsStopping) {
  testkit::temp_dir dir;
  const auto exe = write_script(dir / "engine", "exec sleep 300");
  auto events = std::make_shared<recorded_events>();
  engine_job_registry jobs;
  shutdown_sender tx;
  tx.send(true);
  asio::io_context ioc;
  start_run run;
  engine_settings s;
  s.engine_binary = exe;
  start(ioc, run, s, tx.subscribe(), test_options(events, jobs));
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return run.result.has_value(); }));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(display_text(run.result->error()), "engine spawn: node shut down while engine loaded");
}

// A wait that tells the supervisor `said` on its first `lies` calls, then
// waits for real; records the process of each call.
asio::awaitable<cvn::result<int, std::error_code>> told_wait(cvn::result<int, std::error_code> said, std::size_t lies,
                                                             launched_process* p,
                                                             std::shared_ptr<std::vector<pid_t>> waited) {
  // Each call appends its pid first, so the vector's size counts the calls. With lies = 2, calls 1
  // and 2 return said at once, and call 3 waits for the real exit.
  waited->push_back(p->pid());
  if (waited->size() <= lies) co_return said;
  co_return co_await p->wait_exit();
}

// A missing file gives an empty vector, which the polls read as not yet written.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whatever its wait says, the supervisor takes its engine for ended only
// once it has reaped it: a wait that returns while the engine runs, with a
// status or with an error, starts no second engine beside it and leaves it
// supervised, so the node's stop still ends it.
TEST(EngineSupervisor, AWaitThatReturnsWhileTheEngineRunsIsNotItsEnd) {
  struct row {
    const char* name;
    cvn::result<int, std::error_code> said;
  };
  // One false answer of each kind: exit status 0, and an ECHILD wait error.
  const row rows[] = {{"exit_status", 0}, {"wait_error", unexpected(std::error_code(ECHILD, std::system_category()))}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::temp_dir dir;
    // Records its pid at each launch, answers nothing, waits.
    const auto exe = write_script(dir / "engine", "echo $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 300");
    auto events = std::make_shared<recorded_events>();
    engine_job_registry jobs;
    std::optional<shutdown_sender> tx(std::in_place);
    asio::io_context ioc;
    start_run run;
    engine_settings s;
    s.engine_binary = exe;
    s.health_timeout = std::chrono::seconds(1);
    auto o = test_options(events, jobs);
    constexpr std::size_t lies = 2;
    auto waited = std::make_shared<std::vector<pid_t>>();
    // Replaces the supervisor's exit wait; every call receives the launched process by reference.
    o.wait_exit = [said = r.said, waited](launched_process& p) { return told_wait(said, lies, &p, waited); };
    start(ioc, run, s, tx->subscribe(), o);
    // Each wrong word comes at once; a supervisor that took it would have
    // launched again and waited for the new engine next.
    ASSERT_TRUE(testkit::run_until(ioc, [&] { return waited->size() > lies; }));
    const pid_t pid = waited->front();
    // All three wait calls must name the first pid; a call on another pid would mean a second
    // launch.
    EXPECT_EQ(*waited, std::vector<pid_t>(lies + 1, pid)) << "a second engine was started while the first ran";
    // The script writes its pid asynchronously, so the test polls; a single line proves a single
    // launch.
    ASSERT_TRUE(testkit::run_until(ioc, [&] { return !lines_of(dir / "engine" / "pids").empty(); }));
    EXPECT_EQ(lines_of(dir / "engine" / "pids"), std::vector<std::string>{std::to_string(pid)});
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(events->all().empty());

    tx.reset();  // the node stops
    EXPECT_TRUE(testkit::run_until(ioc, [&] { return !alive(pid); }));
    // Still one line after the stop, so stopping caused no relaunch.
    EXPECT_EQ(lines_of(dir / "engine" / "pids").size(), 1u);
    EXPECT_TRUE(events->all().empty());
  }
}

// The real engine on the tiny model.
class RealEngine : public ::testing::Test {
 protected:
  // The real server and tiny model from testkit, with a 512-token context and testkit's thread
  // count.
  engine_settings settings() const {
    engine_settings s;
    s.engine_binary = testkit::engine_server_path();
    s.engine_model = testkit::tiny_model_path();
    s.ctx_size = 512;
    s.threads = testkit::tiny_model_threads;
    return s;
  }
};

// Checks the following: the vocabulary is read off the io_context thread; the engine inherits none
// of the program's own variables; the token reaches the engine through LLAMA_API_KEY rather than
// its command line; and requests need that token. A SIGKILL then brings a new process that serves
// the same port and token. A stop ends it without a warning and closes given_up with no value.
TEST_F(RealEngine, StartsHealthyRestartsAfterACrashAndStopsWithTheNode) {
  auto events = std::make_shared<recorded_events>();
  engine_job_registry jobs;
  engine_start_options o;
  o.events = events;
  o.jobs = &jobs;
  // The vocabulary is read on the blocking pool, not on the thread that runs
  // the io_context (this one, inside run_until).
  asio::thread_pool pool(1);
  o.blocking = &pool;
  // A variable of the program's own is not the engine's.
  ::setenv("CVN_PARENT_PROBE", "parent-only", 1);
  std::atomic<bool> read_off_the_executor{false};
  // here is the test thread, which runs the io_context inside run_until; any other thread means
  // the read went to the pool.
  o.read_vocabulary = [&, here = std::this_thread::get_id()](const std::filesystem::path& model) {
    read_off_the_executor = std::this_thread::get_id() != here;
    return read_token_vocabulary(model);
  };
  std::optional<shutdown_sender> tx(std::in_place);
  asio::io_context ioc;
  start_run run;
  start(ioc, run, settings(), tx->subscribe(), o);
  // Up to 120 seconds, for the real model to load and pass the health check.
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return run.result.has_value(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(*run.result) << display_text(run.result->error());
  EXPECT_TRUE(read_off_the_executor);
  // A reference into run.result, valid as long as run lives.
  const auto& eng = **run.result;
  EXPECT_EQ(eng.base_url, "http://127.0.0.1:" + std::to_string(eng.port));
  EXPECT_EQ(eng.canonical_build_hash.size(), 64u);
  ASSERT_TRUE(eng.vocabulary);
  EXPECT_TRUE(eng.vocabulary->eos_token_id.has_value());
  EXPECT_GT(eng.vocabulary->token_ids.size(), 1000u);

  auto pids = jobs.list_job_process_ids();
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = static_cast<pid_t>(pids[0]);
  // cmdline holds NUL-separated arguments, so substring searches still find single arguments and
  // the token.
  const auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("--no-webui"), std::string::npos);
  EXPECT_EQ(cmdline.find(eng.token), std::string::npos) << "the token is visible to every local user";
  const auto environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
  ::unsetenv("CVN_PARENT_PROBE");
  EXPECT_NE(environ_text.find("LLAMA_API_KEY=" + eng.token), std::string::npos);
  EXPECT_EQ(environ_text.find("CVN_PARENT_PROBE"), std::string::npos) << "the engine inherited the program's variable";

  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + eng.token}};
  EXPECT_EQ(testkit::http_request(eng.port, "GET", "/v1/models", {}, auth).status, 200);
  // The same request without the bearer header is refused with 401.
  EXPECT_EQ(testkit::http_request(eng.port, "GET", "/v1/models").status, 401);

  // A crash is followed by a restart on the same port with the same token.
  ::kill(pid, SIGKILL);
  // Waits for the supervisor to notice the kill; its first warning must be engine.restarting.
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return !events->all().empty(); }));
  EXPECT_EQ(events->all().at(0).first, "engine.restarting");
  // The restarted engine refuses connections while it loads, so a throw counts as not ready; a 200
  // on the old port with the old token proves the restart.
  ASSERT_TRUE(testkit::run_until(
      ioc,
      [&] {
        try {
          return testkit::http_request(eng.port, "GET", "/health", {}, auth, std::chrono::seconds(2)).status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(120)));
  auto restarted = jobs.list_job_process_ids();
  ASSERT_EQ(restarted.size(), 1u);
  // One process is registered again, with a pid different from the killed one.
  EXPECT_NE(static_cast<pid_t>(restarted[0]), pid);

  // true asks the node to stop while the sender lives on; the other tests stop by destroying the
  // sender.
  tx->send(true);
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return !alive(static_cast<pid_t>(restarted[0])); }));
  EXPECT_EQ(events->all().size(), 1u);  // stopping records nothing
  // Nor is a stop a give-up: the cell closes without a value.
  ASSERT_TRUE(eng.given_up);
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return eng.given_up->closed(); }));
  EXPECT_EQ(eng.given_up->value(), std::nullopt);
}

// An engine that ran healthy, ended, and cannot be launched again: the
// supervisor gives up and says how the engine last ended and why the launch
// failed.
TEST_F(RealEngine, AnEngineThatCannotBeLaunchedAgainIsGivenUp) {
  testkit::temp_dir dir;
  // The engine through a link the test removes once it runs; its libraries
  // are found beside the file the link names.
  const auto link = dir / "llama-server";
  std::filesystem::create_symlink(testkit::engine_server_path(), link);
  auto events = std::make_shared<recorded_events>();
  engine_job_registry jobs;
  asio::thread_pool pool(1);
  auto o = test_options(events, jobs);
  o.read_vocabulary = read_token_vocabulary;
  o.blocking = &pool;
  shutdown_sender tx;
  asio::io_context ioc;
  start_run run;
  auto s = settings();
  s.engine_binary = link;
  start(ioc, run, s, tx.subscribe(), o);
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return run.result.has_value(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(*run.result) << display_text(run.result->error());
  const auto& given_up = (*run.result)->given_up;
  ASSERT_TRUE(given_up);
  // Before any failure, the cell holds no value.
  EXPECT_EQ(given_up->value(), std::nullopt);

  std::filesystem::remove(link);
  const auto pids = jobs.list_job_process_ids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
  // Set once the supervisor has tried and failed the relaunch.
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return given_up->value().has_value(); }));
  // The expected value holds the spawn_failed code, the SIGKILL that ended the last run, and the
  // ENOENT from the launch; the other fields are as written.
  const engine_give_up want{engine_give_up_code::spawn_failed, 1, std::nullopt, SIGKILL,
                            std::error_code(ENOENT, std::system_category())};
  EXPECT_EQ(*given_up->value(), want);
  auto seen = events->all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "engine.restarting");
  EXPECT_EQ(seen[1].first, "engine.spawn_failed");
}

// CVN_LAUNCH_HELPER gets the pid file, the server path and real engine arguments on a free port;
// it launches the engine and writes the engine's pid. The helper is then killed with SIGKILL,
// which it cannot catch or clean up after, and the engine must still end.
TEST_F(RealEngine, DiesWithTheProgramThatLaunchedIt) {
  testkit::temp_dir dir;
  const auto pid_file = dir / "engine.pid";
  const auto s = settings();
  std::vector<std::string> args = {pid_file.string(), s.engine_binary.string()};
  for (auto& a : engine_arguments(s, testkit::free_tcp_port())) args.push_back(a);
  testkit::child_process program(CVN_LAUNCH_HELPER, args);
  pid_t engine = 0;
  // wait_until polls without an io_context, since the engine is the helper's child and no
  // supervisor runs here.
  ASSERT_TRUE(testkit::wait_until([&] { return static_cast<bool>(std::ifstream(pid_file) >> engine); }));
  ASSERT_TRUE(alive(engine));
  ::kill(program.pid(), SIGKILL);
  EXPECT_TRUE(testkit::wait_until([&] { return !alive(engine); }));
}

}  // namespace
}  // namespace cvn::runtime
