#pragma once
// The node's durable records in one SQLite file at schema version 4.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/store/store_error.hpp"
#include "cvn/types/result.hpp"

namespace cvn::store {

inline constexpr std::int64_t current_schema_version = 4;

// A row of `artifacts`: the local model file of a profile.
struct artifact_record {
  std::string path;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string state;
  bool operator==(const artifact_record&) const = default;
};

// A row of `peer_metric_observations` as listed for one peer.
struct peer_metric_row {
  std::string profile_id;
  std::string metric;
  double value = 0.0;
  bool operator==(const peer_metric_row&) const = default;
};

// A row of `job_accounting`; both times come from the caller.
struct job_accounting_row {
  std::string request_id;
  std::string peer_id;
  std::string profile_id;
  std::string outcome;
  std::string started_at;
  std::string ended_at;
  std::string usage_digest;
};

// One open connection to the state store. Not thread-safe: one thread uses
// it at a time, and a holder that shares it between tasks keeps it behind a
// lock (or on one strand of the blocking pool). Several stores may be open
// on one file, in this process or others; they coordinate only through
// SQLite's file locks and a 5000 ms busy timeout. Every call blocks for one
// statement, binds all values as parameters and prepares its statement
// afresh. Closed on destruction.
class state_store {
 public:
  // The RFC 3339 UTC text stamped into `accepted_at`, `created_at`,
  // `updated_at` and `verified_at`; taken once per call, before the
  // statement runs.
  using clock_fn = std::function<std::string()>;

  ~state_store();
  state_store(state_store&&) noexcept;
  state_store& operator=(state_store&&) noexcept;

  // Consents; `profile_id` is a consent name such as "privacy-gate".
  result<bool, store_error> has_license_acceptance(std::string_view installation_id,
                                                   std::string_view profile_id);
  result<void, store_error> record_license_acceptance(std::string_view installation_id,
                                                      std::string_view profile_id);
  // Removing an absent row is no error.
  result<void, store_error> remove_license_acceptance(std::string_view installation_id,
                                                      std::string_view profile_id);

  // Inserts the installation, or on a known id replaces only its key
  // (`created_at` keeps the first insert's time).
  result<void, store_error> upsert_installation(std::string_view installation_id,
                                                std::span<const std::uint8_t> public_key);

  // Smoothed per-peer network metrics; any metric name is accepted here.
  result<void, store_error> put_ewma_observation(std::string_view peer_id, std::string_view metric,
                                                 double value);
  result<std::optional<double>, store_error> get_ewma_observation(std::string_view peer_id,
                                                                  std::string_view metric);
  // Per-peer, per-profile metrics; `metric` must be 1 to 64 bytes of
  // [a-z0-9_] or nothing runs (invalid_metric_key).
  result<void, store_error> put_peer_metric(std::string_view peer_id, std::string_view profile_id,
                                            std::string_view metric, double value);
  // Ordered by profile id, then metric, in byte order; all rows or an error.
  result<std::vector<peer_metric_row>, store_error> list_peer_metrics(std::string_view peer_id);
  // Every peer id of either metric table, once each, ascending.
  result<std::vector<std::string>, store_error> list_metric_peers();

  result<std::optional<artifact_record>, store_error> get_artifact_record(std::string_view profile_id);
  // Replaces the whole row of the profile.
  result<void, store_error> put_artifact_record(std::string_view profile_id, std::string_view path,
                                                std::string_view sha256, std::int64_t bytes,
                                                std::string_view state);

  // Replaces the row of the request; stamps no time of its own.
  result<void, store_error> record_job_accounting(const job_accounting_row& row);

 private:
  friend result<state_store, store_error> open_state_store(const std::filesystem::path&, clock_fn);
  struct impl;
  explicit state_store(std::unique_ptr<impl> p) noexcept;
  std::unique_ptr<impl> impl_;
};

// Opens (creating when missing, never creating folders) the database at
// `path` read-write with URI names allowed, in SQLite's multi-thread mode and
// with a 5000 ms busy timeout, then migrates it forward to version 4. A
// database at a newer version is used as it is. No journal mode or other
// pragma is set. Blocks the calling thread. `now` is the clock of the
// stamps (the node passes its UTC clock, tests a fixed one); it must not be
// empty.
result<state_store, store_error> open_state_store(const std::filesystem::path& path, state_store::clock_fn now);

}  // namespace cvn::store
