/*
 * Exercises the state store against real SQLite files in a fresh temporary folder per fixture. A
 * fake clock makes every stamp predictable and countable. raw_db opens the same file through the
 * plain C API to seed old schemas or foreign values and to inspect what the store wrote. The cases
 * cover schema creation and migration, open failures, each table's write and read rules, ordering,
 * whole-call failure on a bad row, parameter binding and two connections on one file.
 */
#include "cvn/store/state_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>

#include "cvn/identity/timestamp.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::store {
namespace {

using namespace std::string_literals;

// Hands out "2026-01-01T00:00:01Z", "…:02Z", … so each stamped call is told
// apart.
struct fake_clock {
  // Shared, so every copy of the clock, including those already handed to a store, advances one
  // counter the test can read.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  state_store::clock_fn fn() const {
    return [c = calls] {
      char buf[32];
      // The seconds field counts calls from 01, so the nth stamping write carries second n.
      std::snprintf(buf, sizeof buf, "2026-01-01T00:00:%02dZ", ++*c);
      return std::string(buf);
    };
  }
};

// Direct access to the file, for setting up old schemas and checking what
// the store wrote.
class raw_db {
 public:
  explicit raw_db(const std::filesystem::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~raw_db() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m);
    }
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> out;
    // Stops at the first non-row result, so a step error ends the list early instead of throwing.
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      // Numeric values come back converted to text; a NULL value yields a null pointer, shown as
      // "NULL".
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    // Empty when the query returns no rows.
    return c.empty() ? "" : c.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> tables(raw_db& db) {
  // Sorted by name so the result compares directly with all_tables.
  return db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

// Every table of schema version 4, in the name order tables() returns.
const std::vector<std::string> all_tables = {
    "artifacts", "ewma_observations", "installations", "job_accounting", "license_acceptances",
    "peer_metric_observations", "speculative_acceptance_observations"};

class StateStore : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "state.sqlite"; }
  state_store open() {
    // Each call opens a new connection on the same file, with a clock that shares this fixture's
    // counter.
    auto s = open_state_store(path(), clock_.fn());
    if (!s) throw std::runtime_error(display_text(s.error()));
    return std::move(*s);
  }

  testkit::temp_dir dir_;
  fake_clock clock_;
};

// A store destroyed right after opening must still leave a complete version-4 file.
TEST_F(StateStore, CreatesANewFileAtVersionFourWithTheWholeSchema) {
  { auto s = open(); }
  raw_db db(path());
  EXPECT_EQ(db.one("PRAGMA user_version"), "4");
  EXPECT_EQ(tables(db), all_tables);
  // Column order, key membership and NOT NULL are the file format.
  const std::map<std::string, std::string> want = {
      {"installations", "id:TEXT:0:1 pub_key:BLOB:1:0 created_at:TEXT:1:0"},
      {"license_acceptances", "installation_id:TEXT:1:1 profile_id:TEXT:1:2 accepted_at:TEXT:1:0"},
      {"ewma_observations", "peer_id:TEXT:1:1 metric:TEXT:1:2 value:REAL:1:0 updated_at:TEXT:1:0"},
      {"job_accounting", "request_id:TEXT:0:1 peer_id:TEXT:1:0 profile_id:TEXT:1:0 outcome:TEXT:1:0 "
                         "started_at:TEXT:1:0 ended_at:TEXT:1:0 usage_digest:TEXT:1:0"},
      {"artifacts", "profile_id:TEXT:0:1 path:TEXT:1:0 sha256:TEXT:1:0 bytes:INTEGER:1:0 "
                    "state:TEXT:1:0 verified_at:TEXT:1:0"},
      {"peer_metric_observations", "peer_id:TEXT:1:1 profile_id:TEXT:1:2 metric:TEXT:1:3 "
                                   "value:REAL:1:0 updated_at:TEXT:1:0"},
      {"speculative_acceptance_observations",
       "peer_id:TEXT:1:1 profile_id:TEXT:1:2 acceptance_ewma:REAL:1:0 rounds:INTEGER:1:0 "
       "accepted_count:INTEGER:1:0 proposed_count:INTEGER:1:0 updated_at:TEXT:1:0"},
  };
  for (const auto& [table, columns] : want) {
    SCOPED_TRACE(table);
    // Each entry reads name:type:notnull:pk, pk being the column's 1-based position in the primary
    // key or 0; a lone TEXT PRIMARY KEY shows notnull 0 because it was not declared NOT NULL.
    const auto got = db.column("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') "
                               "FROM (SELECT * FROM pragma_table_info('" + table + "') ORDER BY cid)");
    EXPECT_EQ(got.front(), columns);
  }
}

TEST_F(StateStore, MigratesForwardFromEachStartingVersion) {
  struct migration_case {
    const char* name;
    std::string setup;
    std::string want_version;
  };
  // A fresh file reads version 0 and a negative version lies below step 1, so both run every step;
  // version 2 runs only steps 3 and 4.
  const std::vector<migration_case> cases = {
      {"empty_file", "", "4"},
      {"negative_version", "PRAGMA user_version = -3;", "4"},
      {"version_two_keeps_rows",
       "CREATE TABLE installations (id TEXT PRIMARY KEY, pub_key BLOB NOT NULL, created_at TEXT NOT NULL);"
       "CREATE TABLE license_acceptances (installation_id TEXT NOT NULL, profile_id TEXT NOT NULL,"
       " accepted_at TEXT NOT NULL, PRIMARY KEY (installation_id, profile_id));"
       "CREATE TABLE ewma_observations (peer_id TEXT NOT NULL, metric TEXT NOT NULL, value REAL NOT NULL,"
       " updated_at TEXT NOT NULL, PRIMARY KEY (peer_id, metric));"
       "CREATE TABLE job_accounting (request_id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, profile_id TEXT NOT NULL,"
       " outcome TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT NOT NULL, usage_digest TEXT NOT NULL);"
       "CREATE TABLE artifacts (profile_id TEXT PRIMARY KEY, path TEXT NOT NULL, sha256 TEXT NOT NULL,"
       " bytes INTEGER NOT NULL, state TEXT NOT NULL, verified_at TEXT NOT NULL);"
       "INSERT INTO license_acceptances VALUES ('inst', 'privacy-gate', 'then');"
       "PRAGMA user_version = 2;",
       "4"},
      {"all_tables_but_version_zero", "", "4"},  // filled below from a fresh store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir dir;
    const auto p = dir / "state.sqlite";
    {
      raw_db db(p);
      // Builds the full schema and then resets the version, so every step reruns over existing
      // tables and must pass through IF NOT EXISTS while raw_db holds a second connection.
      if (std::string(c.name) == "all_tables_but_version_zero") {
        { auto s = open_state_store(p, clock_.fn()); ASSERT_TRUE(s); }
        db.exec("PRAGMA user_version = 0;");
      } else if (!c.setup.empty()) {
        db.exec(c.setup);
      }
    }
    auto s = open_state_store(p, clock_.fn());
    ASSERT_TRUE(s) << display_text(s.error());
    raw_db db(p);
    EXPECT_EQ(db.one("PRAGMA user_version"), c.want_version);
    EXPECT_EQ(tables(db), all_tables);
    if (std::string(c.name) == "version_two_keeps_rows") {
      auto has = s->has_license_acceptance("inst", "privacy-gate");
      ASSERT_TRUE(has);
      EXPECT_TRUE(*has);
      // The row seeded at version 2 survives the later steps unchanged.
      EXPECT_EQ(db.one("SELECT accepted_at FROM license_acceptances"), "then");
    }
  }
}

// A version above 4 skips migration, so the first query fails when it runs rather than at open.
TEST_F(StateStore, LeavesANewerVersionAsItIs) {
  {
    raw_db db(path());
    db.exec("PRAGMA user_version = 7; CREATE TABLE future (x);");
  }
  auto s = open_state_store(path(), clock_.fn());
  ASSERT_TRUE(s);
  raw_db db(path());
  EXPECT_EQ(db.one("PRAGMA user_version"), "7");
  EXPECT_EQ(tables(db), std::vector<std::string>{"future"});
  // Queries run against whatever the file holds.
  auto has = s->has_license_acceptance("a", "b");
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().code, errc::sqlite);
  EXPECT_NE(has.error().message.find("no such table"), std::string::npos);
}

TEST_F(StateStore, RefusesPathsItCannotOpen) {
  struct open_case {
    const char* name;
    std::filesystem::path path;
    const char* message_part;
  };
  {
    std::ofstream(dir_ / "garbage.sqlite") << std::string(4096, 'x');
  }
  // The s suffix keeps the embedded NUL in the string; a lone 0xff byte is never valid UTF-8; the
  // garbage file passes the open call and fails at the first read of the schema version.
  const std::vector<open_case> cases = {
      {"missing_folder", dir_ / "no" / "such" / "state.sqlite", "unable to open"},
      {"nul_in_path", std::filesystem::path((dir_ / "a").string() + "\0b"s), "NUL"},
      {"not_utf8", dir_ / "bad\xff.sqlite", "UTF-8"},
      {"not_a_database", dir_ / "garbage.sqlite", "not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_state_store(c.path, clock_.fn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, errc::sqlite);
    const auto text = display_text(s.error());
    EXPECT_EQ(text.rfind("sqlite error: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
  }
  // A failed open in a missing folder creates no folders.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

TEST_F(StateStore, RecordsChecksAndRemovesConsents) {
  auto s = open();
  auto has = [&] { return *s.has_license_acceptance("inst", "privacy-gate"); };
  EXPECT_FALSE(has());
  ASSERT_TRUE(s.record_license_acceptance("inst", "privacy-gate"));
  EXPECT_TRUE(has());
  EXPECT_FALSE(*s.has_license_acceptance("inst", "hosting-autostart"));
  EXPECT_FALSE(*s.has_license_acceptance("other", "privacy-gate"));
  // The has() calls read no time, so this second record takes stamp 02 and replaces the first
  // acceptance's time.
  ASSERT_TRUE(s.record_license_acceptance("inst", "privacy-gate"));
  raw_db db(path());
  EXPECT_EQ(db.column("SELECT accepted_at FROM license_acceptances"),
            std::vector<std::string>{"2026-01-01T00:00:02Z"});
  ASSERT_TRUE(s.remove_license_acceptance("inst", "privacy-gate"));
  EXPECT_FALSE(has());
  // Removing a row that is already gone still succeeds.
  EXPECT_TRUE(s.remove_license_acceptance("inst", "privacy-gate"));
}

TEST_F(StateStore, UpsertKeepsTheFirstCreationTime) {
  auto s = open();
  const std::vector<std::uint8_t> k1(32, 0x11), k2(32, 0x22);
  ASSERT_TRUE(s.upsert_installation("inst", k1));
  ASSERT_TRUE(s.upsert_installation("inst", k2));
  raw_db db(path());
  // created_at keeps the first call's stamp while pub_key holds the second key: 32 bytes of 0x22
  // hex-encode to 64 '2' characters, stored as a blob.
  EXPECT_EQ(db.column("SELECT created_at || ' ' || hex(pub_key) || ' ' || typeof(pub_key) FROM installations"),
            std::vector<std::string>{"2026-01-01T00:00:01Z " + std::string(64, '2') + " blob"});
}

TEST_F(StateStore, StoresAndReadsEwmaObservations) {
  auto s = open();
  EXPECT_EQ(*s.get_ewma_observation("peer", "rtt_p50_ms"), std::nullopt);
  ASSERT_TRUE(s.put_ewma_observation("peer", "rtt_p50_ms", 12.5));
  ASSERT_TRUE(s.put_ewma_observation("peer", "rtt_p50_ms", 13.0));
  EXPECT_EQ(*s.get_ewma_observation("peer", "rtt_p50_ms"), 13.0);
  // This table takes any name, the empty one included.
  ASSERT_TRUE(s.put_ewma_observation("peer", "", 1.0));
  ASSERT_TRUE(s.put_ewma_observation("peer", "Not-A-Key", 2.0));
  EXPECT_EQ(*s.get_ewma_observation("peer", ""), 1.0);
  {
    raw_db db(path());
    EXPECT_EQ(db.one("SELECT updated_at FROM ewma_observations WHERE metric = 'rtt_p50_ms'"),
              "2026-01-01T00:00:02Z");
    // Written behind the store: the REAL column turns 3 into a number read back as 3.0, while
    // 'abc' cannot convert and stays text.
    db.exec("INSERT INTO ewma_observations VALUES ('p2', 'int', 3, 't');"
            "INSERT INTO ewma_observations VALUES ('p2', 'text', 'abc', 't');");
  }
  auto three = s.get_ewma_observation("p2", "int");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3.0);
  auto text = s.get_ewma_observation("p2", "text");
  // A text value fails the typed read instead of being converted.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, errc::sqlite);
}

TEST_F(StateStore, ChecksPerProfileMetricKeys) {
  struct key_case {
    const char* name;
    std::string key;
    bool ok;
    std::size_t len;
  };
  // Boundaries at 64 and 65 bytes; the two-byte case is one non-ASCII letter, refused byte by
  // byte, with its length counted in bytes.
  const std::vector<key_case> cases = {
      {"sixty_four", std::string(64, 'a'), true, 64},
      {"digits_underscore", "ttft_ms_2", true, 9},
      {"sixty_five", std::string(65, 'a'), false, 65},
      {"empty", "", false, 0},
      {"hyphen", "ttf-ms", false, 6},
      {"upper", "TTFT", false, 4},
      {"dot", "a.b", false, 3},
      {"two_byte_char", "\xc3\xa9", false, 2},
  };
  auto s = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls_before = *clock_.calls;
    auto r = s.put_peer_metric("peer", "prof", c.key, 1.0);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, errc::invalid_metric_key);
      EXPECT_EQ(r.error().key_len, c.len);
      EXPECT_EQ(*clock_.calls, calls_before);  // refused before any time is taken
    }
  }
  // Checks both display_text forms; the key message never includes the key itself.
  EXPECT_EQ(display_text(store_error{errc::invalid_metric_key, {}, 0, 0}),
            "invalid metric key (length 0): empty, >64 bytes, or characters outside [a-z0-9_] "
            "\xe2\x80\x94 the observation-key vocabulary is closed");
  EXPECT_EQ(display_text(store_error{errc::sqlite, "disk I/O error", 10, 0}), "sqlite error: disk I/O error");
}

TEST_F(StateStore, ListsPeerMetricsInByteOrder) {
  auto s = open();
  ASSERT_TRUE(s.put_peer_metric("peer", "p_b", "ttft_ms", 1.0));
  ASSERT_TRUE(s.put_peer_metric("peer", "P_a", "total_ms", 2.0));
  ASSERT_TRUE(s.put_peer_metric("peer", "p_b", "completion_count", 3.0));
  ASSERT_TRUE(s.put_peer_metric("peer", "p_b", "ttft_ms", 4.0));  // replaces
  ASSERT_TRUE(s.put_peer_metric("other", "p_b", "ttft_ms", 5.0));
  auto rows = s.list_peer_metrics("peer");
  ASSERT_TRUE(rows);
  // Byte order puts uppercase 'P' before lowercase 'p'; the repeated (peer, p_b, ttft_ms) put
  // leaves one row holding 4.0, and the other peer's row is left out.
  const std::vector<peer_metric_row> want = {
      {"P_a", "total_ms", 2.0}, {"p_b", "completion_count", 3.0}, {"p_b", "ttft_ms", 4.0}};
  EXPECT_EQ(*rows, want);
  EXPECT_TRUE(s.list_peer_metrics("nobody")->empty());
}

TEST_F(StateStore, ListsEveryMetricPeerOnce) {
  auto s = open();
  EXPECT_TRUE(s.list_metric_peers()->empty());
  ASSERT_TRUE(s.put_ewma_observation("b", "rtt_p50_ms", 1.0));
  ASSERT_TRUE(s.put_peer_metric("b", "prof", "ttft_ms", 1.0));
  ASSERT_TRUE(s.put_peer_metric("a", "prof", "ttft_ms", 1.0));
  ASSERT_TRUE(s.put_ewma_observation("c", "failure_count", 1.0));
  // Peer b appears in both tables but only once in the result.
  EXPECT_EQ(*s.list_metric_peers(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StateStore, ListFailsWholeOnABadRow) {
  auto s = open();
  ASSERT_TRUE(s.put_peer_metric("peer", "a", "ttft_ms", 1.0));
  {
    raw_db db(path());
    // A BLOB in the REAL column stays a blob and fails column_double, so the valid row for profile
    // a is not returned either.
    db.exec("INSERT INTO peer_metric_observations VALUES ('peer', 'b', 'x', X'00', 't')");
  }
  auto rows = s.list_peer_metrics("peer");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, errc::sqlite);
}

TEST_F(StateStore, ReplacesWholeArtifactRecords) {
  auto s = open();
  EXPECT_EQ(*s.get_artifact_record("cvn1:abc"), std::nullopt);
  ASSERT_TRUE(s.put_artifact_record("cvn1:abc", "/m/a.gguf", "sha", 10, "verified"));
  // A negative byte count is stored as given; the second put replaces path, digest, size, state
  // and time.
  ASSERT_TRUE(s.put_artifact_record("cvn1:abc", "/m/b.gguf", "sha2", -1, "verified"));
  auto rec = s.get_artifact_record("cvn1:abc");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(**rec, (artifact_record{"/m/b.gguf", "sha2", -1, "verified"}));
  raw_db db(path());
  EXPECT_EQ(db.column("SELECT verified_at FROM artifacts"), std::vector<std::string>{"2026-01-01T00:00:02Z"});
}

TEST_F(StateStore, RecordsJobAccountingWithCallerTimes) {
  auto s = open();
  job_accounting_row row{"req", "peer", "prof", "stop", "t1", "t2", "sha256:00"};
  ASSERT_TRUE(s.record_job_accounting(row));
  row.outcome = "error";
  ASSERT_TRUE(s.record_job_accounting(row));
  // record_job_accounting never reads the clock.
  EXPECT_EQ(*clock_.calls, 0);
  raw_db db(path());
  // One row only: the second call replaced the first by request_id and left outcome "error".
  EXPECT_EQ(db.column("SELECT request_id || peer_id || profile_id || outcome || started_at || ended_at || "
                      "usage_digest FROM job_accounting"),
            std::vector<std::string>{"reqpeerproferrort1t2sha256:00"});
}

TEST_F(StateStore, BindsValuesAsDataNeverAsSql) {
  auto s = open();
  // Bound as a parameter, the text is stored verbatim as a key and no statement inside it runs.
  const std::string hostile = "x'); DROP TABLE license_acceptances; --";
  ASSERT_TRUE(s.record_license_acceptance(hostile, "privacy-gate"));
  EXPECT_TRUE(*s.has_license_acceptance(hostile, "privacy-gate"));
  raw_db db(path());
  EXPECT_EQ(tables(db), all_tables);
}

TEST_F(StateStore, TwoConnectionsShareOneFile) {
  auto a = open();
  auto b = open();
  // Each write commits on its own, so the other connection reads it at once.
  ASSERT_TRUE(a.put_ewma_observation("peer", "rtt_p50_ms", 7.0));
  EXPECT_EQ(*b.get_ewma_observation("peer", "rtt_p50_ms"), 7.0);
  ASSERT_TRUE(b.put_ewma_observation("peer", "rtt_p50_ms", 8.0));
  EXPECT_EQ(*a.get_ewma_observation("peer", "rtt_p50_ms"), 8.0);
}

// The node opens its stores with the UTC clock of identity.
TEST_F(StateStore, StampsRfc3339UtcWithTheNodesClock) {
  auto s = open_state_store(path(), &identity::now_rfc3339);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->record_license_acceptance("inst", "privacy-gate"));
  raw_db db(path());
  const auto at = db.one("SELECT accepted_at FROM license_acceptances");
  ASSERT_GE(at.size(), 20u);
  // Checks only the shape YYYY-MM-DDTHH:MM:SS…Z: dashes at offsets 4 and 7, T at offset 10, Z
  // last.
  EXPECT_EQ(at.substr(4, 1) + at.substr(7, 1) + at.substr(10, 1) + at.substr(at.size() - 1), "--TZ");
}

}  // namespace
}  // namespace cvn::store
