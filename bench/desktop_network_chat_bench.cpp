// A swarm chat turn against a local turn on the same engine, both as the page
// asks for them (send_chat) of node driver processes with the real engine and
// the tiny model, against the stand-in hub in this process. B hosts alone and
// answers its own turns (the local turns); then A hosts too, and A's turns,
// which its own engine never answers while a peer serves, are served by B's
// engine over QUIC loopback (the swarm turns). Per turn: time from the
// command to its first "chat-delta" event, and completion tokens over the
// time to the answer. Counters are medians; the ratios are swarm over local.
// Goal: tok_s_ratio >= 0.90, first_text_extra_ms <= 10.
//
// Beside it, three requesters that ask one slow host at once (its engine
// throttled from outside, so that each answer takes a quarter of a minute
// and the last one waits longer than a requester allows for one frame):
// every turn is answered by the host, one after the other, and the engine
// is never idle between them. Counters: the wall time from the three
// commands to the last answer, the engine's own time for the three answers,
// and the largest idle gap at the engine between two answers (the time
// from one answer's last text to the next one's first, less the engine's
// time for that first piece of text at the answer's own pace; 0 when no gap
// shows beyond it). Goal: failed = 0, gap_max_ms <= 100.
// Run: build/bench/bench_desktop_network_chat.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/node/engine_task.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/process_throttle.hpp"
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

constexpr int slow_turn_tokens = 1000;

void ThreeTurnsAtOneSlowHostThroughSendChat(benchmark::State& state) {
  cvn::local_hub::hub_rig hub;
  cvn::testkit::node_harness h(CVN_BENCH_NODE_DRIVER, hub.endpoint());
  const cvn::testkit::node_options quick{{"--membership-cycle-ms", "300"}, {}};
  auto& b = h.start_node("b", quick);
  if (!b.call("set_content_carriage", {{"allowed", false}})) throw std::runtime_error("set_content_carriage failed");
  host(hub, b);
  std::vector<cvn::testkit::driver_node*> requesters;
  std::vector<std::string> peer_ids;
  for (const char* name : {"a1", "a2", "a3"}) {
    auto& a = h.start_node(name, quick);
    host(hub, a);
    requesters.push_back(&a);
    auto [recorder, lines] = cvn::telemetry::new_memory_telemetry();
    auto id = cvn::node::load_or_create_identity(a.data_dir(), *recorder);
    if (!id) throw std::runtime_error("no identity in " + a.data_dir().string());
    peer_ids.push_back(id->peer_id());
  }
  const auto engines = cvn::testkit::child_pids_named(b.pid(), "llama-server");
  if (engines.size() != 1) throw std::runtime_error("the host has no engine of its own");
  cvn::testkit::process_throttle slow(engines, 10ms, 90ms);

  for (auto _ : state) {
    const auto sent = clock_type::now();
    std::vector<std::future<cvn::result<json, std::string>>> turns;
    for (auto* a : requesters) {
      turns.push_back(std::async(std::launch::async, [a] {
        return a->call("send_chat", {{"message", prompt}, {"maxTokens", slow_turn_tokens}, {"temperature", 0}}, 600s);
      }));
    }
    int failed = 0;
    for (auto& t : turns) {
      auto reply = t.get();
      failed += !reply || !reply->value("mode", "").starts_with("swarm \u2014 remote peer");
    }
    const auto last = clock_type::now();

    // Each answer's span of text at its requester, in the host's order.
    struct span {
      clock_type::time_point first, last;
      double engine_ms = 0, first_piece_ms = 0;
    };
    std::vector<span> answers;
    double engine_ms = 0;
    for (const auto& done : b.log_events("serving.completed")) {
      const auto who = std::find(peer_ids.begin(), peer_ids.end(), done.value("peer", ""));
      if (who == peer_ids.end()) continue;
      const double prefill = std::stod(done.value("prefill_ms", "0"));
      const double decode = std::stod(done.value("decode_ms", "0"));
      const double tokens = std::stod(done.value("completion_tokens", "0"));
      span s;
      s.engine_ms = prefill + decode;
      s.first_piece_ms = prefill + (tokens > 0 ? decode * static_cast<double>(cvn::node::tokens_per_delta) / tokens : 0);
      bool seen = false;
      for (const auto& e : requesters[static_cast<std::size_t>(who - peer_ids.begin())]->events()) {
        if (e.name != "chat-delta" || e.received < sent) continue;
        if (!seen) s.first = e.received;
        s.last = e.received;
        seen = true;
      }
      if (!seen) continue;
      engine_ms += s.engine_ms;
      answers.push_back(s);
    }
    double gap_max = 0;
    for (std::size_t i = 1; i < answers.size(); ++i) {
      const double between = std::chrono::duration<double, std::milli>(answers[i].first - answers[i - 1].last).count();
      gap_max = std::max(gap_max, between - answers[i].first_piece_ms);
    }
    state.counters["failed"] = failed + static_cast<int>(requesters.size() - answers.size());
    state.counters["wall_s"] = std::chrono::duration<double>(last - sent).count();
    state.counters["answers_s"] = engine_ms / 1000.0;
    state.counters["gap_max_ms"] = gap_max;
  }
}
BENCHMARK(ThreeTurnsAtOneSlowHostThroughSendChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
