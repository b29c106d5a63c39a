/*
 * Exercises post_job_receipt, which posts a job receipt to the hub's job-result endpoint, records
 * the job in the local job_accounting table and reports the outcome as chat.receipt events.
 * upload_fixture opens a hub client against the fake hub from lease_fixture and runs the upload
 * coroutine to completion on the blocking pool. The posted body carries the outcome, the receipt
 * in canonical JSON and its digest without the sha256 prefix. A receipt that cannot be digested or
 * encoded is neither posted nor recorded. The hub's answer only shapes the event's fields, and a
 * failed local record after a successful post adds a second, warning event.
 */
#include "cvn/desktop/chat/receipt_upload.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cvn/node/receipt_wire.hpp"
#include "lease_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using testkit::fake_hub;

// Requests the fake hub received on this path are what the tests count and inspect.
const std::string job_result_path = "/api/v1/events/job-result";
// Passed to the upload separately from the receipt; it is this value, not any of the receipt's
// peers, that fills the accounting row's peer column.
const std::string serving_peer = "12D3KooWServingPeer";

// Fills all sixteen receipt members, a count checked against the canonical JSON below; the outcome
// is a parameter so a second upload of the same request can differ.
job_receipt sample_receipt(std::string outcome = "ok") {
  job_receipt r;
  r.request_id = "req-1";
  r.profile_id = "tiny-profile";
  r.preset = "balanced";
  r.mode_id = "m1";
  r.cohort_digest = "c1";
  r.peers = {{"12D3KooWOther", "inst-a", "server"}, {"12D3KooWMe", "inst-b", "requester"}};
  r.started_at = "2026-12-14T10:00:00Z";
  r.ended_at = "2026-12-14T10:00:05Z";
  r.outcome = std::move(outcome);
  r.accepted_tokens = 12;
  r.verified_tokens = 3;
  r.endpoint_seconds = 5;
  r.usage_digest = "sha256:" + std::string(64, '1');
  // budgets is a JSON value, which the failure tests swap for values that cannot be digested or
  // encoded.
  r.budgets = {{"tokens", 64}, {"deadline_ms", 1000}};
  r.server_signature = "sig-s";
  r.requester_signature = "sig-r";
  return r;
}

// The job_accounting rows, one text per row: its seven columns joined by |.
std::vector<std::string> accounting_rows(const std::filesystem::path& db_path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // A file that is missing or not a database gives an empty list, which the failure tests read as
  // "no row written"; the handle is closed even when opening fails.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  // If preparing fails the statement stays null and the loop below is skipped.
  sqlite3_prepare_v2(db,
                     "SELECT request_id, peer_id, profile_id, outcome, started_at, ended_at, usage_digest "
                     "FROM job_accounting ORDER BY request_id",
                     -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 7; ++i) {
      if (i) row += "|";
      row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The upload writes its accounting row to state.sqlite in the fixture's directory, the same file
// the checks read.
struct upload_fixture : test::lease_fixture {
  std::filesystem::path db = f.dir.path() / "state.sqlite";

  void upload(job_receipt receipt) {
    // ASSERT_TRUE inside a void member only leaves upload, so a failed client open skips the post.
    auto client =
        built_in_hub_service()->open_client(tracker, f.dir.path(), *f.state->telemetry, f.identity);
    ASSERT_TRUE(client) << display_text(client.error());
    // Wrapping the upload in a coroutine that yields true gives f.run a value to wait for.
    auto run = [](asio::thread_pool* pool, receipt_upload up) -> asio::awaitable<bool> {
      co_await post_job_receipt(pool, std::move(up));
      co_return true;
    };
    f.run(run(&f.runtime.blocking(),
              receipt_upload{*client, f.state->telemetry, f.dir.path(), serving_peer, std::move(receipt)}));
  }
};

TEST(ReceiptUpload, PostsTheReceiptAndRecordsTheJob) {
  upload_fixture u;
  const job_receipt r = sample_receipt();
  u.upload(r);

  const auto posted = u.requests_to(job_result_path);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].verify_error, "");
  // The local digest carries a "sha256:" prefix; dropping its first seven characters gives the
  // form the body must hold.
  const std::string digest = node::receipt_for_hub(r).value();
  ASSERT_TRUE(digest.starts_with("sha256:"));
  // Members in byte order of their names at every level, the digest bare.
  const std::string receipt_json =
      R"({"accepted_tokens":12,"budgets":{"deadline_ms":1000,"tokens":64},"cohort_digest":"c1",)"
      R"("ended_at":"2026-12-14T10:00:05Z","endpoint_seconds":5,"mode_id":"m1","outcome":"ok",)"
      R"("peers":[{"installation_id":"inst-a","peer_id":"12D3KooWOther","role":"server"},)"
      R"({"installation_id":"inst-b","peer_id":"12D3KooWMe","role":"requester"}],"preset":"balanced",)"
      R"("profile_id":"tiny-profile","request_id":"req-1","requester_signature":"sig-r",)"
      R"("server_signature":"sig-s","started_at":"2026-12-14T10:00:00Z",)"
      R"("usage_digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111",)"
      R"("verified_tokens":3})";
  // The body's keys are outcome, receipt and receiptDigest, in that order, with the receipt
  // embedded as the exact canonical text above.
  EXPECT_EQ(posted[0].raw.body,
            R"({"outcome":"ok","receipt":)" + receipt_json + R"(,"receiptDigest":")" + digest.substr(7) + R"("})");
  EXPECT_EQ(json::parse(receipt_json).size(), 16u);

  const auto accepted = u.events("chat.receipt");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["level"], "info");
  EXPECT_EQ(accepted[0]["peer"], serving_peer);
  EXPECT_EQ(accepted[0]["reason"], "recorded");
  // With no scripted reply the event reports reason "recorded" and a grant count of "0".
  EXPECT_EQ(accepted[0]["grants"], "0");
  // The peer column holds the serving peer given, not one of the receipt's.
  EXPECT_EQ(accounting_rows(u.db),
            std::vector<std::string>{"req-1|" + serving_peer + "|tiny-profile|ok|2026-12-14T10:00:00Z|"
                                     "2026-12-14T10:00:05Z|sha256:" + std::string(64, '1')});

  // A second upload of the same request replaces the row.
  u.upload(sample_receipt("cancelled"));
  // The request id keys the row: the second upload overwrites the first instead of adding one,
  // leaving its outcome cancelled.
  const auto rows = accounting_rows(u.db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("|cancelled|"), std::string::npos) << rows[0];
}

TEST(ReceiptUpload, TheHubsAnswerIsReportedAndNeverDecidesTheRow) {
  struct answer_case {
    const char* name;
    testkit::scripted_reply reply;
    json want;  // the event's fields after `peer`
  };
  // Grants are reported as a count: an array of two gives "2", while an object or a missing member
  // gives "0". A reason that is missing or not a string becomes "unknown". A 500 reply is reported
  // with phase post and error "http 500".
  const std::vector<answer_case> cases = {
      {"reason_and_grants", fake_hub::json_reply(200, {{"reason", "counted"}, {"grants", {1, 2}}}),
       {{"reason", "counted"}, {"grants", "2"}}},
      {"empty", fake_hub::json_reply(200, json::object()), {{"reason", "unknown"}, {"grants", "0"}}},
      {"grants_object", fake_hub::json_reply(200, {{"reason", 5}, {"grants", {{"a", 1}}}}),
       {{"reason", "unknown"}, {"grants", "0"}}},
      {"server_error", fake_hub::json_reply(500, json::object()), {{"phase", "post"}, {"error", "http 500"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps events and the accounting file from carrying over between
    // cases.
    upload_fixture u;
    u.members.script(job_result_path, c.reply);
    u.upload(sample_receipt());
    const auto events = u.events("chat.receipt");
    ASSERT_EQ(events.size(), 1u);
    for (const auto& [name, value] : c.want.items()) EXPECT_EQ(events[0][name], value) << name;
    // The row is written for every answer, including the 500.
    EXPECT_EQ(accounting_rows(u.db).size(), 1u);
  }
}

TEST(ReceiptUpload, FailuresBeforeAndAfterThePost) {
  {
    SCOPED_TRACE("digest");
    upload_fixture u;
    auto r = sample_receipt();
    // Digesting fails first, so nothing is posted and no row is written.
    r.budgets = 0.5;  // no canonical form
    u.upload(r);
    EXPECT_TRUE(u.requests_to(job_result_path).empty());
    EXPECT_TRUE(accounting_rows(u.db).empty());
    const auto events = u.events("chat.receipt");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "digest");
    EXPECT_EQ(events[0]["error"], "receipt canonical form: final canonical render failed");
  }
  {
    SCOPED_TRACE("encode");
    upload_fixture u;
    auto r = sample_receipt();
    // This receipt gets past the digest step and fails in the encode phase, still before any post.
    r.budgets = {{"note", "\xff"}};  // not UTF-8: no JSON text
    u.upload(r);
    EXPECT_TRUE(u.requests_to(job_result_path).empty());
    EXPECT_TRUE(accounting_rows(u.db).empty());
    const auto events = u.events("chat.receipt");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "encode") << events[0].dump();
  }
  {
    SCOPED_TRACE("store");
    upload_fixture u;
    // A directory at the database path makes the local record fail after the post has gone out.
    std::filesystem::create_directory(u.db);  // cannot be opened as a database
    u.upload(sample_receipt());
    // The hub received the result even though the local record failed.
    EXPECT_EQ(u.members.job_results().size(), 1u);
    const auto events = u.events("chat.receipt");
    // The second event is the warning about the local record.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["level"], "warn");
    EXPECT_EQ(events[1]["phase"], "local_record");
    EXPECT_TRUE(events[1]["error"].get<std::string>().starts_with("sqlite error: ")) << events[1].dump();
  }
}

TEST(ReceiptUpload, TheDigestIsSentWithoutItsPrefix) {
  // Only a "sha256:" prefix is stripped: the bare prefix leaves an empty string, and any other
  // prefix is returned unchanged.
  EXPECT_EQ(hub_receipt_digest("sha256:" + std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(hub_receipt_digest("sha256:"), "");
  EXPECT_EQ(hub_receipt_digest("md5:abc"), "md5:abc");
}

}  // namespace
}  // namespace cvn::desktop
