// One reading of the resource panel's measurements on the real /proc: the
// tree walk over every process of the machine, and the memory figures.

#include <benchmark/benchmark.h>

#include "cvn/resource/proc_probe.hpp"

namespace {

void BM_SampleTree(benchmark::State& state) {
  auto probe = cvn::resource::open_proc_probe({});
  for (auto _ : state) benchmark::DoNotOptimize(probe->sample_tree());
}
BENCHMARK(BM_SampleTree)->Unit(benchmark::kMicrosecond);

void BM_SystemMemory(benchmark::State& state) {
  auto probe = cvn::resource::open_proc_probe({});
  for (auto _ : state) benchmark::DoNotOptimize(probe->read_system_memory());
}
BENCHMARK(BM_SystemMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
