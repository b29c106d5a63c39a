// Encoding and decoding the body of a `token_delta` frame: the message a
// serving node sends once per generated piece of text, so its codec cost
// sits on every streamed token.

#include <benchmark/benchmark.h>

#include <string>

#include "cvn/types/peer_message.hpp"

namespace {

cvn::peer_message sample_delta() {
  return cvn::token_delta{"req-6f1c2a9e-47b1-4d1e-9c1a-3b2f0e5d7a11", " the quick brown \"fox\"\n", 1234};
}

void BM_EncodeTokenDelta(benchmark::State& state) {
  const cvn::peer_message m = sample_delta();
  std::string out;
  for (auto _ : state) {
    out.clear();
    cvn::encode_peer_message(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeTokenDelta);

void BM_DecodeTokenDelta(benchmark::State& state) {
  std::string text;
  cvn::encode_peer_message(sample_delta(), text);
  for (auto _ : state) {
    auto m = cvn::decode_peer_message(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTokenDelta);

}  // namespace
