/*
 * Keeps per-peer round-trip and failure figures and per-profile completion figures as
 * exponentially weighted averages in memory, mirrors them into an optional state store, and
 * reports each sample as a telemetry event. A peer's record is filled from the store the first
 * time a recording call touches it and is then updated in place; snapshot never loads.
 * table_mutex_ guards the map and store_mutex_ the store, always taken in that order. Each
 * recording call folds under the table lock, copies the results out, and writes them to the store
 * after releasing it.
 */
#include "cvn/node/network_metrics.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cvn/identity/timestamp.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::node {
namespace {

using telemetry::telemetry_level;

// The only keys ever written; check_metric_key refuses any other before a store write.
constexpr std::array<std::string_view, 11> metric_vocabulary = {
    metric_rtt_p50_ms,     metric_rtt_p95_ms,          metric_rtt_jitter_ms,
    metric_failure_count,  metric_ttft_ms,             metric_itl_mean_ms,
    metric_total_ms,       metric_prefill_tokens_per_ms, metric_decode_tokens_per_ms,
    metric_advertised_queue_ms, metric_completion_count};

// The first sample becomes the average; later ones blend in. If ewma_sample_weight were 0.2, an
// average of 10 and a sample of 20 would give 0.2*20 + 0.8*10 = 12.
void fold(std::optional<double>& average, double sample) {
  average = average ? ewma_sample_weight * sample + (1.0 - ewma_sample_weight) * *average : sample;
}

// Counters stop at the largest uint64 instead of wrapping to 0.
std::uint64_t add_one_saturating(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// A stored float back to a count: fraction dropped, NaN and negatives as 0,
// values beyond the range as its largest value.
std::uint64_t to_count(double v) {
  // The negated test also catches NaN, since every comparison with NaN is false.
  if (!(v > 0.0)) return 0;
  // This is 2^64; from there up the conversion to uint64 would be undefined, so it saturates.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Fixed-point text with `digits` after the point, as the events show times.
std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Room for the largest finite double in %f form, about 309 integer digits, plus the few fraction
  // digits used here.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

network_metrics::network_metrics(std::shared_ptr<telemetry::telemetry> telemetry,
                                 std::optional<store::state_store> store, unix_ms_clock clock)
    : telemetry_(std::move(telemetry)), clock_(std::move(clock)), store_(std::move(store)) {}

// An injected clock, when set, replaces wall time for every updated_at_ms.
std::uint64_t network_metrics::now_ms() const { return clock_ ? clock_() : unix_time_ms(); }

// Preloads each listed peer, so values persisted earlier appear in snapshots before any new sample
// arrives.
void network_metrics::load_peer_metrics() {
  if (!store_) return;
  result<std::vector<std::string>, store::store_error> peers;
  {
    // The list is read under the store lock alone; peer_metrics_entry takes it again inside the
    // table lock, keeping the table-then-store order.
    std::lock_guard store_lock(store_mutex_);
    peers = store_->list_metric_peers();
  }
  if (!peers) return;  // nothing loaded, nothing reported
  std::lock_guard table_lock(table_mutex_);
  for (const auto& peer : *peers) peer_metrics_entry(peer, true);
}

// Returns the peer's record, creating it on first use; the caller must hold table_mutex_. With
// load set and a store present, a new record is filled from stored averages and per-profile rows.
network_metrics::peer_metrics& network_metrics::peer_metrics_entry(const std::string& peer_id, bool load) {
  if (auto it = peers_.find(peer_id); it != peers_.end()) return it->second;
  peer_metrics loaded;
  if (load && store_) {
    std::lock_guard store_lock(store_mutex_);
    auto read = [&](std::string_view key) -> std::optional<double> {
      auto v = store_->get_ewma_observation(peer_id, key);
      return v ? *v : std::nullopt;  // a failed read counts as absent
    };
    loaded.rtt_p50_ms = read(metric_rtt_p50_ms);
    loaded.rtt_p95_ms = read(metric_rtt_p95_ms);
    loaded.rtt_jitter_ms = read(metric_rtt_jitter_ms);
    loaded.failure_count = to_count(read(metric_failure_count).value_or(0.0));
    // A failed row listing leaves profiles empty; a row with an unknown metric still creates an
    // empty profile entry.
    if (auto rows = store_->list_peer_metrics(peer_id)) {
      for (const auto& row : *rows) {
        auto& p = loaded.profiles[row.profile_id];
        if (row.metric == metric_ttft_ms) p.ttft_ms = row.value;
        else if (row.metric == metric_itl_mean_ms) p.itl_mean_ms = row.value;
        else if (row.metric == metric_total_ms) p.total_ms = row.value;
        else if (row.metric == metric_prefill_tokens_per_ms) p.prefill_tokens_per_ms = row.value;
        else if (row.metric == metric_decode_tokens_per_ms) p.decode_tokens_per_ms = row.value;
        else if (row.metric == metric_advertised_queue_ms) p.advertised_queue_ms = row.value;
        else if (row.metric == metric_completion_count) p.completion_count = to_count(row.value);
      }
    }
  }
  // A record with nothing worth keeping (a stored jitter alone) starts
  // empty.
  const bool empty = !loaded.rtt_p50_ms && !loaded.rtt_p95_ms && loaded.failure_count == 0 &&
                     loaded.profiles.empty();
  return peers_.emplace(peer_id, empty ? peer_metrics{} : std::move(loaded)).first->second;
}

// Returns true for an unknown key, meaning skip the write; both persist helpers rely on this
// inverted sense.
bool network_metrics::check_metric_key(std::string_view key) {
  for (auto known : metric_vocabulary) {
    if (key == known) return false;
  }
  // The key itself is not logged: it may be anything a caller passed.
  telemetry_->record_event(telemetry_level::warn, "net.metrics.invalid_key",
                           {{"metric_len", std::to_string(key.size())}});
  return true;
}

void network_metrics::persist_ewma_metric(std::string_view peer_id, std::string_view key, double value) {
  if (check_metric_key(key) || !store_) return;
  std::lock_guard store_lock(store_mutex_);
  // A failed write is reported, not retried; the in-memory average still holds the value.
  if (auto r = store_->put_ewma_observation(peer_id, key, value); !r) {
    telemetry_->record_event(telemetry_level::warn, "net.metrics.persist_failed",
                             {{"metric", key}, {"error", store::display_text(r.error())}});
  }
}

void network_metrics::persist_peer_metric(std::string_view peer_id, std::string_view profile_id,
                                          std::string_view key, std::optional<double> value) {
  // An average never sampled is not written, so the store holds only values that exist.
  if (!value || check_metric_key(key) || !store_) return;
  std::lock_guard store_lock(store_mutex_);
  if (auto r = store_->put_peer_metric(peer_id, profile_id, key, *value); !r) {
    telemetry_->record_event(telemetry_level::warn, "net.metrics.persist_failed",
                             {{"metric", key}, {"error", store::display_text(r.error())}});
  }
}

void network_metrics::record_rtt_sample(std::string_view peer_id, const rtt_summary& summary) {
  const auto now = now_ms();
  const std::string peer(peer_id);
  double p50 = 0, p95 = 0, jitter = 0;
  {
    std::lock_guard table_lock(table_mutex_);
    // Loading on first touch makes this sample fold into the persisted averages rather than start
    // afresh.
    auto& m = peer_metrics_entry(peer, true);
    fold(m.rtt_p50_ms, summary.p50_ms);
    fold(m.rtt_p95_ms, summary.p95_ms);
    fold(m.rtt_jitter_ms, summary.jitter_ms);
    m.rtt_sample_count = add_one_saturating(m.rtt_sample_count);
    m.updated_at_ms = now;
    // fold always sets its average, so these dereferences cannot meet an empty optional.
    p50 = *m.rtt_p50_ms;
    p95 = *m.rtt_p95_ms;
    jitter = *m.rtt_jitter_ms;
  }
  // The store is written after the table lock is released, so a slow store blocks only other store
  // users.
  persist_ewma_metric(peer, metric_rtt_p50_ms, p50);
  persist_ewma_metric(peer, metric_rtt_p95_ms, p95);
  persist_ewma_metric(peer, metric_rtt_jitter_ms, jitter);
  telemetry_->record_event(telemetry_level::info, "net.rtt",
                           {{"peer", peer},
                            {"probe_p50_ms", fixed(summary.p50_ms, 3)},
                            {"ewma_p50_ms", fixed(p50, 3)},
                            {"p95_ms", fixed(summary.p95_ms, 3)},
                            {"jitter_ms", fixed(summary.jitter_ms, 3)}});
  telemetry_->observe_value("net.rtt.p50", summary.p50_ms);
}

void network_metrics::record_peer_failure(std::string_view peer_id, std::string_view stage) {
  const std::string peer(peer_id);
  std::uint64_t count = 0;
  {
    std::lock_guard table_lock(table_mutex_);
    auto& m = peer_metrics_entry(peer, true);
    // The failure count is a plain counter, kept in the averages table as a double.
    m.failure_count = add_one_saturating(m.failure_count);
    count = m.failure_count;
  }
  persist_ewma_metric(peer, metric_failure_count, static_cast<double>(count));
  telemetry_->record_event(telemetry_level::warn, "net.failure", {{"peer", peer}, {"stage", stage}});
}

void network_metrics::record_completion_sample(const completion_sample& s) {
  const auto now = now_ms();
  profile_metrics after;
  {
    std::lock_guard table_lock(table_mutex_);
    // A profile's record is created on its first completion.
    auto& p = peer_metrics_entry(s.peer_id, true).profiles[s.profile_id];
    fold(p.ttft_ms, s.ttft_ms);
    fold(p.itl_mean_ms, s.itl_mean_ms);
    fold(p.total_ms, s.total_ms);
    if (s.usage) {
      // A rate needs tokens and a positive time, so zero or negative durations are skipped instead
      // of divided by; 512 prompt tokens in 256 ms fold in 2 tokens per ms.
      if (s.usage->prompt_tokens != 0 && s.usage->prefill_ms > 0.0) {
        fold(p.prefill_tokens_per_ms, static_cast<double>(s.usage->prompt_tokens) / s.usage->prefill_ms);
      }
      if (s.usage->completion_tokens != 0 && s.usage->decode_ms > 0.0) {
        fold(p.decode_tokens_per_ms, static_cast<double>(s.usage->completion_tokens) / s.usage->decode_ms);
      }
    }
    // The advertised queue time replaces the stored one rather than being averaged.
    if (s.advertised_queue_ms) p.advertised_queue_ms = static_cast<double>(*s.advertised_queue_ms);
    p.completion_count = add_one_saturating(p.completion_count);
    p.updated_at_ms = now;
    // The profile is copied whole, so the writes below see one consistent state.
    after = p;
  }
  persist_peer_metric(s.peer_id, s.profile_id, metric_ttft_ms, after.ttft_ms);
  persist_peer_metric(s.peer_id, s.profile_id, metric_itl_mean_ms, after.itl_mean_ms);
  persist_peer_metric(s.peer_id, s.profile_id, metric_total_ms, after.total_ms);
  persist_peer_metric(s.peer_id, s.profile_id, metric_prefill_tokens_per_ms, after.prefill_tokens_per_ms);
  persist_peer_metric(s.peer_id, s.profile_id, metric_decode_tokens_per_ms, after.decode_tokens_per_ms);
  persist_peer_metric(s.peer_id, s.profile_id, metric_advertised_queue_ms, after.advertised_queue_ms);
  persist_peer_metric(s.peer_id, s.profile_id, metric_completion_count,
                      static_cast<double>(after.completion_count));
  telemetry_->record_event(
      telemetry_level::info, "net.completion",
      {{"peer", s.peer_id},
       {"outcome", (s.ok ? "ok:" : "error:") + s.outcome},
       {"ttft_ms", fixed(s.ttft_ms, 1)},
       {"itl_mean_ms", fixed(s.itl_mean_ms, 3)},
       {"total_ms", fixed(s.total_ms, 1)},
       {"token_deltas", std::to_string(s.token_deltas)},
       {"advertised_queue_ms",
        s.advertised_queue_ms ? std::to_string(*s.advertised_queue_ms) : std::string("unknown")}});
  telemetry_->observe_value("net.completion.ttft", s.ttft_ms);
  telemetry_->observe_value("net.completion.total", s.total_ms);
}

peer_metrics_snapshot network_metrics::snapshot(std::string_view peer_id) {
  std::lock_guard table_lock(table_mutex_);
  // Without loading: a snapshot taken before any recording call leaves an empty entry that later
  // calls find and never fill from the store.
  const auto& m = peer_metrics_entry(std::string(peer_id), false);
  peer_metrics_snapshot out;
  out.peer_id = peer_id;
  out.rtt_p50_ms = m.rtt_p50_ms;
  out.rtt_p95_ms = m.rtt_p95_ms;
  out.rtt_jitter_ms = m.rtt_jitter_ms;
  out.updated_at_ms = m.updated_at_ms;
  out.failure_count = m.failure_count;
  out.rtt_sample_count = m.rtt_sample_count;
  for (const auto& [profile, p] : m.profiles) {
    profile_metrics_snapshot ps;
    ps.profile_id = profile;
    ps.ttft_ms = p.ttft_ms;
    ps.itl_mean_ms = p.itl_mean_ms;
    ps.total_ms = p.total_ms;
    ps.prefill_tokens_per_ms = p.prefill_tokens_per_ms;
    ps.decode_tokens_per_ms = p.decode_tokens_per_ms;
    // Kept as a double, the queue time goes back through to_count, losing its fraction.
    if (p.advertised_queue_ms) ps.advertised_queue_ms = to_count(*p.advertised_queue_ms);
    ps.updated_at_ms = p.updated_at_ms;
    ps.completion_count = p.completion_count;
    out.profiles.push_back(std::move(ps));
  }
  return out;
}

std::shared_ptr<network_metrics> open_metrics_store_task(const std::filesystem::path& state_store_path,
                                                         std::shared_ptr<telemetry::telemetry> telemetry,
                                                         network_metrics::unix_ms_clock clock) {
  // A store that fails to open leaves metrics memory-only, with a warning recorded.
  auto store = store::open_state_store(state_store_path, &identity::now_rfc3339);
  std::optional<store::state_store> held;
  if (store) {
    held.emplace(std::move(*store));
  } else {
    telemetry->record_event(telemetry_level::warn, "net.metrics.store_unavailable",
                            {{"error", store::display_text(store.error())}, {"mode", "memory-only"}});
  }
  auto metrics = std::make_shared<network_metrics>(std::move(telemetry), std::move(held), std::move(clock));
  metrics->load_peer_metrics();
  return metrics;
}

std::shared_ptr<network_metrics> new_memory_only_metrics(std::shared_ptr<telemetry::telemetry> telemetry,
                                                         network_metrics::unix_ms_clock clock) {
  // No store, so nothing is loaded or persisted.
  return std::make_shared<network_metrics>(std::move(telemetry), std::nullopt, std::move(clock));
}

}  // namespace cvn::node
