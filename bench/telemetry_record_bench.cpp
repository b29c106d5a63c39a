// Cost of one recorded event: redaction of every field and the line build,
// into a memory sink so the disk does not dominate.
#include <benchmark/benchmark.h>

#include <string>

#include "cvn/telemetry/redactor.hpp"
#include "cvn/telemetry/telemetry.hpp"

namespace {

void BM_RecordEventFiveFields(benchmark::State& state) {
  auto [t, log] = cvn::telemetry::new_memory_telemetry();
  const std::string peer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  for (auto _ : state) {
    t->record_event(cvn::telemetry::telemetry_level::info, "net.completion",
                    {{"peer", peer}, {"outcome", "ok:stop"}, {"ttft_ms", "123.4"},
                     {"itl_mean_ms", "12.345"}, {"total_ms", "2345.6"}});
  }
}
BENCHMARK(BM_RecordEventFiveFields);

void BM_RedactText(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text += "some ordinary words sk-abcdefghijkl and a digest ";
    text += std::string(64, 'e');
    text += ' ';
  }
  for (auto _ : state) benchmark::DoNotOptimize(cvn::telemetry::redact_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactText)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace
