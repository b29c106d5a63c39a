// The window program's start and memory, each run on a virtual display of
// its own with a fresh data directory:
//   WindowStartIdle: launch until the page's first poll reaches the program
//     (page_ready_ms: the page has loaded and its script runs) and until the
//     window shows the drawn page (drawn_ms); then, after the first polls
//     have settled, the resident memory of the program with its web
//     processes (idle_rss_mb: every process's resident pages, shared ones
//     counted in each; idle_pss_mb: shared pages divided among their users);
//     then the processor use over 30 s of the window at rest, in percent of
//     one core: idle_cpu_pct for the program and its web processes together,
//     idle_program_cpu_pct and idle_web_cpu_pct for each.
//   WindowHosting: the same memory and processor use with the tiny
//     model hosted and no chat (hosting resumed at start from a prepared data
//     directory, against the stand-in hub in this process), the engines'
//     share apart (hosting_engine_cpu_pct). Only when CVN_BENCH_HUB_KEY_FILE
//     names the hub key the program was built for, as the run command builds
//     it:
//       CVN_BENCH_WINDOW_PROGRAM=build/bin/corvandel
//       CVN_BENCH_HUB_KEY_FILE=~/.cache/corvandel/local-hub/hub.key
// CVN_BENCH_WINDOW_PROGRAM names another program than this build's.
// Goals: page ready under 1.5 s; under 250 MB idle; idle_cpu_pct at most 2.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "window_bench_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = cvn::desktop::test;
using cvn::bench::close_and_wait;
using cvn::bench::mb;
using cvn::bench::set_environment;
using nlohmann::json;
using test::read_text;

// After the page is ready its first polls (status, models, hardware,
// census, resources) finish and the web process settles before memory is
// read.
constexpr auto settle_time = 5s;
// Hosting resumes 5 s after start; the engine, the node and the family
// verification engine then load and the first heartbeat goes out.
constexpr auto hosting_settle_time = 8s;
// The window at rest is measured over this long: it spans every poll
// period of the page (the longest is 30 s).
constexpr auto cpu_window = 30s;

fs::path window_program() {
  if (const char* p = std::getenv("CVN_BENCH_WINDOW_PROGRAM"); p != nullptr && *p != '\0') return p;
  return CVN_BENCH_WINDOW_PROGRAM_DEFAULT;
}

bool has_event(const fs::path& log, std::string_view event) {
  return read_text(log).find("\"event\":\"" + std::string(event) + "\"") != std::string::npos;
}

void WindowStartIdle(benchmark::State& state) {
  if (!fs::exists(CVN_BENCH_XVFB)) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  double ready_ms = 0, drawn_ms = 0, rss = 0, pss = 0, program_cpu = 0, web_cpu = 0;
  for (auto _ : state) {
    cvn::testkit::temp_dir dir;
    test::xvfb_session x(CVN_BENCH_XVFB, dir / "xvfb.log");
    if (!x.ready()) throw std::runtime_error("Xvfb did not start");
    // A hub on a closed loopback port: the model list's catalog fetch, one
    // of the page's first polls, fails at once and says so in the log.
    const fs::path data = dir / ".corvandel";
    fs::create_directories(data);
    std::ofstream(data / "config.json")
        << json{{"tracker", "http://127.0.0.1:" + std::to_string(cvn::testkit::free_tcp_port())}}.dump();
    set_environment(dir.path(), x.name(), "");
    const fs::path log = data / "logs" / "node.jsonl";

    const auto launched = std::chrono::steady_clock::now();
    cvn::testkit::child_process app(window_program(), {}, dir / "app.log");
    if (!cvn::testkit::wait_until([&] { return has_event(log, "catalog.error"); }, 120s, 5ms)) {
      throw std::runtime_error("the page never polled: " + read_text(dir / "app.log"));
    }
    const auto ready = std::chrono::steady_clock::now();
    std::optional<test::x_window> window;
    if (!cvn::testkit::wait_until(
            [&] {
              window = test::find_window(x.display(), std::string(cvn::desktop::main_window_title));
              return window && test::screenshot(x.display(), *window, dir / "shot.png") >= 8;
            },
            120s, 20ms)) {
      throw std::runtime_error("the window never showed the page");
    }
    const auto drawn = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(settle_time);
    const auto memory = test::tree_memory_of(app.pid());
    const auto cpu = test::tree_cpu_over(app.pid(), cpu_window);
    close_and_wait(x, app);

    ready_ms += std::chrono::duration<double, std::milli>(ready - launched).count();
    drawn_ms += std::chrono::duration<double, std::milli>(drawn - launched).count();
    rss += mb(memory.rss_bytes);
    pss += mb(memory.pss_bytes);
    program_cpu += cpu.program_percent;
    web_cpu += cpu.web_percent;
    state.SetIterationTime(std::chrono::duration<double>(ready - launched).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["page_ready_ms"] = ready_ms / n;
  state.counters["drawn_ms"] = drawn_ms / n;
  state.counters["idle_rss_mb"] = rss / n;
  state.counters["idle_pss_mb"] = pss / n;
  state.counters["idle_cpu_pct"] = (program_cpu + web_cpu) / n;
  state.counters["idle_program_cpu_pct"] = program_cpu / n;
  state.counters["idle_web_cpu_pct"] = web_cpu / n;
}
BENCHMARK(WindowStartIdle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void WindowHosting(benchmark::State& state) {
  const char* key_file = std::getenv("CVN_BENCH_HUB_KEY_FILE");
  if (key_file == nullptr || *key_file == '\0') {
    state.SkipWithError("set CVN_BENCH_HUB_KEY_FILE (and CVN_BENCH_WINDOW_PROGRAM) to the run command's hub key");
    return;
  }
  if (!fs::exists(CVN_BENCH_XVFB)) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  auto key = cvn::local_hub::load_or_create_hub_key(key_file);
  if (!key) throw std::runtime_error(key.error());
  cvn::bench::stand_in_hub hub(*key);

  double rss = 0, pss = 0, program_cpu = 0, web_cpu = 0, engine_cpu = 0;
  for (auto _ : state) {
    cvn::testkit::temp_dir dir;
    test::xvfb_session x(CVN_BENCH_XVFB, dir / "xvfb.log");
    if (!x.ready()) throw std::runtime_error("Xvfb did not start");
    const fs::path data = dir / ".corvandel";
    cvn::bench::prepare_hosting(data, hub.hub.base_url(), hub.model);
    set_environment(dir.path(), x.name(), hub.files.base_url());
    const fs::path log = data / "logs" / "node.jsonl";
    cvn::testkit::child_process app(window_program(), {}, dir / "app.log");
    if (!cvn::testkit::wait_until([&] { return read_text(log).find("\"outcome\":\"resumed\"") != std::string::npos; },
                                  180s, 50ms)) {
      throw std::runtime_error("hosting did not resume: " + read_text(log));
    }
    std::this_thread::sleep_for(hosting_settle_time);
    const auto memory = test::tree_memory_of(app.pid());
    const auto cpu = test::tree_cpu_over(app.pid(), cpu_window);
    close_and_wait(x, app);
    rss += mb(memory.rss_bytes);
    pss += mb(memory.pss_bytes);
    program_cpu += cpu.program_percent;
    web_cpu += cpu.web_percent;
    engine_cpu += cpu.other_percent;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["hosting_rss_mb"] = rss / n;
  state.counters["hosting_pss_mb"] = pss / n;
  state.counters["hosting_cpu_pct"] = (program_cpu + web_cpu) / n;
  state.counters["hosting_program_cpu_pct"] = program_cpu / n;
  state.counters["hosting_web_cpu_pct"] = web_cpu / n;
  state.counters["hosting_engine_cpu_pct"] = engine_cpu / n;
}
BENCHMARK(WindowHosting)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
