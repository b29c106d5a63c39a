// Switching hosting on and off on one node (a driver process with the real
// engine and the tiny model) against the stand-in hub in this process:
//   on:  set_hosting(on) until the listener is bound and the hub holds the
//        node's registration with it (the membership cycle set short, so the
//        figure is the node's work rather than the cycle's wait);
//   off: set_hosting(off) until its answer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/run_until.hpp"
#include "local_hub_rig.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void HostingSwitchOnUntilRegisteredThenOff(benchmark::State& state) {
  cvn::local_hub::hub_rig hub;
  cvn::testkit::node_harness h(CVN_BENCH_NODE_DRIVER, hub.endpoint());
  auto& n = h.start_node("bench", {{"--membership-cycle-ms", "50"}, {}});
  if (!n.call("accept_privacy")) throw std::runtime_error("accept_privacy failed");
  std::size_t seen = 0;
  double on_ms = 0, off_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto on = n.call("set_hosting", {{"on", true}});
    if (!on) throw std::runtime_error("set_hosting on: " + on.error());
    const std::string installation = on->value("installation_id", "");
    // A new registration for this hosting period.
    if (!cvn::testkit::wait_until([&] { return hub.members.registrations().size() > seen; }, 120s))
      throw std::runtime_error("the node never registered");
    seen = hub.members.registrations().size();
    const auto t1 = std::chrono::steady_clock::now();
    auto off = n.call("set_hosting", {{"on", false}});
    if (!off) throw std::runtime_error("set_hosting off: " + off.error());
    const auto t2 = std::chrono::steady_clock::now();
    on_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    off_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["on_ms"] = benchmark::Counter(on_ms / static_cast<double>(state.iterations()));
  state.counters["off_ms"] = benchmark::Counter(off_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(HostingSwitchOnUntilRegisteredThenOff)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
