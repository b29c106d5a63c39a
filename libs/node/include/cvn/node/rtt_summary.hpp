#pragma once

#include <chrono>
#include <span>

namespace cvn::node {

// One series of probe round trips, in milliseconds.
struct rtt_summary {
  double p50_ms = 0.0;     // nearest-rank median of the sorted durations
  double p95_ms = 0.0;     // nearest-rank 95th percentile
  double jitter_ms = 0.0;  // mean |difference| of consecutive probes, in probe order
};

// Summarises the round trips in the order the probes were made. Ranks are
// ceil(q * n), counted from 1 and clamped to [1, n]; a single probe has no
// jitter; an empty series gives all zeros.
rtt_summary summarize_rtt(std::span<const std::chrono::nanoseconds> round_trips);

}  // namespace cvn::node
