// A swarm chat turn served by a peer over QUIC loopback (roster from a fake
// hub, the requester's dial and stream, the peer's admission, serving
// session and engine) against a local turn on the same engine (the peer's
// own executor called in process), on the tiny model: time to the first
// text and tokens per second. Each iteration runs both in turn, so the load
// of a shared machine falls on both alike; the counters are medians.
// Run: build/bench/bench_desktop_swarm.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "../libs/desktop/tests/swarm_fixture.hpp"
#include "cvn/desktop/chat/swarm_request.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "node_bench_host.hpp"

namespace {

using namespace cvn;
using clock_type = std::chrono::steady_clock;
constexpr std::uint32_t tokens_per_run = 96;

// Notes when the first "chat-delta" of a turn reaches the page.
struct timing_shell final : desktop::shell_host {
  std::atomic<std::int64_t> first_delta_ns{0};
  void emit_event(std::string_view name, std::string) override {
    if (name != "chat-delta") return;
    std::int64_t none = 0;
    first_delta_ns.compare_exchange_strong(none, clock_type::now().time_since_epoch().count());
  }
  result<void, desktop::link_error> open_url(const std::string&) override { return {}; }
};

struct swarm_bench_fixture {
  desktop::test::swarm_fixture s;
  bench::node_host host;
  testkit::temp_dir node_dir;
  std::shared_ptr<gateway::executor> engine;
  std::unique_ptr<desktop::test::serving_peer> peer;
  std::optional<node::node> b;
  std::shared_ptr<timing_shell> shell = std::make_shared<timing_shell>();

  swarm_bench_fixture() {
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    node::node_config c = testkit::tiny_model_node_config(node_dir / "b", s.swarm_profile);
    auto n = host.start(c);
    if (!n) throw std::runtime_error(node::display_text(n.error()));
    engine = n->executor;
    b.emplace(std::move(*n));
    peer = std::make_unique<desktop::test::serving_peer>(host.ioc, engine, s.swarm_profile);
    s.set_roster(nlohmann::json::array({desktop::test::swarm_row(peer->identity.peer_id(), {peer->address})}));
  }
  ~swarm_bench_fixture() {
    // The requester's cached connection to the peer goes first: while it
    // lives, the peer's side of it keeps the host's threads busy.
    {
      auto inner = s.f.lock();
      inner->last_remote_dial.reset();
    }
    peer.reset();
    host.stop(std::move(*b));
  }
};

swarm_bench_fixture& fixture() {
  static swarm_bench_fixture f;
  return f;
}

struct run_figures {
  double seconds = 0;
  double first_text_seconds = 0;
  std::uint64_t tokens = 0;
};

run_figures swarm_turn(swarm_bench_fixture& f) {
  auto turn = f.s.turn();
  turn.max_tokens = tokens_per_run;
  turn.emitter = desktop::chat_delta_emitter(f.shell);
  f.shell->first_delta_ns = 0;
  const auto start = clock_type::now();
  auto reply = f.s.run_turn(std::move(turn));
  run_figures fig;
  fig.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (!reply || !(*reply)["mode"].get<std::string>().starts_with("swarm")) {
    throw std::runtime_error("the peer did not serve the turn");
  }
  const auto first = clock_type::time_point(clock_type::duration(f.shell->first_delta_ns.load()));
  fig.first_text_seconds = std::chrono::duration<double>(first - start).count();
  fig.tokens = (*reply)["completion_tokens"].get<std::uint64_t>();
  return fig;
}

run_figures local_turn(swarm_bench_fixture& f) {
  auto request = desktop::build_swarm_inference_request(f.s.swarm_profile, std::nullopt, {{"user", "Hello there"}},
                                                        0, tokens_per_run);
  run_figures fig;
  const auto start = clock_type::now();
  auto first_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  auto run = [](std::shared_ptr<gateway::executor> engine, gateway::execution_request r,
                std::shared_ptr<std::atomic<std::int64_t>> first)
      -> asio::awaitable<result<desktop::swarm_answer, std::string>> {
    auto executing = engine->execute(std::move(r));
    auto stream = co_await std::move(executing);
    if (!stream) co_return unexpected(gateway::display_text(stream.error()));
    auto reading = desktop::chat_stream_to_end(std::move(*stream), [first](std::string_view) {
      std::int64_t none = 0;
      first->compare_exchange_strong(none, clock_type::now().time_since_epoch().count());
    });
    auto answer = co_await std::move(reading);
    if (!answer) co_return unexpected(desktop::display_text(answer.error()));
    co_return std::move(*answer);
  };
  auto answer = testkit::wait_for(f.host.ioc, run(f.engine, std::move(request), first_ns), std::chrono::minutes(3));
  fig.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (!answer) throw std::runtime_error(answer.error());
  fig.first_text_seconds =
      std::chrono::duration<double>(clock_type::time_point(clock_type::duration(first_ns->load())) - start).count();
  fig.tokens = answer->completion_tokens;
  return fig;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void BM_SwarmTurnAgainstLocalTurn(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> local_first, swarm_first, local_tps, swarm_tps, ratio;
  for (auto _ : state) {
    const run_figures l = local_turn(f);
    const run_figures w = swarm_turn(f);
    local_first.push_back(l.first_text_seconds * 1e3);
    swarm_first.push_back(w.first_text_seconds * 1e3);
    local_tps.push_back(static_cast<double>(l.tokens) / l.seconds);
    swarm_tps.push_back(static_cast<double>(w.tokens) / w.seconds);
    ratio.push_back(swarm_tps.back() / local_tps.back());
  }
  state.counters["local_first_ms"] = median(local_first);
  state.counters["swarm_first_ms"] = median(swarm_first);
  state.counters["local_tok_s"] = median(local_tps);
  state.counters["swarm_tok_s"] = median(swarm_tps);
  state.counters["tok_s_ratio"] = median(ratio);
}
BENCHMARK(BM_SwarmTurnAgainstLocalTurn)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
