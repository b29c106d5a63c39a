// Swarm turns served by a peer that hosts the tiny model on the real
// engine, over QUIC loopback, with the receipts uploaded to a fake hub.

#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "swarm_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// Keeps the events with the given name, in log order.
std::vector<json> events_named(const std::vector<json>& events, std::string_view name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e["event"] == name) out.push_back(e);
  return out;
}

// request_id|peer_id of each job_accounting row.
std::vector<std::string> accounted_jobs(const std::filesystem::path& db_path) {
  // A database that cannot be opened gives an empty list; the handle is closed either way, and
  // closing a null handle does nothing.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT request_id, peer_id FROM job_accounting ORDER BY request_id", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Request ids of every receipt the fake hub received, sorted so runs can be compared regardless of
// arrival order.
std::vector<std::string> uploaded_request_ids(const testkit::hub_membership& members) {
  std::vector<std::string> out;
  for (const auto& body : members.job_results()) out.push_back(body["receipt"]["request_id"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SwarmChatWithEngine, PeerServesTurnsAndEachReceiptReachesTheHub) {
  // The fixture is the requesting side; the harness runs a second node, B, that hosts the tiny
  // model on the real engine.
  test::swarm_fixture s;
  node::fakes::node_harness h;
  testkit::temp_dir node_dir;
  node::node_config config = testkit::tiny_model_node_config(node_dir / "b", s.swarm_profile);
  auto started = h.start(config);
  ASSERT_TRUE(started) << node::display_text(started.error());
  {
    // B is scoped to this block so it is destroyed before the harness node stops below.
    test::serving_peer b(h.ioc(), started->executor, s.swarm_profile);
    const std::string b_peer = b.identity.peer_id();
    // The roster lists own id first with a placeholder address; the pick skips that row and takes
    // B.
    s.set_roster(json::array({test::swarm_row(s.id.peer_id(), {"/ip4/127.0.0.1/udp/1/quic-v1"}),
                              test::swarm_row(b_peer, {b.address})}));

    // One turn: served by B directly, its receipt checked, countersigned
    // and uploaded.
    auto reply = s.run_turn(s.turn());
    ASSERT_TRUE(reply) << json(s.f.events()).dump();
    EXPECT_EQ((*reply)["mode"], swarm_remote_mode(b_peer, false));
    // The mode holds a fixed prefix, twelve characters of the peer id and a one-character ellipsis
    // that takes three bytes in UTF-8.
    EXPECT_EQ((*reply)["mode"].get<std::string>().size(), std::string("swarm \u2014 remote peer ").size() + 12 + 3);
    EXPECT_FALSE((*reply)["content"].get<std::string>().empty());
    EXPECT_GT((*reply)["completion_tokens"].get<std::uint32_t>(), 0u);
    // The reply's content was also streamed onto the page.
    EXPECT_NE(s.page_text().find((*reply)["content"].get<std::string>()), std::string::npos);

    const auto events = s.f.events();
    const auto picked = events_named(events, "chat.swarm");
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0]["peer"], b_peer);
    EXPECT_EQ(picked[0]["addr"], b.address);
    const auto decision = events_named(events, "sched.shadow.decision");
    const auto realized = events_named(events, "sched.shadow.realized");
    ASSERT_EQ(decision.size(), 1u);
    ASSERT_EQ(realized.size(), 1u);
    // The decision and its realized outcome share one trace id.
    EXPECT_EQ(realized[0]["trace"], decision[0]["trace"]);
    EXPECT_EQ(realized[0]["served_by"], "remote");
    EXPECT_EQ(realized[0]["production_peer"], b_peer);
    EXPECT_EQ(events_named(events, "chat.swarm.completed").at(0)["served_by"], "remote");
    EXPECT_TRUE(events_named(events, "chat.swarm.fallback").empty());

    // The receipt reaches the hub asynchronously after the reply, so the wait allows up to 60
    // seconds.
    ASSERT_TRUE(testkit::wait_until([&] { return s.members.job_results().size() == 1; }, std::chrono::seconds(60)));
    const auto first = s.members.job_results()[0]["receipt"];
    EXPECT_TRUE(first["request_id"].get<std::string>().starts_with("chat-"));
    EXPECT_FALSE(first["server_signature"].get<std::string>().empty());
    EXPECT_FALSE(first["requester_signature"].get<std::string>().empty());
    // The local accounting row is also written asynchronously; its peer column holds B's id.
    ASSERT_TRUE(testkit::wait_until([&] { return accounted_jobs(s.f.dir.path() / "state.sqlite").size() == 1; }));
    EXPECT_EQ(accounted_jobs(s.f.dir.path() / "state.sqlite")[0], first["request_id"].get<std::string>() + "|" + b_peer);
    // The cached dial is remembered so it can be compared after the concurrent turns.
    const auto dial = s.f.lock()->last_remote_dial->second;

    // Two turns at once through the one cached dial of B: each uploads the
    // receipt of its own request.
    auto second = std::async(std::launch::async, [&] { return s.run_turn(s.turn()); });
    auto third = std::async(std::launch::async, [&] { return s.run_turn(s.turn()); });
    ASSERT_TRUE(second.get());
    ASSERT_TRUE(third.get());
    ASSERT_TRUE(testkit::wait_until([&] { return s.members.job_results().size() == 3; }, std::chrono::seconds(60)))
        << s.members.job_results().size();
    const auto ids = uploaded_request_ids(s.members);
    // Three distinct request ids: neither concurrent turn uploaded the other's receipt, and the
    // first upload was not repeated.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    ASSERT_TRUE(testkit::wait_until([&] { return accounted_jobs(s.f.dir.path() / "state.sqlite").size() == 3; }));
    // Both concurrent turns reused the dial cached by the first turn.
    EXPECT_EQ(s.f.lock()->last_remote_dial->second, dial);
  }
  // Stopped only after B has gone out of scope.
  h.stop(std::move(*started));
}

}  // namespace
}  // namespace cvn::desktop
