#pragma once
// A copy of what this node has measured about one peer it sends requests to:
// its probe round trips, its failed contacts and, per model profile, the
// times and speeds of its finished requests. Plain values: the metrics table
// (in node) makes them and the shadow scheduler reads them, so they sit
// below both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvn {

struct profile_metrics_snapshot {
  std::string profile_id;
  std::optional<double> ttft_ms;
  std::optional<double> itl_mean_ms;
  std::optional<double> total_ms;
  std::optional<double> prefill_tokens_per_ms;
  std::optional<double> decode_tokens_per_ms;
  // The stored value with the fraction dropped; negative or NaN as 0,
  // beyond the range as its largest value.
  std::optional<std::uint64_t> advertised_queue_ms;
  std::optional<std::uint64_t> updated_at_ms;
  std::uint64_t completion_count = 0;
};

struct peer_metrics_snapshot {
  std::string peer_id;
  std::optional<double> rtt_p50_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> rtt_jitter_ms;
  std::optional<std::uint64_t> updated_at_ms;
  std::uint64_t failure_count = 0;
  std::uint64_t rtt_sample_count = 0;
  std::vector<profile_metrics_snapshot> profiles;  // in no particular order
};

}  // namespace cvn
