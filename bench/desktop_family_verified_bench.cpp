// A family-verified chat turn on one machine: a node on the tiny model
// drafts, the in-process family engine self-checks each window, and a
// verifier peer behind QUIC loopback verifies it with its own context on the
// same loaded model; against a local turn of the same conversation on the
// node's own engine. Tokens per second over the whole turn and their ratio
// to the local turn's, verification rounds per second, the reply's token
// count (a reply cut short of the local one's count fails the run), and the
// share of drafted tokens the rounds committed. Slower than a local turn by
// design: every round waits for the peer's signed answer.
// Run: build/bench/bench_desktop_family_verified.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "../libs/desktop/tests/family_verifier_fixture.hpp"
#include "cvn/desktop/chat/swarm_request.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/family_verified_chat.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "node_bench_host.hpp"

namespace {

using namespace cvn;
using clock_type = std::chrono::steady_clock;
constexpr std::uint32_t tokens_per_turn = 96;

struct family_fixture {
  bench::node_host host;
  testkit::temp_dir dir;
  desktop::node_identity_cell identity;
  std::shared_ptr<desktop::desktop_state> state;
  std::shared_ptr<telemetry::memory_log> log;
  std::shared_ptr<const node::verify_engine_source> source;
  std::unique_ptr<desktop::test::verifier_peer> peer;
  std::shared_ptr<gateway::executor> engine;  // the node's own, for the local turn
  node::node_identity requester{desktop::test::family_key(0x11)};

  family_fixture() {
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    node::node_config c = testkit::tiny_model_node_config(dir / "node", desktop::test::family_profile);
    auto n = host.start(c);
    if (!n) throw std::runtime_error(node::display_text(n.error()));
    engine = n->executor;
    auto hosting = std::make_shared<desktop::hosting_record>();
    hosting->node = std::move(*n);

    runtime::capi_config cc;
    cc.bundle_dir = testkit::engine_dir();
    cc.model_path = testkit::tiny_model_path();
    cc.n_ctx = 1024;
    cc.batch_window_max = 8;
    cc.n_threads = 2;
    auto family = node::load_family_engine(
        cc,
        [](const std::filesystem::path&) -> result<std::string, std::string> {
          return std::string("bench");
        },
        "family", {1, 2, 3}, engine_backend::cpu, host.blocking);
    if (!family) throw std::runtime_error(runtime::display_text(family.error()));
    source = std::make_shared<const node::verify_engine_source>(
        node::verify_engine_source{std::move(*family)});
    peer = std::make_unique<desktop::test::verifier_peer>(host.ioc, 0x21, source);

    desktop::desktop_inner inner;
    inner.data_dir = dir / "desktop";
    inner.profile_id = desktop::test::family_profile;
    inner.hosting = std::move(hosting);
    inner.family_context =
        std::make_shared<desktop::family_context>(desktop::family_context{source});
    auto [recorder, memory] = telemetry::new_memory_telemetry();
    log = memory;
    state = std::make_shared<desktop::desktop_state>(std::move(inner), recorder, &identity);
  }
  ~family_fixture() {
    peer.reset();
    engine.reset();
    std::shared_ptr<desktop::hosting_record> hosting;
    {
      auto inner = testkit::wait_for(host.ioc, state->lock());
      hosting = std::move(inner->hosting);
      inner->family_context.reset();
    }
    host.stop(std::move(hosting->node));
  }

  nlohmann::json turn() {
    desktop::family_verified_turn t{.max_tokens = tokens_per_turn,
                                    .state = state,
                                    .profile_id = desktop::test::family_profile,
                                    .messages = {{"user", "Hello there"}},
                                    .elected_address = peer->address(),
                                    .elected_peer_id = peer->peer_id(),
                                    .identity = requester,
                                    .cohort = {},
                                    .reply_sink = [](std::string) {},
                                    .lease = desktop::test::lease_token_for(requester.peer_id())};
    auto reply = testkit::wait_for(host.ioc, desktop::family_verified_chat(std::move(t)),
                                   std::chrono::minutes(3));
    if (!reply) throw std::runtime_error("the turn was not served");
    return desktop::chat_reply_json(*reply);
  }

  // The same conversation on the node's own engine: its completion tokens and seconds.
  std::pair<std::uint64_t, double> local_turn() {
    auto request = desktop::build_swarm_inference_request(desktop::test::family_profile, std::nullopt,
                                                          {{"user", "Hello there"}}, 0, tokens_per_turn);
    auto run = [](std::shared_ptr<gateway::executor> e,
                  gateway::execution_request r) -> asio::awaitable<result<desktop::swarm_answer, std::string>> {
      auto executing = e->execute(std::move(r));
      auto stream = co_await std::move(executing);
      if (!stream) co_return unexpected(gateway::display_text(stream.error()));
      auto reading = desktop::chat_stream_to_end(std::move(*stream), [](std::string_view) {});
      auto answer = co_await std::move(reading);
      if (!answer) co_return unexpected(desktop::display_text(answer.error()));
      co_return std::move(*answer);
    };
    const auto start = clock_type::now();
    auto answer = testkit::wait_for(host.ioc, run(engine, std::move(request)), std::chrono::minutes(3));
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!answer) throw std::runtime_error(answer.error());
    return {answer->completion_tokens, seconds};
  }

  // The rounds of the last turn, from its "family.engage" record.
  std::uint64_t last_rounds() const {
    const auto lines = log->lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const auto e = nlohmann::json::parse(*it);
      if (e.value("event", "") == desktop::family_engage_event)
        return std::stoull(e.value("rounds", "0"));
    }
    return 0;
  }
};

family_fixture& fixture() {
  static family_fixture f;
  return f;
}

void BM_FamilyVerifiedTurn(benchmark::State& state) {
  auto& f = fixture();
  double seconds = 0, local_seconds = 0;
  std::uint64_t tokens = 0, local_tokens = 0, rounds = 0;
  for (auto _ : state) {
    const auto [local_count, local_time] = f.local_turn();
    const auto start = clock_type::now();
    const auto reply = f.turn();
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    const auto count = reply["completion_tokens"].get<std::uint64_t>();
    // A whole reply reaches the limit or ends where the local turn ends.
    if (count < std::min<std::uint64_t>(local_count, tokens_per_turn)) {
      state.SkipWithError(("the reply was cut: " + std::to_string(count) + " tokens, the local turn's " +
                           std::to_string(local_count))
                              .c_str());
      return;
    }
    tokens += count;
    local_tokens += local_count;
    local_seconds += local_time;
    rounds += f.last_rounds();
  }
  const double tok_s = static_cast<double>(tokens) / seconds;
  state.counters["tok_s"] = tok_s;
  state.counters["local_tok_s"] = static_cast<double>(local_tokens) / local_seconds;
  state.counters["tok_s_ratio"] = tok_s / (static_cast<double>(local_tokens) / local_seconds);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
  state.counters["rounds_s"] = static_cast<double>(rounds) / seconds;
  // Each round drafts one window of this node's own tokens (the last one may
  // be shorter); the share of them committed estimates how often the peer
  // agreed with the node's drafts.
  state.counters["draft_accept_rate"] =
      rounds ? static_cast<double>(tokens) / static_cast<double>(rounds * desktop::family_max_window) : 0.0;
}
BENCHMARK(BM_FamilyVerifiedTurn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
