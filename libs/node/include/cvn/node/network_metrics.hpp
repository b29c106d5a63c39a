#pragma once
// What this node has measured about the peers it sends requests to: probe
// round trips, failed contacts and, per model profile, the times and speeds
// of finished remote requests. Each value is an exponentially weighted
// moving average (newest sample weight 0.3), held in memory, written
// through to the state store value by value and read back when opened.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cvn/node/rtt_summary.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/peer_metrics_snapshot.hpp"

namespace cvn::node {

// Per-profile metric keys, the seven of `peer_metric_observations`.
inline constexpr std::string_view metric_ttft_ms = "ttft_ms";
inline constexpr std::string_view metric_itl_mean_ms = "itl_mean_ms";
inline constexpr std::string_view metric_total_ms = "total_ms";
inline constexpr std::string_view metric_prefill_tokens_per_ms = "prefill_tokens_per_ms";
inline constexpr std::string_view metric_decode_tokens_per_ms = "decode_tokens_per_ms";
inline constexpr std::string_view metric_advertised_queue_ms = "advertised_queue_ms";
inline constexpr std::string_view metric_completion_count = "completion_count";
// Per-peer keys of `ewma_observations`.
inline constexpr std::string_view metric_rtt_p50_ms = "rtt_p50_ms";
inline constexpr std::string_view metric_rtt_p95_ms = "rtt_p95_ms";
inline constexpr std::string_view metric_rtt_jitter_ms = "rtt_jitter_ms";
inline constexpr std::string_view metric_failure_count = "failure_count";

// Weight of the newest sample in every moving average.
inline constexpr double ewma_sample_weight = 0.3;

// The serving peer's own account of a request.
struct completion_usage {
  std::uint32_t prompt_tokens = 0;
  double prefill_ms = 0.0;
  std::uint32_t completion_tokens = 0;
  double decode_ms = 0.0;
};

// Filled by the requester side when a remote request ends.
struct completion_sample {
  bool ok = true;
  std::string outcome;  // the success or failure text
  std::string peer_id;
  std::string profile_id;
  double ttft_ms = 0.0;      // 0 when no token arrived
  double total_ms = 0.0;
  double itl_mean_ms = 0.0;  // 0 with fewer than two deltas
  std::uint32_t token_deltas = 0;
  std::optional<std::uint64_t> advertised_queue_ms;
  std::optional<completion_usage> usage;
};

// The table. Every member may be called from any thread; none fails towards
// its caller (store failures become telemetry events and the in-memory value
// stays). Locks nest only in this order: the table lock, the store lock,
// the recorder's sink lock. Calls with a store block on SQLite: run them on
// the blocking pool.
class network_metrics {
 public:
  // Unix time in whole milliseconds; 0 before 1970.
  using unix_ms_clock = std::function<std::uint64_t()>;

  network_metrics(std::shared_ptr<telemetry::telemetry> telemetry, std::optional<store::state_store> store,
                  unix_ms_clock clock = {});

  // Fills the table with every peer the store knows.
  void load_peer_metrics();

  // Folds a probe series into the peer's round-trip averages; event "net.rtt".
  void record_rtt_sample(std::string_view peer_id, const rtt_summary& summary);
  // Counts a failed contact at `stage` ("dial", "send", "stream_read",
  // "rtt_probe"); event "net.failure".
  void record_peer_failure(std::string_view peer_id, std::string_view stage);
  // Folds a finished request into its peer's and profile's averages; event
  // "net.completion".
  void record_completion_sample(const completion_sample& sample);

  // A copy of the peer's values; an unknown peer gets an empty record (not
  // loaded from the store).
  peer_metrics_snapshot snapshot(std::string_view peer_id);

  // The write-through steps the record calls use. A key outside the eleven
  // metric names is refused with the event "net.metrics.invalid_key"; a
  // failed write gives "net.metrics.persist_failed". An absent value writes
  // nothing.
  void persist_ewma_metric(std::string_view peer_id, std::string_view key, double value);
  void persist_peer_metric(std::string_view peer_id, std::string_view profile_id, std::string_view key,
                           std::optional<double> value);

 private:
  struct profile_metrics {
    std::optional<double> ttft_ms, itl_mean_ms, total_ms, prefill_tokens_per_ms, decode_tokens_per_ms,
        advertised_queue_ms;
    std::optional<std::uint64_t> updated_at_ms;  // memory only
    std::uint64_t completion_count = 0;
  };
  struct peer_metrics {
    std::optional<double> rtt_p50_ms, rtt_p95_ms, rtt_jitter_ms;
    std::optional<std::uint64_t> updated_at_ms;  // memory only
    std::unordered_map<std::string, profile_metrics> profiles;
    std::uint64_t failure_count = 0;
    std::uint64_t rtt_sample_count = 0;  // memory only
  };

  // The peer's record, loaded from the store or made empty on first use.
  // Requires table_mutex_.
  peer_metrics& peer_metrics_entry(const std::string& peer_id, bool load);
  // Whether `key` is outside the vocabulary (event recorded).
  bool check_metric_key(std::string_view key);
  std::uint64_t now_ms() const;

  std::shared_ptr<telemetry::telemetry> telemetry_;
  unix_ms_clock clock_;
  std::mutex table_mutex_;
  std::unordered_map<std::string, peer_metrics> peers_;  // guarded by table_mutex_
  std::mutex store_mutex_;
  std::optional<store::state_store> store_;  // guarded by store_mutex_; set once at construction
};

// Opens a connection of the table's own on `state_store_path` and loads
// every known peer; when the store cannot be opened it records the warning
// "net.metrics.store_unavailable" and works in memory only. Blocks: run it
// on the blocking pool.
std::shared_ptr<network_metrics> open_metrics_store_task(const std::filesystem::path& state_store_path,
                                                         std::shared_ptr<telemetry::telemetry> telemetry,
                                                         network_metrics::unix_ms_clock clock = {});

// A table with no store: nothing is loaded or written.
std::shared_ptr<network_metrics> new_memory_only_metrics(std::shared_ptr<telemetry::telemetry> telemetry,
                                                         network_metrics::unix_ms_clock clock = {});

}  // namespace cvn::node
