// Cooperative verification rounds over QUIC loopback on the tiny model: a
// verifier hosting through the composed serving loop with the family engine,
// and a requester that drafts its own greedy continuation with an engine of
// its own and has windows of 1, 4, 8 and 32 tokens verified. Each round's
// time is the requester's whole round (proposal, verification, signed
// result, commit sent); the drafting between rounds is not counted. The
// counters give rounds per second, accepted draft tokens per round and the
// share of the window accepted, committed tokens per second, and the
// verifier's claimed verify pass beside the requester's measured round trip
// (both whole milliseconds, as the wire carries them). BM_LocalGreedyDecode
// is the same model's in-process greedy decode, one token a step.
// Run: build/bench/bench_node_verifydrafts.

#include <benchmark/benchmark.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../libs/node/tests/verifydrafts_fakes.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/libp2p_backend.hpp"

namespace {

using namespace cvn;
using ids = std::vector<std::uint32_t>;
using clock_type = std::chrono::steady_clock;

// The cooperative session opens with family_sampling, while the drafter decodes with
// greedy_sampling; the two differ only in their second value.
const session::generation_params family_sampling{std::nullopt, 1.0F, 1.0F, 40};
const runtime::engine_sampling greedy_sampling{std::nullopt, 0.0F, 1.0F, 40};
// Rounds per session: with windows of 32 they commit 3300 tokens, within
// the granted 4096 and the 4096-token context.
constexpr int rounds_per_run = 100;

// Both the verifier's family engine and the requester's drafter are separate engines built from
// this config. A batch window of 32 matches the largest window benchmarked.
runtime::capi_config tiny_config() {
  runtime::capi_config c;
  c.bundle_dir = CVN_BENCH_ENGINE_DIR;
  c.model_path = CVN_BENCH_TINY_MODEL;
  c.n_ctx = 4096;
  c.batch_window_max = 32;
  c.n_threads = 1;
  return c;
}

// Runs `a` on `ioc`, which the fixture's threads run, and waits for its
// value; unlike testkit::wait_for it takes values without a default.
template <class T>
T wait_for(asio::io_context& ioc, asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto run = [](asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
    out->set_value(co_await std::move(op));
  };
  asio::co_spawn(ioc, run(std::move(a), p), [p](std::exception_ptr e) {
    if (e) p->set_exception(e);
  });
  return f.get();
}

// Accepts any bundle path and gives the same text for it.
result<std::string, std::string> accept_bundle(const std::filesystem::path&) { return std::string("bench"); }

// Sixteen ids, 200 to 215. They serve as the family engine's prompt, the session's pinned prompt
// and the drafter's starting prefix, so both sides begin from the same tokens.
ids prompt() {
  ids p(16);
  for (std::uint32_t i = 0; i < p.size(); ++i) p[i] = 200 + i;
  return p;
}

struct verify_fixture {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while idle; it is reset in the destructor so that the threads
  // can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  // Two threads used to load the engines.
  asio::thread_pool pool{2};
  identity::key_pair verifier_keys = node::test::key_from_byte(1);
  identity::key_pair requester_keys = node::test::key_from_byte(2);
  // Seeded with the verifier's key, so the listener speaks as the verifier; open() dials with the
  // verifier's public key to match.
  transport::libp2p_backend backend{verifier_keys.seed()};
  std::shared_ptr<telemetry::telemetry> recorder = telemetry::new_memory_telemetry().first;
  runtime::shutdown_sender stop;
  std::optional<transport::listener_task_handle> listener;
  std::string address;
  // Optional because the drafter and its lease can only be made once the io_context threads are
  // running.
  std::optional<runtime::capi_adapter> drafter;
  std::optional<runtime::capi_lease> drafts;

  // The threads start first, because every wait_for below blocks until one of them runs the
  // operation.
  verify_fixture() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    auto family = node::load_family_engine(tiny_config(), accept_bundle, "family", prompt(), engine_backend::cpu, pool);
    if (!family) throw std::runtime_error(runtime::display_text(family.error()));
    auto identity = std::make_shared<const node::node_identity>(verifier_keys);
    auto bundle = std::make_shared<node::family_verifier_bundle>();
    bundle->config = node::family_verifier_config(node::test::served_profile, identity);
    bundle->engine_source =
        std::make_shared<node::verify_engine_source>(node::verify_engine_source{std::move(*family)});
    bundle->roster = std::make_shared<node::family_lease_roster>(node::test::test_hub().verifying());
    // The composed loop takes the engine from the bundle, so the executor and admission slots stay
    // null here.
    node::serving_context ctx{
        node::test::served_profile, identity, nullptr, node::test::test_hub().verifying(), nullptr, recorder, {}, {}};

    auto quic = transport::new_quic_transport(backend, ioc.get_executor());
    if (!quic || !quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      throw std::runtime_error("listen");
    }
    address = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
    auto [tx, rx] = transport::make_listener_queue(ioc.get_executor());
    listener =
        transport::spawn_listener_task(ioc.get_executor(), transport::listener_source(std::move(*quic)), std::move(tx));
    auto queue = node::spawn_serving_accept_loops(ioc.get_executor(), std::move(rx),
                                                  std::make_shared<node::relay_slot>(), recorder);
    asio::co_spawn(ioc, node::composed_serving_loop(bundle, ctx, std::move(queue), stop.subscribe()),
                   [](std::exception_ptr) {});

    auto own = runtime::register_engine_bundle(tiny_config(), accept_bundle);
    if (!own) throw std::runtime_error(runtime::display_text(own.error()));
    drafter.emplace(std::move(*own));
    auto lease = wait_for(ioc, runtime::capi_load(drafter->engine, "drafts", pool));
    if (!lease) throw std::runtime_error(runtime::display_text(lease.error()));
    drafts.emplace(std::move(*lease));
  }

  // Serving and the listener stop before the work guard goes, so their tasks can finish; the
  // threads are joined only after ioc.stop().
  ~verify_fixture() {
    stop.send(true);
    listener->stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  // The drafter's greedy continuation of `prefix`, one token a step.
  ids greedy(const ids& prefix, std::size_t n) {
    // One lock is held over every step, so each step sees the state the one before it left.
    auto lock = runtime::lock_handle(*drafts->handle);
    ids out;
    ids p = prefix;
    for (std::size_t i = 0; i < n; ++i) {
      // With an empty window, the pass gives back the next token as `replacement`. Each step sends
      // the whole prefix, one token longer than the last.
      auto next = runtime::capi_verify_window(*drafter->engine, *lock, p, {}, greedy_sampling);
      if (!next || !next->replacement) throw std::runtime_error("the drafter found no next token");
      out.push_back(*next->replacement);
      p.push_back(*next->replacement);
    }
    return out;
  }

  // Each call dials again and opens a new session on that connection, with 30 s round and I/O
  // timeouts.
  node::cooperative_session open() {
    auto dialled = wait_for(ioc, transport::dial_direct(requester_keys.seed(), address, verifier_keys.public_key(),
                                                        std::chrono::seconds(10)));
    if (!dialled) throw std::runtime_error(transport::display_text(dialled.error()));
    const auto requester_peer = transport::peer_id::from_ed25519_key(requester_keys.public_key()).to_text();
    node::open_params p{.sampling = family_sampling,
                        .profile_id = node::test::served_profile,
                        .lease = node::test::current_lease(requester_peer),
                        .pin_prompt = prompt(),
                        .round_timeout = std::chrono::seconds(30),
                        .io_timeout = std::chrono::seconds(30),
                        .budget = {1, 600, 4096},
                        .verifier_key = verifier_keys.verifying(),
                        .deadline_ms = 20000};
    auto opened = wait_for(ioc, node::open_cooperative_session(std::move(p), std::move(*dialled), recorder,
                                                               node::node_identity(requester_keys)));
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
  }
};

verify_fixture& fixture() {
  static verify_fixture f;
  return f;
}

// Wraps the round so that wait_for gets an awaitable of one concrete type; the window is taken by
// value and moved on.
asio::awaitable<result<node::round_outcome, node::round_error>> one_round(node::cooperative_session* cs,
                                                                          std::shared_ptr<telemetry::telemetry> t,
                                                                          ids window) {
  co_return co_await node::run_verify_round(*cs, std::move(t), std::move(window));
}

// Each argument opens one session. Every iteration drafts n tokens from the prompt plus all tokens
// committed so far, and that drafting lies outside the timed span.
void BM_VerifyRoundsOverQuic(benchmark::State& state) {
  auto& f = fixture();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto cs = f.open();
  const ids p = prompt();
  double seconds = 0;
  std::uint64_t rounds = 0, accepted = 0, committed = 0, verify_ms = 0, trip_ms = 0;
  for (auto _ : state) {
    const ids draft = f.greedy(
        [&] {
          ids all = p;
          all.insert(all.end(), cs.committed_tokens.begin(), cs.committed_tokens.end());
          return all;
        }(),
        n);
    const auto start = clock_type::now();
    auto out = wait_for(f.ioc, one_round(&cs, f.recorder, draft));
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!out) {
      state.SkipWithError(std::string(node::display_text(out.error().kind)).c_str());
      return;
    }
    // Only the round itself becomes the iteration's time.
    state.SetIterationTime(took);
    seconds += took;
    ++rounds;
    accepted += out->accepted_prefix_len;
    committed += out->accepted_tokens.size();
    verify_ms += out->verify_pass_ms;
    trip_ms += out->round_trip_ms;
  }
  // Guards against zero rounds. For example, with n = 4, 300 accepted tokens over 100 rounds give
  // 3 per round and an accepted_share of 0.75.
  const auto per_round = [&](double v) { return rounds > 0 ? v / static_cast<double>(rounds) : 0; };
  state.counters["rounds_per_s"] = seconds > 0 ? static_cast<double>(rounds) / seconds : 0;
  state.counters["accepted_per_round"] = per_round(static_cast<double>(accepted));
  state.counters["accepted_share"] = per_round(static_cast<double>(accepted)) / static_cast<double>(n);
  state.counters["committed_tokens_per_s"] = seconds > 0 ? static_cast<double>(committed) / seconds : 0;
  state.counters["verify_pass_ms"] = per_round(static_cast<double>(verify_ms));
  state.counters["round_trip_ms"] = per_round(static_cast<double>(trip_ms));
}
BENCHMARK(BM_VerifyRoundsOverQuic)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(rounds_per_run)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// It uses the same drafter lease as the rounds. Each iteration decodes one token over the whole
// prefix, so 400 iterations grow it from 16 to 416 tokens; kIsRate divides the count by the
// elapsed time.
void BM_LocalGreedyDecode(benchmark::State& state) {
  auto& f = fixture();
  ids p = prompt();
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    p.push_back(f.greedy(p, 1).front());
    ++tokens;
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalGreedyDecode)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
