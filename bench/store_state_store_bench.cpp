// Cost of the state store's write-through calls on a real file: each call
// prepares, binds, runs and finalizes one statement, as the network metrics
// do after every probe series and completion. The rollback journal's syncs
// dominate, so the figure depends on the disk under the temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "cvn/store/state_store.hpp"

namespace {

struct temp_db {
  std::filesystem::path dir;
  temp_db() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~temp_db() { std::filesystem::remove_all(dir); }
};

// A fixed stamp: the figures are the store's, not the clock's.
std::string fixed_clock() { return "2024-01-01T00:00:00Z"; }

void BM_PutPeerMetric(benchmark::State& state) {
  temp_db db;
  auto s = cvn::store::open_state_store(db.dir / "state.sqlite", fixed_clock);
  if (!s) std::abort();
  double v = 0;
  for (auto _ : state) {
    if (!s->put_peer_metric("12D3KooWpeer", "cvn1:profile", "ttft_ms", v += 1.0)) std::abort();
  }
}
BENCHMARK(BM_PutPeerMetric);

void BM_GetEwmaObservation(benchmark::State& state) {
  temp_db db;
  auto s = cvn::store::open_state_store(db.dir / "state.sqlite", fixed_clock);
  if (!s || !s->put_ewma_observation("12D3KooWpeer", "rtt_p50_ms", 1.0)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(s->get_ewma_observation("12D3KooWpeer", "rtt_p50_ms"));
}
BENCHMARK(BM_GetEwmaObservation);

void BM_OpenAndMigrateNewFile(benchmark::State& state) {
  temp_db db;
  int i = 0;
  for (auto _ : state) {
    auto s = cvn::store::open_state_store(db.dir / ("s" + std::to_string(i++) + ".sqlite"), fixed_clock);
    if (!s) std::abort();
  }
}
BENCHMARK(BM_OpenAndMigrateNewFile)->Iterations(50);

}  // namespace
