// One verification pass of the in-process engine on the tiny test model:
// the cost of a batched decode of window + 1 tokens with every logit row
// sampled, and of a sync that reuses the whole committed prefix.

#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

#include "cvn/runtime/capi_adapter.hpp"

namespace {

using namespace cvn::runtime;
namespace asio = boost::asio;
using ids = std::vector<std::uint32_t>;

// The adapter and its lease are kept together so that both live as long as the static.
struct tiny_engine {
  capi_adapter adapter;
  capi_lease lease;
};

// Built once, on first use. Its own io_context is pumped with run_one() until the load's handler
// stores a result, because no other thread runs that context.
tiny_engine& engine() {
  static tiny_engine e = [] {
    capi_config c;
    c.bundle_dir = CVN_BENCH_ENGINE_DIR;
    c.model_path = CVN_BENCH_TINY_MODEL;
    // Leaves room for the 1000-token prompt of the sync benchmark.
    c.n_ctx = 1024;
    c.batch_window_max = 32;
    c.n_threads = 1;
    auto a = register_engine_bundle(c, [](const std::filesystem::path&) -> cvn::result<std::string, std::string> {
      return std::string("bench");
    });
    if (!a) throw std::runtime_error(display_text(a.error()));
    asio::io_context ioc;
    asio::thread_pool pool(1);
    std::optional<runtime_result<capi_lease>> got;
    asio::co_spawn(ioc, capi_load(a->engine, "tiny", pool), [&](std::exception_ptr, runtime_result<capi_lease> r) {
      got.emplace(std::move(r));
    });
    while (!got) ioc.run_one();
    if (!*got) throw std::runtime_error(display_text(got->error()));
    return tiny_engine{std::move(*a), std::move(**got)};
  }();
  return e;
}

ids prompt(std::size_t n) {
  ids p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(100 + i);
  return p;
}

void BM_VerifyWindow(benchmark::State& state) {
  auto& e = engine();
  auto lock = lock_handle(*e.lease.handle);
  const engine_sampling greedy{std::nullopt, 0.0F, 1.0F, 40};
  const ids p = prompt(256);
  // The model's own continuation, so every pass accepts the whole window.
  ids window;
  ids prefix = p;
  // Builds the window from greedy steps over a growing prefix; a missing replacement adds 0.
  for (int i = 0; i < state.range(0); ++i) {
    auto out = capi_verify_window(*e.adapter.engine, *lock, prefix, {}, greedy);
    window.push_back(out->replacement.value_or(0));
    prefix.push_back(window.back());
  }
  for (auto _ : state) {
    // Every pass verifies the same 256-token prefix with the same window.
    auto out = capi_verify_window(*e.adapter.engine, *lock, p, window, greedy);
    benchmark::DoNotOptimize(out);
  }
  // Each pass samples window + 1 rows, so an argument of 4 counts 5 items per iteration.
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_VerifyWindow)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_SyncReusingThePrefix(benchmark::State& state) {
  auto& e = engine();
  auto lock = lock_handle(*e.lease.handle);
  const ids p = prompt(static_cast<std::size_t>(state.range(0)));
  (void)capi_sync_tokens(*e.adapter.engine, *lock, p, false);
  for (auto _ : state) {
    auto r = capi_sync_tokens(*e.adapter.engine, *lock, p, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyncReusingThePrefix)->Arg(256)->Arg(1000);

}  // namespace
