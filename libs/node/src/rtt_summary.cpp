/*
 * Turns a run of round-trip durations into median, 95th-percentile and jitter figures in
 * milliseconds. Jitter is the mean absolute change between consecutive samples, so it is taken
 * before the sort, which would lose their order.
 */
#include "cvn/node/rtt_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace cvn::node {
namespace {

double to_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return static_cast<double>(secs.count()) * 1000.0 + static_cast<double>(nanos.count()) / 1'000'000.0;
}

double nearest_rank(const std::vector<double>& sorted, double q) {
  const auto n = sorted.size();
  // Nearest rank: with 4 samples, q=0.5 gives rank ceil(2.0)=2, the second smallest; the clamp
  // keeps a zero q at rank 1.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
  rank = std::clamp<std::size_t>(rank, 1, n);
  return sorted[rank - 1];
}

}  // namespace

rtt_summary summarize_rtt(std::span<const std::chrono::nanoseconds> round_trips) {
  if (round_trips.empty()) return {};
  std::vector<double> ms;
  ms.reserve(round_trips.size());
  for (auto d : round_trips) ms.push_back(to_ms(d));
  double jitter = 0.0;
  for (std::size_t i = 1; i < ms.size(); ++i) jitter += std::abs(ms[i] - ms[i - 1]);
  if (ms.size() > 1) jitter /= static_cast<double>(ms.size() - 1);
  std::sort(ms.begin(), ms.end());
  return {nearest_rank(ms, 0.5), nearest_rank(ms, 0.95), jitter};
}

}  // namespace cvn::node
