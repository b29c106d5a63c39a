// A swarm chat turn against a local turn on the same engine, both as the page
// asks for them (send_chat) of node driver processes with the real engine and
// the tiny model, against the stand-in hub in this process. B hosts alone and
// answers its own turns (the local turns); then A hosts too, and A's turns,
// which its own engine never answers while a peer serves, are served by B's
// engine over QUIC loopback (the swarm turns). Per turn: time from the
// command to its first "chat-delta" event, and completion tokens over the
// time to the answer. Counters are medians; the ratios are swarm over local.
// Goal: tok_s_ratio >= 0.90, first_text_extra_ms <= 10.
// Run: build/bench/bench_desktop_network_chat.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/run_until.hpp"
#include "local_hub_rig.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t tokens_per_turn = 96;
constexpr int turns_per_side = 5;
constexpr const char* prompt = "Hello there";

struct turn_figures {
  double first_text_ms = 0;
  double tokens_per_second = 0;
  std::uint64_t tokens = 0;
  std::string mode;
};

// One send_chat on `n`, timed from the command to its first delta and to its answer.
turn_figures chat_turn(cvn::testkit::driver_node& n) {
  if (!n.call("clear_chat")) throw std::runtime_error("clear_chat failed");
  const std::size_t seen = n.events().size();
  const auto start = clock_type::now();
  auto reply = n.call("send_chat", {{"message", prompt}, {"maxTokens", tokens_per_turn}, {"temperature", 0}});
  const auto end = clock_type::now();
  if (!reply) throw std::runtime_error("send_chat: " + reply.error());
  turn_figures f;
  f.mode = reply->value("mode", "");
  f.tokens = reply->value("completion_tokens", std::uint64_t{0});
  f.tokens_per_second = static_cast<double>(f.tokens) / std::chrono::duration<double>(end - start).count();
  const auto events = n.events();
  for (std::size_t i = seen; i < events.size(); ++i) {
    if (events[i].name != "chat-delta") continue;
    f.first_text_ms = std::chrono::duration<double, std::milli>(events[i].received - start).count();
    break;
  }
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Hosting on, then waits until the hub holds the node's registration and the
// node has earned its lease: a turn asked before that is answered locally.
void host(cvn::local_hub::hub_rig& hub, cvn::testkit::driver_node& n) {
  if (!n.call("accept_privacy")) throw std::runtime_error("accept_privacy failed");
  auto on = n.call("set_hosting", {{"on", true}});
  if (!on) throw std::runtime_error("set_hosting: " + on.error());
  const std::string installation = n.call("get_status").value_or(json())["node"].value("installation_id", "");
  if (!cvn::testkit::wait_until([&] { return hub.registered(installation).has_value(); }, 120s))
    throw std::runtime_error("a node never registered");
  if (!cvn::testkit::wait_until([&] { return std::filesystem::exists(n.data_dir() / "lease.id"); }, 120s))
    throw std::runtime_error("a node never earned its lease");
}

void SwarmTurnAgainstLocalTurnThroughSendChat(benchmark::State& state) {
  cvn::local_hub::hub_rig hub;
  cvn::testkit::node_harness h(CVN_BENCH_NODE_DRIVER, hub.endpoint());
  const cvn::testkit::node_options quick{{"--membership-cycle-ms", "300"}, {}};
  auto& b = h.start_node("b", quick);
  auto& a = h.start_node("a", quick);
  // B serves A's turns itself rather than verifying drafts of A's engine.
  if (!b.call("set_content_carriage", {{"allowed", false}})) throw std::runtime_error("set_content_carriage failed");
  host(hub, b);

  for (auto _ : state) {
    std::vector<double> local_first, local_tps, swarm_first, swarm_tps;
    std::uint64_t local_tokens = 0, swarm_tokens = 0;
    // B alone: its own engine answers.
    for (int i = 0; i < turns_per_side; ++i) {
      const auto f = chat_turn(b);
      local_first.push_back(f.first_text_ms);
      local_tps.push_back(f.tokens_per_second);
      local_tokens = f.tokens;
    }
    host(hub, a);
    for (int i = 0; i < turns_per_side; ++i) {
      const auto f = chat_turn(a);
      if (!f.mode.starts_with("swarm")) {
        state.SkipWithError(("A's turn was not served by the swarm; its mode: " + f.mode).c_str());
        return;
      }
      swarm_first.push_back(f.first_text_ms);
      swarm_tps.push_back(f.tokens_per_second);
      swarm_tokens = f.tokens;
    }
    if (swarm_tokens != local_tokens) {
      state.SkipWithError(("the swarm reply has " + std::to_string(swarm_tokens) + " tokens, the local one " +
                           std::to_string(local_tokens))
                              .c_str());
      return;
    }
    state.counters["local_first_ms"] = median(local_first);
    state.counters["swarm_first_ms"] = median(swarm_first);
    state.counters["first_text_extra_ms"] = median(swarm_first) - median(local_first);
    state.counters["local_tok_s"] = median(local_tps);
    state.counters["swarm_tok_s"] = median(swarm_tps);
    state.counters["tok_s_ratio"] = median(swarm_tps) / median(local_tps);
    state.counters["tokens"] = static_cast<double>(swarm_tokens);
  }
}
BENCHMARK(SwarmTurnAgainstLocalTurnThroughSendChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
