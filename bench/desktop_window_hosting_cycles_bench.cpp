// The window program with hosting switched off and on 30 times through its
// page, as its user does it: on a virtual display with a session bus and an
// accessibility bus of its own, the page's hosting switch pressed in the
// accessibility tree, against the stand-in hub in this process with the hub
// key the window tests' program is built for; the tiny model hosted, no
// chats. Hosting resumes at start from a prepared data directory (the first
// time on); each cycle presses the switch off until the page reads OFF, and
// on again until it reads ON and the hub holds a new registration.
//   WindowHostingCycles: the program's own resident memory (its web
//     processes apart) with hosting off, once its threads and descriptors
//     have settled, after the first cycle (off_rss_first_mb) and after the
//     last (off_rss_last_mb), and the growth between the two in percent
//     (off_rss_growth_pct; goal: at most 20).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "accessible_page.hpp"
#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "window_bench_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = cvn::desktop::test;
using test::read_text;

constexpr int cycles = 30;
// An engine start, a family engine's preparation and a registration on a
// loaded machine.
constexpr auto step_limit = 300s;

// The hub key of the window tests' program, from its seed.
cvn::identity::key_pair test_hub_key(const fs::path& dir) {
  auto seed = cvn::from_hex(CVN_BENCH_TEST_HUB_SEED_HEX);
  if (!seed) throw std::runtime_error("the test hub's seed is not hex");
  const fs::path file = dir / "hub.key";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(seed->data()),
                                              static_cast<std::streamsize>(seed->size()));
  auto key = cvn::local_hub::load_or_create_hub_key(file);
  if (!key) throw std::runtime_error(key.error());
  return std::move(*key);
}

// Whether the page's status line says this machine is in the swarm (true)
// or not (false); nothing while the line cannot be read.
std::optional<bool> in_the_swarm(AtspiAccessible* page) {
  test::node line = test::by_id(page, "swarm-line");
  const std::string text = line ? test::text_of(line.get()) : std::string();
  if (text.starts_with("\u25cf in the swarm")) return true;
  if (text.starts_with("Not in the swarm")) return false;
  return std::nullopt;
}

// The program's resident memory once the tasks a switch-off ends have
// ended: its threads and descriptors hold still between two looks.
double settled_rss_mb(pid_t pid) {
  cvn::testkit::process_footprint now;
  if (!cvn::testkit::wait_until(
          [&] {
            const auto before = cvn::testkit::footprint_of(pid);
            std::this_thread::sleep_for(500ms);
            now = cvn::testkit::footprint_of(pid);
            return now.threads == before.threads && now.descriptors == before.descriptors;
          },
          step_limit))
    throw std::runtime_error("the program never settled");
  return cvn::bench::mb(now.rss_bytes);
}

void WindowHostingCycles(benchmark::State& state) {
  for (const char* tool : {CVN_BENCH_XVFB, CVN_BENCH_DBUS_DAEMON, CVN_BENCH_A11Y_BUS_LAUNCHER}) {
    if (!*tool || !fs::exists(tool)) {
      state.SkipWithError("Xvfb, dbus-daemon and at-spi-bus-launcher are needed");
      return;
    }
  }
  cvn::testkit::temp_dir key_dir;
  cvn::bench::stand_in_hub hub(test_hub_key(key_dir.path()));
  double first = 0, last = 0;
  for (auto _ : state) {
    cvn::testkit::temp_dir dir;
    test::xvfb_session x(CVN_BENCH_XVFB, dir / "xvfb.log");
    if (!x.ready()) throw std::runtime_error("Xvfb did not start");
    cvn::bench::prepare_hosting(dir / ".corvandel", hub.hub.base_url(), hub.model);
    cvn::bench::set_environment(dir.path(), x.name(), hub.files.base_url());
    // Hosting learns its own address from the route towards this address (a
    // UDP connect, nothing sent); loopback keeps even that on this machine.
    ::setenv("CVN_ROUTE_PROBE_ADDR", "127.0.0.1:80", 1);
    test::accessibility_session buses(x, dir.path(), CVN_BENCH_DBUS_DAEMON, CVN_BENCH_A11Y_BUS_LAUNCHER);
    cvn::testkit::child_process app(CVN_BENCH_TEST_HUB_PROGRAM, {}, dir / "app.log");
    test::node document = test::page_of(app, "hosting-switch", step_limit);
    if (!document) throw std::runtime_error("the page never appeared: " + read_text(dir / "app.log"));
    AtspiAccessible* page = document.get();

    std::size_t registrations = 0;
    const fs::path log = dir / ".corvandel" / "logs" / "node.jsonl";
    // The switch pressed until the page's status line follows, and, switched
    // on, the hub holds a new registration.
    auto switch_to = [&](bool on) {
      test::node sw = test::by_id(page, "hosting-switch");
      if (!sw || !test::press(sw.get())) throw std::runtime_error("the hosting switch cannot be pressed");
      if (!test::wait_for(
              [&] { return in_the_swarm(page) == on && (!on || hub.members.registrations().size() > registrations); },
              step_limit))
        throw std::runtime_error(std::string("the page never showed hosting ") + (on ? "on: " : "off: ") +
                                 read_text(log));
      registrations = hub.members.registrations().size();
    };
    // Resumed at start: the first time on.
    if (!test::wait_for([&] { return in_the_swarm(page) == true && !hub.members.registrations().empty(); },
                        step_limit))
      throw std::runtime_error("hosting did not resume: " + read_text(log));
    registrations = hub.members.registrations().size();
    for (int i = 1; i <= cycles; ++i) {
      switch_to(false);
      if (i == 1) first = settled_rss_mb(app.pid());
      if (i < cycles) switch_to(true);
    }
    last = settled_rss_mb(app.pid());
    cvn::bench::close_and_wait(x, app);
  }
  state.counters["off_rss_first_mb"] = first;
  state.counters["off_rss_last_mb"] = last;
  state.counters["off_rss_growth_pct"] = 100.0 * (last - first) / first;
}
BENCHMARK(WindowHostingCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
