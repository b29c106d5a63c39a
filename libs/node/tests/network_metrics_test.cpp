/*
 * Tests the network metrics store. RTT probes and completion samples fold into per-peer and
 * per-profile moving averages, each update emits a telemetry event and an observation, and values
 * are written through to the sqlite state store so that a reopened store reloads them. The fixture
 * builds memory telemetry with a fixed clock, opens the metrics over a file in a temp dir with a
 * fixed now, and opens a second state store on the same file to seed or read rows directly. Other
 * cases cover saturation and rounding on load, memory-only use, failed writes, and keys outside
 * the allowed names.
 */
#include "cvn/node/network_metrics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>

#include "cvn/identity/timestamp.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::node {
namespace {

using nlohmann::ordered_json;

// Handed to the metrics as its clock, so every updated_at_ms the tests check equals this value.
constexpr std::uint64_t fixed_now_ms = 1'797'239'257'123;

class NetworkMetrics : public ::testing::Test {
 protected:
  NetworkMetrics() {
    // The memory telemetry gets a fixed clock, so the ts member of each event matches the exact
    // strings compared below.
    auto [t, log] = telemetry::new_memory_telemetry(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797239257)); });
    telemetry_ = t;
    log_ = log;
  }

  std::filesystem::path db() const { return dir_ / "state.sqlite"; }
  std::shared_ptr<network_metrics> open() {
    return open_metrics_store_task(db(), telemetry_, [] { return fixed_now_ms; });
  }
  // A second connection to the same file, used to seed rows before the metrics load them and to
  // read what they wrote; it throws on failure because callers use it inside expressions.
  store::state_store side_store() {
    auto s = store::open_state_store(db(), &identity::now_rfc3339);
    if (!s) throw std::runtime_error(store::display_text(s.error()));
    return std::move(*s);
  }
  // Events recorded so far, each parsed with its members in order.
  std::vector<ordered_json> events() const {
    std::vector<ordered_json> out;
    // ordered_json keeps member order, so the dump comparisons also check the order in which
    // fields were emitted.
    for (const auto& l : log_->lines()) out.push_back(ordered_json::parse(l));
    return out;
  }
  std::vector<ordered_json> events_named(std::string_view name) const {
    std::vector<ordered_json> out;
    for (auto& e : events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  // Goes around both stores with a raw sqlite connection, used to break the schema under an open
  // metrics store.
  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  testkit::temp_dir dir_;
  std::shared_ptr<telemetry::telemetry> telemetry_;
  std::shared_ptr<telemetry::memory_log> log_;
};

const profile_metrics_snapshot* find_profile(const peer_metrics_snapshot& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.profile_id == id) return &p;
  }
  return nullptr;
}

TEST_F(NetworkMetrics, FoldsProbeSeriesIntoMovingAverages) {
  auto m = open();
  m->record_rtt_sample("peer", {10.0, 30.0, 2.0});
  auto s = m->snapshot("peer");
  EXPECT_EQ(s.rtt_p50_ms, 10.0);
  EXPECT_EQ(s.rtt_p95_ms, 30.0);
  EXPECT_EQ(s.rtt_jitter_ms, 2.0);
  // The first sample seeds each average; this one folds in with weight 0.3: 10 + 0.3 × (20 − 10) =
  // 13, 30 + 0.3 × (40 − 30) = 33, and 2 + 0.3 × (1 − 2) = 1.7.
  m->record_rtt_sample("peer", {20.0, 40.0, 1.0});
  s = m->snapshot("peer");
  EXPECT_DOUBLE_EQ(*s.rtt_p50_ms, 13.0);
  EXPECT_DOUBLE_EQ(*s.rtt_p95_ms, 33.0);
  EXPECT_DOUBLE_EQ(*s.rtt_jitter_ms, 1.7);
  EXPECT_EQ(s.rtt_sample_count, 2u);
  EXPECT_EQ(s.updated_at_ms, fixed_now_ms);

  const auto rtt = events_named("net.rtt");
  ASSERT_EQ(rtt.size(), 2u);
  // The event logs the raw probe p50 beside the folded one, with numbers formatted as strings to
  // three decimals.
  EXPECT_EQ(rtt[1].dump(),
            R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"net.rtt","peer":"peer",)"
            R"("probe_p50_ms":"20.000","ewma_p50_ms":"13.000","p95_ms":"40.000","jitter_ms":"1.000"})");
  EXPECT_EQ(telemetry_->observed("net.rtt.p50").count, 2u);
  // The observation sums the raw probe values, 10 + 20 = 30, not the averages.
  EXPECT_DOUBLE_EQ(telemetry_->observed("net.rtt.p50").sum, 30.0);
  EXPECT_DOUBLE_EQ(*side_store().get_ewma_observation("peer", "rtt_p50_ms").value(), 13.0);
}

TEST_F(NetworkMetrics, FoldsCompletions) {
  auto m = open();
  completion_sample s;
  s.peer_id = "peer";
  s.profile_id = "cvn1:p";
  s.outcome = "stop";
  s.ttft_ms = 100.0;
  s.total_ms = 1000.0;
  s.itl_mean_ms = 12.3456;
  s.token_deltas = 40;
  s.advertised_queue_ms = 250;
  // The usage gives 100 prompt tokens over 50 ms and 40 decode tokens over 800 ms, hence the 2.0
  // and 0.05 speeds checked below.
  s.usage = completion_usage{100, 50.0, 40, 800.0};
  m->record_completion_sample(s);

  // No usable usage and no queue time: speeds and the queue time stay.
  s.ok = false;
  s.outcome = "transport";
  s.ttft_ms = 200.0;
  s.advertised_queue_ms.reset();
  s.usage = completion_usage{0, 50.0, 40, 0.0};
  m->record_completion_sample(s);

  const auto snap = m->snapshot("peer");
  const auto* p = find_profile(snap, "cvn1:p");
  ASSERT_NE(p, nullptr);
  // 130 = 100 + 0.3 × (200 − 100); total stays 1000 because both samples gave 1000.
  EXPECT_DOUBLE_EQ(*p->ttft_ms, 130.0);
  EXPECT_DOUBLE_EQ(*p->total_ms, 1000.0);
  EXPECT_DOUBLE_EQ(*p->prefill_tokens_per_ms, 2.0);
  EXPECT_DOUBLE_EQ(*p->decode_tokens_per_ms, 0.05);
  EXPECT_EQ(p->advertised_queue_ms, 250u);
  EXPECT_EQ(p->completion_count, 2u);
  EXPECT_EQ(p->updated_at_ms, fixed_now_ms);

  const auto done = events_named("net.completion");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].dump(),
            R"({"ts":"2026-12-14T09:07:37Z","level":"info","event":"net.completion","peer":"peer",)"
            R"("outcome":"ok:stop","ttft_ms":"100.0","itl_mean_ms":"12.346","total_ms":"1000.0",)"
            R"("token_deltas":"40","advertised_queue_ms":"250"})");
  // The outcome gets an ok: or error: prefix from the sample's ok flag, and an absent queue time
  // is logged as unknown.
  EXPECT_EQ(done[1]["outcome"], "error:transport");
  EXPECT_EQ(done[1]["advertised_queue_ms"], "unknown");
  EXPECT_EQ(telemetry_->observed("net.completion.ttft").count, 2u);
  EXPECT_DOUBLE_EQ(telemetry_->observed("net.completion.total").sum, 2000.0);

  auto rows = side_store().list_peer_metrics("peer");
  ASSERT_TRUE(rows);
  std::map<std::string, double> stored;
  for (const auto& r : *rows) stored[r.metric] = r.value;
  // There are seven metric rows for the peer, and the queue time is the one kept from the first
  // sample, since the second had none.
  EXPECT_EQ(stored.size(), 7u);
  EXPECT_DOUBLE_EQ(stored["advertised_queue_ms"], 250.0);
  EXPECT_DOUBLE_EQ(stored["completion_count"], 2.0);
}

TEST_F(NetworkMetrics, CountsFailures) {
  auto m = open();
  m->record_peer_failure("peer", "dial");
  m->record_peer_failure("peer", "rtt_probe");
  EXPECT_EQ(m->snapshot("peer").failure_count, 2u);
  const auto failures = events_named("net.failure");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].dump(),
            R"({"ts":"2026-12-14T09:07:37Z","level":"warn","event":"net.failure","peer":"peer","stage":"rtt_probe"})");
  EXPECT_EQ(side_store().get_ewma_observation("peer", "failure_count").value(), 2.0);
}

TEST_F(NetworkMetrics, ComesBackAfterReopening) {
  {
    auto m = open();
    m->record_rtt_sample("a", {10.0, 20.0, 3.0});
    m->record_peer_failure("a", "send");
    completion_sample s;
    s.peer_id = "b";
    s.profile_id = "prof";
    s.ttft_ms = 5.0;
    s.total_ms = 50.0;
    s.itl_mean_ms = 1.0;
    s.advertised_queue_ms = 7;
    m->record_completion_sample(s);
  }
  // Reopened over the same file, averages and counts come back from the rows, while
  // rtt_sample_count and updated_at_ms start empty because they are not restored.
  auto m = open();
  const auto a = m->snapshot("a");
  EXPECT_EQ(a.rtt_p50_ms, 10.0);
  EXPECT_EQ(a.rtt_p95_ms, 20.0);
  EXPECT_EQ(a.rtt_jitter_ms, 3.0);
  EXPECT_EQ(a.failure_count, 1u);
  EXPECT_EQ(a.rtt_sample_count, 0u);
  EXPECT_EQ(a.updated_at_ms, std::nullopt);
  const auto b = m->snapshot("b");
  const auto* p = find_profile(b, "prof");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ttft_ms, 5.0);
  EXPECT_EQ(p->itl_mean_ms, 1.0);
  EXPECT_EQ(p->total_ms, 50.0);
  EXPECT_EQ(p->advertised_queue_ms, 7u);
  EXPECT_EQ(p->completion_count, 1u);
  // No usage was given, so no speed was stored to reload.
  EXPECT_EQ(p->prefill_tokens_per_ms, std::nullopt);
  EXPECT_EQ(p->updated_at_ms, std::nullopt);
  EXPECT_TRUE(events_named("net.metrics.persist_failed").empty());
}

TEST_F(NetworkMetrics, ConvertsStoredValuesWhenLoading) {
  {
    auto s = side_store();
    // Far above the uint64 range, so loading must saturate rather than overflow.
    const double beyond = 1e30;
    ASSERT_TRUE(s.put_ewma_observation("sat", "failure_count", beyond));
    ASSERT_TRUE(s.put_peer_metric("sat", "prof", "completion_count", beyond));
    ASSERT_TRUE(s.put_peer_metric("neg", "prof", "advertised_queue_ms", -5.5));
    ASSERT_TRUE(s.put_peer_metric("frac", "prof", "advertised_queue_ms", 12.9));
    ASSERT_TRUE(s.put_peer_metric("frac", "prof", "unknown_key", 1.0));
    ASSERT_TRUE(s.put_ewma_observation("jitter_only", "rtt_jitter_ms", 4.0));
  }
  auto m = open();
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(m->snapshot("sat").failure_count, max);
  // A counter already at the maximum stays there when incremented.
  m->record_peer_failure("sat", "dial");
  EXPECT_EQ(m->snapshot("sat").failure_count, max);
  completion_sample c;
  c.peer_id = "sat";
  c.profile_id = "prof";
  m->record_completion_sample(c);
  EXPECT_EQ(find_profile(m->snapshot("sat"), "prof")->completion_count, max);
  // A negative stored value clamps to 0, and the 12.9 below truncates to 12.
  EXPECT_EQ(find_profile(m->snapshot("neg"), "prof")->advertised_queue_ms, 0u);
  const auto frac = m->snapshot("frac");
  ASSERT_EQ(frac.profiles.size(), 1u);
  EXPECT_EQ(frac.profiles[0].advertised_queue_ms, 12u);
  // The unknown key is ignored: the profile exists only through its queue row, so it has no ttft.
  EXPECT_EQ(frac.profiles[0].ttft_ms, std::nullopt);
  // A stored jitter alone does not make a record.
  EXPECT_EQ(m->snapshot("jitter_only").rtt_jitter_ms, std::nullopt);
}

TEST_F(NetworkMetrics, SnapshotOfAnUnknownPeerLeavesAnEmptyRecord) {
  auto m = open();
  // Written after the table loaded: a snapshot does not load, and the empty
  // record it leaves keeps later updates from loading.
  ASSERT_TRUE(side_store().put_ewma_observation("late", "failure_count", 5.0));
  const auto s = m->snapshot("late");
  EXPECT_EQ(s.peer_id, "late");
  EXPECT_EQ(s.failure_count, 0u);
  EXPECT_EQ(s.rtt_p50_ms, std::nullopt);
  EXPECT_TRUE(s.profiles.empty());
  // The empty record left by the snapshot takes the failure, so the count is 1, not the stored 5
  // plus 1.
  m->record_peer_failure("late", "dial");
  EXPECT_EQ(m->snapshot("late").failure_count, 1u);
}

TEST_F(NetworkMetrics, WorksInMemoryWithoutAStore) {
  // With no store behind it, the checks below require no net.metrics events and no database file.
  auto m = new_memory_only_metrics(telemetry_);
  m->record_rtt_sample("p", {1.0, 2.0, 0.5});
  m->record_peer_failure("p", "send");
  completion_sample c;
  c.peer_id = "p";
  c.profile_id = "prof";
  c.ttft_ms = 3.0;
  m->record_completion_sample(c);
  EXPECT_EQ(m->snapshot("p").failure_count, 1u);
  EXPECT_EQ(find_profile(m->snapshot("p"), "prof")->ttft_ms, 3.0);
  for (const auto& e : events()) EXPECT_FALSE(e["event"].get<std::string>().starts_with("net.metrics.")) << e.dump();
  EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(NetworkMetrics, FallsBackToMemoryWhenTheStoreCannotOpen) {
  // The missing parent directory makes the sqlite open fail; the metrics fall back to memory and
  // report it once as a warning.
  auto m = open_metrics_store_task(dir_ / "missing" / "state.sqlite", telemetry_);
  const auto e = events_named("net.metrics.store_unavailable");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "warn");
  EXPECT_TRUE(e[0]["error"].get<std::string>().starts_with("sqlite error: "));
  EXPECT_EQ(e[0]["mode"], "memory-only");
  m->record_peer_failure("p", "dial");
  EXPECT_EQ(m->snapshot("p").failure_count, 1u);
}

TEST_F(NetworkMetrics, ReportsFailedWritesAndKeepsTheValue) {
  auto m = open();
  // Dropping the table after opening makes each per-profile write fail, while the in-memory update
  // still happens.
  exec("DROP TABLE peer_metric_observations");
  completion_sample c;
  c.peer_id = "p";
  c.profile_id = "prof";
  c.ttft_ms = 3.0;
  m->record_completion_sample(c);
  const auto failed = events_named("net.metrics.persist_failed");
  ASSERT_EQ(failed.size(), 4u);  // ttft, itl, total, completion count; absent values write nothing
  EXPECT_EQ(failed[0]["metric"], "ttft_ms");
  EXPECT_EQ(failed[0]["error"], "sqlite error: no such table: peer_metric_observations");
  EXPECT_EQ(failed[3]["metric"], "completion_count");
  EXPECT_EQ(find_profile(m->snapshot("p"), "prof")->ttft_ms, 3.0);
}

TEST_F(NetworkMetrics, RefusesKeysOutsideTheVocabulary) {
  auto m = open();
  // Both names fall outside the allowed vocabulary; the ttft key lacks the _ms suffix that ttft_ms
  // carries.
  m->persist_ewma_metric("p", "Bogus-Key", 1.0);
  m->persist_peer_metric("p", "prof", "ttft", 1.0);
  m->persist_peer_metric("p", "prof", "ttft_ms", std::nullopt);  // absent: not even checked
  const auto refused = events_named("net.metrics.invalid_key");
  ASSERT_EQ(refused.size(), 2u);
  // The refusal event logs only the key's length, 9 for Bogus-Key and 4 for ttft, not the key
  // itself.
  EXPECT_EQ(refused[0].dump(),
            R"({"ts":"2026-12-14T09:07:37Z","level":"warn","event":"net.metrics.invalid_key","metric_len":"9"})");
  EXPECT_EQ(refused[1]["metric_len"], "4");
  // Neither refused key reached the store, so it lists no peers.
  EXPECT_TRUE(side_store().list_metric_peers()->empty());
}

}  // namespace
}  // namespace cvn::node
