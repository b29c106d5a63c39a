// Switching hosting on and off on one node (a driver process with the real
// engine and the tiny model) against the stand-in hub in this process:
//   on:  set_hosting(on) until the listener is bound and the hub holds the
//        node's registration with it (the membership cycle set short, so the
//        figure is the node's work rather than the cycle's wait);
//   off: set_hosting(off) until its answer.
// And the memory that hosting leaves behind: 30 such cycles, no chats, with
// the node's resident memory read with hosting off, once its threads and
// descriptors have settled, after the first cycle (off_rss_first_mb) and
// after the last (off_rss_last_mb), and the growth between the two in
// percent (off_rss_growth_pct; goal: at most 20).

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/run_until.hpp"
#include "local_hub_rig.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One node against the stand-in hub, the privacy disclosure accepted.
struct bench_node {
  cvn::local_hub::hub_rig hub;
  cvn::testkit::node_harness h{CVN_BENCH_NODE_DRIVER, hub.endpoint()};
  cvn::testkit::driver_node& n = h.start_node("bench", {{"--membership-cycle-ms", "50"}, {}});
  std::size_t registrations = 0;

  bench_node() {
    if (!n.call("accept_privacy")) throw std::runtime_error("accept_privacy failed");
  }

  // On until the hub holds a new registration of this hosting period; the
  // time it took.
  std::chrono::steady_clock::duration on() {
    const auto t0 = std::chrono::steady_clock::now();
    auto on = n.call("set_hosting", {{"on", true}});
    if (!on) throw std::runtime_error("set_hosting on: " + on.error());
    if (!cvn::testkit::wait_until([&] { return hub.members.registrations().size() > registrations; }, 120s))
      throw std::runtime_error("the node never registered");
    registrations = hub.members.registrations().size();
    return std::chrono::steady_clock::now() - t0;
  }
  std::chrono::steady_clock::duration off() {
    const auto t0 = std::chrono::steady_clock::now();
    auto off = n.call("set_hosting", {{"on", false}});
    if (!off) throw std::runtime_error("set_hosting off: " + off.error());
    return std::chrono::steady_clock::now() - t0;
  }

  // The resident memory once the tasks a switch-off ends have ended: the
  // threads and descriptors hold still between two looks.
  double settled_rss_mb() {
    cvn::testkit::process_footprint now;
    if (!cvn::testkit::wait_until(
            [&] {
              const auto before = cvn::testkit::footprint_of(n.pid());
              std::this_thread::sleep_for(500ms);
              now = cvn::testkit::footprint_of(n.pid());
              return now.threads == before.threads && now.descriptors == before.descriptors;
            },
            120s))
      throw std::runtime_error("the node never settled");
    return static_cast<double>(now.rss_bytes) / 1e6;
  }
};

void HostingSwitchOnUntilRegisteredThenOff(benchmark::State& state) {
  bench_node b;
  double on_ms = 0, off_ms = 0;
  for (auto _ : state) {
    on_ms += std::chrono::duration<double, std::milli>(b.on()).count();
    off_ms += std::chrono::duration<double, std::milli>(b.off()).count();
  }
  state.counters["on_ms"] = benchmark::Counter(on_ms / static_cast<double>(state.iterations()));
  state.counters["off_ms"] = benchmark::Counter(off_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(HostingSwitchOnUntilRegisteredThenOff)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int memory_cycles = 30;

void HostingOnOffCyclesMemory(benchmark::State& state) {
  double first = 0, last = 0;
  for (auto _ : state) {
    bench_node b;
    for (int i = 1; i <= memory_cycles; ++i) {
      b.on();
      b.off();
      if (i == 1) first = b.settled_rss_mb();
    }
    last = b.settled_rss_mb();
  }
  state.counters["off_rss_first_mb"] = first;
  state.counters["off_rss_last_mb"] = last;
  state.counters["off_rss_growth_pct"] = 100.0 * (last - first) / first;
}
BENCHMARK(HostingOnOffCyclesMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
