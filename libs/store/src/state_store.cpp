/*
 * Persists node state in one SQLite file: opening checks the path, opens the connection and
 * migrates the schema forward before any query can run. Each public method prepares one constant
 * SQL text and binds its arguments to ?1, ?2, … through prepare_bound. It then either runs the
 * statement or reads typed columns, returning the first failure as a store_error. Writes that
 * stamp a time call the clock given at open once each, while job accounting stores the caller's
 * own times. The connection and clock live in impl, owned by state_store, so moving a store moves
 * its connection.
 */
#include "cvn/store/state_store.hpp"

#include <utility>
#include "cvn/types/text.hpp"

#include "sqlite.hpp"

namespace cvn::store {
namespace {

using detail::prepare;
using detail::statement;
using detail::step_result;

// Each migration step is one constant batch; nothing from outside ever
// enters these texts. Columns, keys and NOT NULL clauses are part of the
// file format shared with earlier builds and must not change.
constexpr const char* schema_step_1 = R"sql(
CREATE TABLE IF NOT EXISTS installations (
  id TEXT PRIMARY KEY,
  pub_key BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS license_acceptances (
  installation_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  accepted_at TEXT NOT NULL,
  PRIMARY KEY (installation_id, profile_id)
);
CREATE TABLE IF NOT EXISTS ewma_observations (
  peer_id TEXT NOT NULL,
  metric TEXT NOT NULL,
  value REAL NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (peer_id, metric)
);
CREATE TABLE IF NOT EXISTS job_accounting (
  request_id TEXT PRIMARY KEY,
  peer_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  outcome TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  usage_digest TEXT NOT NULL
);
)sql";

constexpr const char* schema_step_2 = R"sql(
CREATE TABLE IF NOT EXISTS artifacts (
  profile_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  state TEXT NOT NULL,
  verified_at TEXT NOT NULL
);
)sql";

constexpr const char* schema_step_3 = R"sql(
CREATE TABLE IF NOT EXISTS peer_metric_observations (
  peer_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  metric TEXT NOT NULL,
  value REAL NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (peer_id, profile_id, metric)
);
)sql";

constexpr const char* schema_step_4 = R"sql(
CREATE TABLE IF NOT EXISTS speculative_acceptance_observations (
  peer_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  acceptance_ewma REAL NOT NULL,
  rounds INTEGER NOT NULL,
  accepted_count INTEGER NOT NULL,
  proposed_count INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (peer_id, profile_id)
);
)sql";

struct migration_step {
  const char* batch;
  const char* set_version;  // a constant assignment: pragmas take no parameters
};

// Entry n brings a file from version n-1 to n; the static_assert keeps this table and
// current_schema_version the same length.
constexpr migration_step migration_steps[] = {
    {schema_step_1, "PRAGMA user_version = 1"},
    {schema_step_2, "PRAGMA user_version = 2"},
    {schema_step_3, "PRAGMA user_version = 3"},
    {schema_step_4, "PRAGMA user_version = 4"},
};
static_assert(std::size(migration_steps) == current_schema_version);

constexpr std::size_t max_metric_key_bytes = 64;

// Wraps a byte span so overload resolution picks the BLOB binder rather than a text or numeric
// one.
struct blob {
  std::span<const std::uint8_t> bytes;
};

// One overload per bindable type; an argument that matches none of them fails to compile in
// prepare_bound.
result<void, store_error> bind_one(statement& s, int i, std::string_view v) { return s.bind_text(i, v); }
result<void, store_error> bind_one(statement& s, int i, double v) { return s.bind_double(i, v); }
result<void, store_error> bind_one(statement& s, int i, std::int64_t v) { return s.bind_int64(i, v); }
result<void, store_error> bind_one(statement& s, int i, blob v) { return s.bind_blob(i, v.bytes); }

// Prepares `sql` and binds `args` to ?1, ?2, ... in order.
template <class... Args>
result<statement, store_error> prepare_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  auto s = prepare(db, sql);
  if (!s) return s;
  result<void, store_error> bound;
  int index = 0;
  ((bound ? (bound = bind_one(*s, ++index, args), 0) : 0), ...);
  if (!bound) return unexpected(std::move(bound).error());
  return s;
}

template <class... Args>
result<void, store_error> run_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  // For statements that return no rows: prepare, bind, then step to done.
  auto s = prepare_bound(db, sql, args...);
  if (!s) return unexpected(std::move(s).error());
  return s->run();
}

result<std::int64_t, store_error> read_user_version(sqlite3* db) {
  auto read = prepare(db, "PRAGMA user_version");
  if (!read) return unexpected(std::move(read).error());
  auto row = read->step();
  if (!row) return unexpected(std::move(row).error());
  if (*row != step_result::row) {
    return unexpected(detail::sqlite_failure(SQLITE_ERROR, "user_version returned no row"));
  }
  return read->column_int64(0);
}

// Brings the schema forward from whatever version the file says; a version
// above 4 (a newer build's file) is left as it is.
result<void, store_error> migrate_state_store(sqlite3* db) {
  // This first read is where a file that is not a database fails.
  auto version = read_user_version(db);
  if (!version) return unexpected(std::move(version).error());
  // Runs every step above the stored version in order: from version 2, steps 3 and 4; from 0 or a
  // negative version, all four; from 4 or more, none.
  for (std::int64_t step = 1; step <= current_schema_version; ++step) {
    if (*version >= step) continue;
    const auto& m = migration_steps[step - 1];
    // No transaction around a step: a step that fails half-way leaves its
    // tables and the earlier version, and "IF NOT EXISTS" makes the rerun
    // at the next open harmless.
    if (auto r = detail::exec_batch(db, m.batch); !r) return r;
    // The version is raised only after its batch succeeded, so a failed batch is retried at the
    // next open.
    if (auto r = detail::exec_batch(db, m.set_version); !r) return r;
  }
  return {};
}

// Compares single bytes, so any non-ASCII byte fails, e.g. a two-byte UTF-8 letter; "ttft_ms_2"
// passes, "TTFT" and "a.b" do not.
bool valid_metric_key(std::string_view key) noexcept {
  if (key.empty() || key.size() > max_metric_key_bytes) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Owns the connection, closed through sqlite_ptr when the store is destroyed, and the clock used
// for every stamp.
struct state_store::impl {
  detail::sqlite_ptr db;
  clock_fn now;
};

state_store::state_store(std::unique_ptr<impl> p) noexcept : impl_(std::move(p)) {}
// Defined here, where impl is complete, as unique_ptr's deleter requires.
state_store::~state_store() = default;
state_store::state_store(state_store&&) noexcept = default;
state_store& state_store::operator=(state_store&&) noexcept = default;

result<state_store, store_error> open_state_store(const std::filesystem::path& path,
                                                  state_store::clock_fn now) {
  const std::string& name = path.native();
  // c_str() would cut the name at an embedded NUL and open a different file, so such a path is
  // refused first.
  if (name.find('\0') != std::string::npos) {
    return unexpected(detail::sqlite_failure(SQLITE_CANTOPEN, "path contains a NUL character"));
  }
  // sqlite3_open_v2 takes its filename as UTF-8.
  if (!cvn::is_valid_utf8(name)) {
    return unexpected(detail::sqlite_failure(SQLITE_CANTOPEN, "path is not valid UTF-8"));
  }
  sqlite3* raw = nullptr;
  // READWRITE|CREATE creates a missing file but not missing folders; URI lets a file: name carry
  // options; NOMUTEX gives the connection no mutex of its own, so one store must not be used by
  // two threads at once.
  const int rc = sqlite3_open_v2(
      name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // SQLite may return a handle even when opening fails; wrapping it first closes it on every path
  // and lets its message be read.
  detail::sqlite_ptr db(raw);
  if (rc != SQLITE_OK) {
    // With no handle there is no connection message, so the generic text for rc is used.
    if (!db) return unexpected(detail::sqlite_failure(rc, sqlite3_errstr(rc)));
    return unexpected(detail::last_error(db.get()));
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy; two stores
  // on one file rely on this.
  sqlite3_busy_timeout(db.get(), 5000);
  if (auto m = migrate_state_store(db.get()); !m) return unexpected(std::move(m).error());
  auto p = std::make_unique<state_store::impl>();
  p->db = std::move(db);
  p->now = std::move(now);
  return state_store(std::move(p));
}

result<bool, store_error> state_store::has_license_acceptance(std::string_view installation_id,
                                                              std::string_view profile_id) {
  auto s = prepare_bound(impl_->db.get(),
                         "SELECT 1 FROM license_acceptances WHERE installation_id = ?1 AND profile_id = ?2",
                         installation_id, profile_id);
  if (!s) return unexpected(std::move(s).error());
  auto row = s->step();
  if (!row) return unexpected(std::move(row).error());
  // Any row means a match; the statement selects a constant, so no column is read.
  return *row == step_result::row;
}

result<void, store_error> state_store::record_license_acceptance(std::string_view installation_id,
                                                                 std::string_view profile_id) {
  // INSERT OR REPLACE rewrites an existing key, so a repeated acceptance takes the newer stamp.
  const std::string now = impl_->now();
  return run_bound(impl_->db.get(),
                   "INSERT OR REPLACE INTO license_acceptances (installation_id, profile_id, accepted_at) "
                   "VALUES (?1, ?2, ?3)",
                   installation_id, profile_id, std::string_view(now));
}

result<void, store_error> state_store::remove_license_acceptance(std::string_view installation_id,
                                                                 std::string_view profile_id) {
  return run_bound(impl_->db.get(),
                   "DELETE FROM license_acceptances WHERE installation_id = ?1 AND profile_id = ?2",
                   installation_id, profile_id);
}

// ON CONFLICT updates only pub_key, so created_at keeps the first call's time even though the
// clock is read on every call.
result<void, store_error> state_store::upsert_installation(std::string_view installation_id,
                                                           std::span<const std::uint8_t> public_key) {
  const std::string now = impl_->now();
  return run_bound(impl_->db.get(),
                   "INSERT INTO installations (id, pub_key, created_at) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(id) DO UPDATE SET pub_key = excluded.pub_key",
                   installation_id, blob{public_key}, std::string_view(now));
}

// The metric name is not checked here: any text, the empty one included, is a key, and a repeat
// replaces value and time.
result<void, store_error> state_store::put_ewma_observation(std::string_view peer_id,
                                                            std::string_view metric, double value) {
  const std::string now = impl_->now();
  return run_bound(impl_->db.get(),
                   "INSERT OR REPLACE INTO ewma_observations (peer_id, metric, value, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4)",
                   peer_id, metric, value, std::string_view(now));
}

result<std::optional<double>, store_error> state_store::get_ewma_observation(std::string_view peer_id,
                                                                             std::string_view metric) {
  auto s = prepare_bound(impl_->db.get(),
                         "SELECT value FROM ewma_observations WHERE peer_id = ?1 AND metric = ?2",
                         peer_id, metric);
  if (!s) return unexpected(std::move(s).error());
  auto row = s->step();
  if (!row) return unexpected(std::move(row).error());
  // No row yields an empty optional, not an error.
  if (*row == step_result::done) return std::optional<double>{};
  auto v = s->column_double(0);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<double>(*v);
}

result<void, store_error> state_store::put_peer_metric(std::string_view peer_id, std::string_view profile_id,
                                                       std::string_view metric, double value) {
  // Checked before the clock is read, so a refused key consumes no stamp; the error carries only
  // the key's length, never its text.
  if (!valid_metric_key(metric)) {
    store_error e;
    e.code = errc::invalid_metric_key;
    e.key_len = metric.size();
    return unexpected(std::move(e));
  }
  const std::string now = impl_->now();
  return run_bound(impl_->db.get(),
                   "INSERT INTO peer_metric_observations (peer_id, profile_id, metric, value, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(peer_id, profile_id, metric) DO UPDATE SET value = excluded.value, "
                   "updated_at = excluded.updated_at",
                   peer_id, profile_id, metric, value, std::string_view(now));
}

result<std::vector<peer_metric_row>, store_error> state_store::list_peer_metrics(std::string_view peer_id) {
  // ORDER BY uses binary collation by default, so profiles sort by bytes, e.g. "P_a" before "p_b".
  auto s = prepare_bound(impl_->db.get(),
                         "SELECT profile_id, metric, value FROM peer_metric_observations "
                         "WHERE peer_id = ?1 ORDER BY profile_id, metric",
                         peer_id);
  if (!s) return unexpected(std::move(s).error());
  std::vector<peer_metric_row> rows;
  while (true) {
    auto row = s->step();
    if (!row) return unexpected(std::move(row).error());
    if (*row == step_result::done) return rows;
    // A column of the wrong type in any row fails the whole call, and the rows read so far are
    // dropped.
    auto profile = s->column_text(0);
    if (!profile) return unexpected(std::move(profile).error());
    auto metric = s->column_text(1);
    if (!metric) return unexpected(std::move(metric).error());
    auto value = s->column_double(2);
    if (!value) return unexpected(std::move(value).error());
    rows.push_back({std::move(*profile), std::move(*metric), *value});
  }
}

result<std::vector<std::string>, store_error> state_store::list_metric_peers() {
  // UNION removes duplicates, so a peer present in both tables is listed once, and ORDER BY sorts
  // the combined result.
  auto s = prepare(impl_->db.get(),
                   "SELECT peer_id FROM ewma_observations UNION "
                   "SELECT peer_id FROM peer_metric_observations ORDER BY peer_id");
  if (!s) return unexpected(std::move(s).error());
  std::vector<std::string> peers;
  while (true) {
    auto row = s->step();
    if (!row) return unexpected(std::move(row).error());
    if (*row == step_result::done) return peers;
    auto peer = s->column_text(0);
    if (!peer) return unexpected(std::move(peer).error());
    peers.push_back(std::move(*peer));
  }
}

result<std::optional<artifact_record>, store_error> state_store::get_artifact_record(
    std::string_view profile_id) {
  auto s = prepare_bound(impl_->db.get(),
                         "SELECT path, sha256, bytes, state FROM artifacts WHERE profile_id = ?1",
                         profile_id);
  if (!s) return unexpected(std::move(s).error());
  auto row = s->step();
  if (!row) return unexpected(std::move(row).error());
  if (*row == step_result::done) return std::optional<artifact_record>{};
  auto path = s->column_text(0);
  if (!path) return unexpected(std::move(path).error());
  auto sha = s->column_text(1);
  if (!sha) return unexpected(std::move(sha).error());
  // bytes must be stored as INTEGER; a REAL value fails this read.
  auto bytes = s->column_int64(2);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto state = s->column_text(3);
  if (!state) return unexpected(std::move(state).error());
  return std::optional<artifact_record>(
      artifact_record{std::move(*path), std::move(*sha), *bytes, std::move(*state)});
}

result<void, store_error> state_store::put_artifact_record(std::string_view profile_id, std::string_view path,
                                                           std::string_view sha256, std::int64_t bytes,
                                                           std::string_view state) {
  const std::string now = impl_->now();
  // Replaces the whole row, verified_at included, so nothing of the previous record survives.
  return run_bound(impl_->db.get(),
                   "INSERT OR REPLACE INTO artifacts (profile_id, path, sha256, bytes, state, verified_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   profile_id, path, sha256, bytes, state, std::string_view(now));
}

// Stores the caller's start and end times and never reads the clock; a repeated request_id
// replaces the earlier row.
result<void, store_error> state_store::record_job_accounting(const job_accounting_row& r) {
  return run_bound(impl_->db.get(),
                   "INSERT OR REPLACE INTO job_accounting (request_id, peer_id, profile_id, outcome, "
                   "started_at, ended_at, usage_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   std::string_view(r.request_id), std::string_view(r.peer_id),
                   std::string_view(r.profile_id), std::string_view(r.outcome),
                   std::string_view(r.started_at), std::string_view(r.ended_at),
                   std::string_view(r.usage_digest));
}

}  // namespace cvn::store
