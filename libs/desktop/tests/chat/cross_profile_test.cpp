// Peers of another model: the scan over the hub's rosters, the cross-check
// of a reply and cross-family chat. The hub is a fake on loopback that
// publishes a signed catalog, answers rosters and issues lease tokens; the
// peers serve over QUIC on loopback from scripted executors, checking the
// lease tokens against the fake hub's key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cross_profile_fixture.hpp"
#include "cvn/desktop/chat/cross_profile_scan.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::answer_of;
using test::cross_fixture;
using test::paris_reply;
using test::scripted_gateway;

// ---- the scan over rosters given by the test ---------------------------------------

tracker_api::catalog_profile scan_profile(std::string id) {
  // A catalog entry with an empty manifest whose display name is "Model " plus the id.
  return tracker_api::catalog_profile{cloud_manifest{}, id, "Model " + id};
}

// A peer with one loopback QUIC address and one free slot, which is enough for the scan to keep
// it.
tracker_api::peer_entry scan_peer(std::string id) {
  tracker_api::peer_entry p;
  p.peer_id = std::move(id);
  p.addresses = {"/ip4/127.0.0.1/udp/4001/quic-v1"};
  p.free_slots = 1;
  return p;
}

// Flattens the candidates to (profile id, peer id) pairs in scan order, so one comparison checks
// both membership and order.
std::vector<std::pair<std::string, std::string>> pairs_of(const cross_profile_scan& scan) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : scan.candidates) out.emplace_back(c.profile.profile_id, c.peer.peer_id);
  return out;
}

// What the scripted rosters share: the profiles asked, and the go-ahead the
// last roster gives the first.
struct roster_gate {
  // Guards asked, which the roster coroutines append to.
  std::mutex mutex;
  std::vector<std::string> asked;  // guarded by mutex
  // The "fast" roster pushes on go_tx and the "slow" roster waits on go_rx, so slow can answer
  // only after fast was asked.
  queue_sender<int> go_tx;
  queue_receiver<int> go_rx;
};

// "slow" answers once "fast" has been asked; "failing" fails.
asio::awaitable<roster_lookup> gated_roster(std::string profile, std::shared_ptr<roster_gate> gate) {
  {
    std::lock_guard l(gate->mutex);
    gate->asked.push_back(profile);
  }
  // The slow roster blocks until a go-ahead arrives, then returns three peers, one of them the
  // scanning node's own id "own".
  if (profile == "slow") {
    co_await gate->go_rx.next();
    co_return std::vector<tracker_api::peer_entry>{scan_peer("s1"), scan_peer("own"), scan_peer("s2")};
  }
  // A network error for this profile; the scan must go on without its peers.
  if (profile == "failing") co_return unexpected(tracker_api::tracker_error::network("refused"));
  // Releases the slow roster before answering.
  gate->go_tx.push(1);
  co_return std::vector<tracker_api::peer_entry>{scan_peer("f1")};
}

TEST(CrossProfileScan, AsksEveryRosterAtOnceAndKeepsCatalogOrder) {
  test::command_fixture f;
  // The first roster answers only after the last one has been asked: a
  // scan that waited for each roster before asking the next would never
  // finish.
  auto gate = std::make_shared<roster_gate>();
  // Both queue halves must be set before the scan starts, since the coroutines read them through
  // the shared gate.
  std::tie(gate->go_tx, gate->go_rx) = make_async_queue<int>();
  // Each query captures the shared gate, which keeps it alive as long as any coroutine holds it.
  roster_query query = [gate](std::string profile) { return gated_roster(std::move(profile), gate); };
  // "mine" is the node's own profile and is never asked; slow comes before fast, so a scan that
  // asked one roster at a time would stall on it.
  std::vector<tracker_api::catalog_profile> catalog{scan_profile("mine"), scan_profile("slow"),
                                                    scan_profile("failing"), scan_profile("fast")};
  // Bounds the wait at 20 s, so a stalled scan fails the test rather than hanging.
  auto scan = testkit::wait_for(f.runtime.io(), join_profile_queries(catalog, "own", "mine", query), 20s);
  EXPECT_EQ(scan.profiles_queried, 3u);  // the failed roster still counts
  // slow's peers come first even though fast answered first; own is dropped, and failing adds
  // nothing.
  EXPECT_EQ(pairs_of(scan), (std::vector<std::pair<std::string, std::string>>{
                                {"slow", "s1"}, {"slow", "s2"}, {"fast", "f1"}}));
  // Locked because asked is written by the coroutines.
  std::lock_guard l(gate->mutex);
  // Compared as a set since the asking order follows scheduling; the own profile mine must be
  // absent.
  EXPECT_EQ(std::set<std::string>(gate->asked.begin(), gate->asked.end()),
            (std::set<std::string>{"slow", "failing", "fast"}));
}

TEST(CrossProfileScan, NoCatalogOrNoOtherProfileAsksNoRoster) {
  test::command_fixture f;
  int asked = 0;
  // Counts calls and returns an empty roster through an inner coroutine lambda that is called at
  // once.
  roster_query query = [&](std::string) -> asio::awaitable<roster_lookup> {
    ++asked;
    return []() -> asio::awaitable<roster_lookup> { co_return std::vector<tracker_api::peer_entry>{}; }();
  };
  // No catalog at all, so there is nothing to scan.
  auto none = testkit::wait_for(f.runtime.io(), join_profile_queries(std::nullopt, "own", "mine", query), 20s);
  EXPECT_EQ(none.profiles_queried, 0u);
  EXPECT_TRUE(none.candidates.empty());
  // A catalog holding only the own profile leaves no other profile to ask.
  auto only_mine = testkit::wait_for(
      f.runtime.io(), join_profile_queries(std::vector{scan_profile("mine")}, "own", "mine", query), 20s);
  EXPECT_EQ(only_mine.profiles_queried, 0u);
  // Zero calls show that neither scan reached the query.
  EXPECT_EQ(asked, 0);
}

// ---- cross-check ---------------------------------------------------------------------

struct remote_case {
  const char* name;
  // Text chunks the remote peer streams, in order.
  std::vector<std::string> pieces;
  // False makes the scripted answer break off after its pieces instead of ending normally.
  bool complete;
  std::string verdict;
  // Expected reason: a string for disagree, null otherwise.
  json reason;
};

TEST(CrossCheck, FirstPeerOfAnotherProfileGivesTheVerdict) {
  const std::vector<remote_case> cases{
      {"disagree", {"VERDICT: DISAGREE \u2014 ", "x"}, true, "disagree", "x"},
      {"error_after_text", {"VERDICT: CONFIRMED"}, false, "confirmed", nullptr},
      // An empty remote text is inconclusive; the hosted model is not asked.
      {"empty", {}, true, "inconclusive", nullptr},
  };
  // A fresh fixture per case, so peers, listings and cached dials never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cross_fixture x;
    scripted_gateway local;
    // The local gateway would confirm, so any call to it would show; the test expects none.
    local.answer_text("VERDICT: CONFIRMED");
    auto& b = x.start_peer(x.profiles[1], {answer_of(c.pieces, c.complete)});
    x.list(1, b);
    auto& second = x.start_peer(x.profiles[1], {answer_of({"VERDICT: CONFIRMED"})});
    x.list(1, second);  // only the first candidate is ever dialled

    // Checks the Paris reply with a hosted verifier reachable at local's address; a listed remote
    // peer of x.profiles[1] should settle it first.
    json got = x.check(paris_reply, 0, 2, local.addr());
    // The verdict is appended to the reply's own mode "local single" after a middle dot.
    EXPECT_EQ(got["mode"], "local single \u00b7 cross-checked by Model Two (" + c.verdict + ")");
    EXPECT_EQ(got["content"], "Paris.");
    // peer is the first 12 characters of the answering peer's id. reason is "x" only for disagree,
    // where the dash and blank before it are stripped.
    EXPECT_EQ(got["cross_check"], (json{{"by", "Model Two"},
                                        {"engaged", true},
                                        {"origin", "remote"},
                                        {"peer", b.identity.peer_id().substr(0, 12)},
                                        {"reason", c.reason},
                                        {"verdict", c.verdict}}));
    // Zero requests: the hosted model is not asked once a remote peer answered, even with an empty
    // text.
    EXPECT_EQ(local.server.request_count(), 0u);
    // The second listed peer was never called.
    EXPECT_TRUE(second.executor->calls().empty());

    // The peer got the verifier prompt as the one user message, with the
    // lease of its own profile.
    auto calls = b.executor->calls();
    // One call only, even in the case where the peer breaks off: there is no retry.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].messages,
              (std::vector<gateway::chat_message>{
                  {"user", cross_check_prompt("What is the capital of France?", "Paris.")}}));
    // The verifier gets 96 tokens at temperature 0.
    EXPECT_EQ(calls[0].max_tokens, 96u);
    EXPECT_EQ(calls[0].temperature, 0.0f);
    // The id is "crosscheck-" plus 32 characters, 43 in all; the rfind at 0 checks the prefix.
    EXPECT_EQ(calls[0].request_id.size(), std::string("crosscheck-").size() + 32);
    EXPECT_EQ(calls[0].request_id.rfind("crosscheck-", 0), 0u);

    auto events = x.events("chat.crosscheck");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["phase"], "start");
    // remote_live is "2" here, with two peers listed for x.profiles[1].
    EXPECT_EQ(events.front()["remote_live"], "2");
    EXPECT_EQ(events.back()["verdict"], c.verdict);
    EXPECT_EQ(events.back()["model"], "Model Two");
    // A complete answer gives start and end events; a broken one adds the serve event in between.
    EXPECT_EQ(x.events("chat.crosscheck").size(), c.complete ? 2u : 3u);  // a "serve" event beside
    if (!c.complete) {
      // The peer's refusal as its message says it (its engine failed, no retry).
      const auto serve = x.events("chat.crosscheck")[1];
      EXPECT_EQ(serve["phase"], "serve");
      EXPECT_EQ(serve["error"], "retryable=false");
    }

    // The dial stays cached under profile "|" peer, and the next check uses it.
    std::shared_ptr<node::remote_dial> cached;
    {
      auto inner = x.f.lock();
      ASSERT_TRUE(inner->last_remote_dial);
      // The cache key is the profile, "|", and the full peer id.
      EXPECT_EQ(inner->last_remote_dial->first, x.profiles[1] + "|" + b.identity.peer_id());
      cached = inner->last_remote_dial->second;
    }
    if (std::string_view(c.name) == "disagree") {
      x.check(paris_reply, 0, std::nullopt);
      auto inner = x.f.lock();
      // The same shared_ptr, not just an equal one: the second check used the cached dial instead
      // of dialling again.
      EXPECT_EQ(inner->last_remote_dial->second, cached);
    }
  }
}

TEST(CrossCheck, ReasonsWhenNoVerdictIsReached) {
  struct reason_case {
    const char* name;
    // Prepares the fixture before the check; it is empty for cases decided before any peer is
    // looked at.
    std::function<void(cross_fixture&)> setup;
    chat_reply reply;
    std::vector<chat_turn> messages;
    std::string reason;
    // Whether the catalog must have been fetched from the hub.
    bool hub_asked;
  };
  const std::vector<chat_turn> question{{"user", "Why?"}};
  // Sets a default-constructed error, whose presence alone makes the reply unusable for checking.
  const auto with_error = [](chat_reply r) {
    r.error = chat_reply_error{};
    return r;
  };
  // Reply checks come first: an error or blank content gives no_reply. Then the last user turn
  // must be non-blank, even when an earlier one is not. Only after that is the hub asked, and
  // peer, lease and dial failures each give their own reason.
  const std::vector<reason_case> cases{
      {"error_member", [](cross_fixture&) {}, with_error(test::reply_with("x")), question, "no_reply", false},
      {"blank_content", [](cross_fixture&) {}, test::reply_with(" \n"), question, "no_reply", false},
      {"only_assistant", [](cross_fixture&) {}, paris_reply, {{"assistant", "hello"}}, "no_user_turn", false},
      {"blank_last_user", [](cross_fixture&) {}, paris_reply, {{"user", "q"}, {"assistant", "a"}, {"user", "  "}},
       "no_user_turn", false},
      {"no_candidate", [](cross_fixture&) {}, paris_reply, question, "no_verifier_peer", true},
      {"no_lease_id",
       [](cross_fixture& x) {
         auto& b = x.start_peer(x.profiles[1], {});
         x.list(1, b);
         // Removing the lease id file leaves nothing to lease with.
         std::filesystem::remove(x.f.dir.path() / "lease.id");
       },
       paris_reply, question, "no_lease", true},
      {"lease_refused",
       [](cross_fixture& x) {
         auto& b = x.start_peer(x.profiles[1], {});
         x.list(1, b);
         x.refuse(1);
       },
       paris_reply, question, "lease_refused", true},
      // The listed peer id is not the identity that answers at the address.
      {"dial_failed",
       [](cross_fixture& x) {
         auto& b = x.start_peer(x.profiles[1], {});
         // Lists a peer id from a different key at the started peer's address, so the identity
         // seen on dial does not match the listing.
         x.list(1, cross_fixture::row(node::node_identity(node::test::key_from_byte(99)).peer_id(), {b.address}));
       },
       paris_reply, question, "dial_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cross_fixture x;
    c.setup(x);
    // The hosted model answered, so the local verifier is not asked either.
    json got = x.check(c.reply, 0, 0, {}, c.messages);
    // A failed check writes just engaged false and its reason.
    EXPECT_EQ(got["cross_check"], (json{{"engaged", false}, {"reason", c.reason}}));
    // The mode is the reply's own, unchanged; value gives null where the reply has no mode.
    EXPECT_EQ(got["mode"], chat_reply_json(c.reply).value("mode", json()));
    EXPECT_EQ(x.hub_requests("/api/v1/catalog") > 0, c.hub_asked);
    if (!c.hub_asked) {
      // Cases decided before the hub is asked log no chat.crosscheck events either.
      EXPECT_TRUE(x.events("chat.crosscheck").empty());
    }
  }
}

TEST(CrossCheck, HostedModelVerifiesWhenNoPeerCanAndItsFailuresKeepTheRemoteReason) {
  cross_fixture x;
  // Without a lease id no remote peer can be used, so the hosted model at local's address
  // verifies.
  std::filesystem::remove(x.f.dir.path() / "lease.id");
  scripted_gateway local;
  // Only the verdict line decides; the explanation on the second line is not used for a confirmed
  // verdict.
  local.answer_text("VERDICT: CONFIRMED\nThe capital is Paris.");
  json got = x.check(paris_reply, 0, 2, local.addr());
  EXPECT_EQ(got["mode"], "local single \u00b7 cross-checked by Model Three (confirmed)");
  // origin is local, peer and reason are null, and by is the catalog name of x.profiles[2].
  EXPECT_EQ(got["cross_check"], (json{{"by", "Model Three"},
                                      {"engaged", true},
                                      {"origin", "local"},
                                      {"peer", nullptr},
                                      {"reason", nullptr},
                                      {"verdict", "confirmed"}}));
  auto sent = local.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  // The body must equal nlohmann's compact dump, whose keys are sorted. It is a non-streaming
  // request for x.profiles[2] with one user message, 96 tokens and temperature 0.0.
  EXPECT_EQ(sent[0].body, json({{"max_tokens", 96},
                                {"messages", {{{"content", cross_check_prompt("What is the capital of France?",
                                                                              "Paris.")},
                                               {"role", "user"}}}},
                                {"model", x.profiles[2]},
                                {"stream", false},
                                {"temperature", 0.0}})
                                  .dump());

  struct local_case {
    const char* name;
    int status;
    std::string body;
    std::string reason;
    json event;
  };
  // Status and body failures keep the remote reason no_lease and log a warn event. A valid body
  // with no usable text gives verifier_empty instead.
  const std::vector<local_case> cases{
      {"unavailable", 503, "{}", "no_lease", {{"phase", "local_status"}, {"status", "503 Service Unavailable"}}},
      {"unregistered_status", 599, "{}", "no_lease", {{"phase", "local_status"}, {"status", "599 <unknown status code>"}}},
      {"not_json", 200, "<html>", "no_lease", {{"phase", "local_body"}}},
      {"blank_text", 200, json{{"choices", {{{"message", {{"content", " "}}}}}}}.dump(), "verifier_empty", nullptr},
      {"no_choices", 200, "{}", "verifier_empty", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same gateway and fixture are reused; only the scripted answer changes.
    local.answer(c.status, c.body);
    got = x.check(paris_reply, 0, 2, local.addr());
    EXPECT_EQ(got["cross_check"], (json{{"engaged", false}, {"reason", c.reason}}));
    // A failed check leaves the mode as the reply's own.
    EXPECT_EQ(got["mode"], "local single");
    if (!c.event.is_null()) {
      // The last chat.crosscheck event must be a warn carrying each expected field.
      auto last = x.events("chat.crosscheck").back();
      EXPECT_EQ(last["level"], "warn");
      for (auto& [k, v] : c.event.items()) EXPECT_EQ(last[k], v) << k;
    }
  }

  // The gateway is on this machine: a proxy the environment names is not
  // used for it, though the hub's client goes through it (and here fails, so
  // the hosted model has no catalog name).
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // Port 9 on loopback makes any request through the proxy fail.
  local.answer_text("VERDICT: DISAGREE - off by one");
  got = x.check(paris_reply, 0, 2, local.addr());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // by falls back to "own hosted model" because the catalog fetch failed; the reason keeps the
  // text after " - ".
  EXPECT_EQ(got["cross_check"], (json{{"by", "own hosted model"},
                                      {"engaged", true},
                                      {"origin", "local"},
                                      {"peer", nullptr},
                                      {"reason", "off by one"},
                                      {"verdict", "disagree"}}));
}

// ---- cross-family chat ----------------------------------------------------------------

TEST(CrossFamilyChat, PeerOfAnotherProfileAnswersAndTheHostedModelChecksIt) {
  cross_fixture x;
  // Model Two refuses its lease; Model Three's peer answers.
  x.list(1, cross_fixture::row("peer-refused", {"/ip4/127.0.0.1/udp/9/quic-v1"}));
  // Profile 1's only listed peer is never reached because its lease is refused.
  x.refuse(1);
  // The peer of x.profiles[2] streams two pieces and ends normally; the expected completion count
  // 4 comes from this scripted answer.
  auto& c = x.start_peer(x.profiles[2], {answer_of({"  Bonjour", " !\n"}, true, 4)});
  // An unusable address is listed before the peer's real one, and the answer must still arrive.
  x.list(2, cross_fixture::row(c.identity.peer_id(), {"/ip4/0.0.0.0/udp/1/quic-v1", c.address}));

  const std::vector<chat_turn> transcript{{"user", "Say hello"}, {"assistant", "Hi"}, {"user", "In French"}};
  auto answered = x.cross_family_reply(0, transcript);
  ASSERT_TRUE(answered);
  std::optional<json> reply = chat_reply_json(*answered);
  // The content is trimmed, while the deltas below keep the pieces exactly as streamed.
  EXPECT_EQ((*reply)["content"], "Bonjour !");
  EXPECT_EQ((*reply)["served_by"], "swarm");
  EXPECT_EQ((*reply)["served_profile"], x.profiles[2]);
  // The mode names the peer by the first 12 characters of its id plus an ellipsis, then the
  // answering model.
  EXPECT_EQ((*reply)["mode"],
            "swarm \u2014 remote peer " + c.identity.peer_id().substr(0, 12) + "\u2026 \u00b7 Model Three");
  EXPECT_EQ((*reply)["completion_tokens"], 4);
  // Only a single other-profile peer answered, so the family note is not engaged.
  EXPECT_EQ((*reply)["family_engage"], (json{{"engaged", false}, {"reason", "cross_family_single_peer"}}));
  EXPECT_TRUE((*reply)["tokens_per_second"].is_number());
  EXPECT_EQ(x.deltas(), (std::vector<std::string>{"  Bonjour", " !\n"}));

  auto calls = c.executor->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole transcript is forwarded, both user turns and the assistant turn.
  EXPECT_EQ(calls[0].messages, (std::vector<gateway::chat_message>{
                                   {"user", "Say hello"}, {"assistant", "Hi"}, {"user", "In French"}}));
  // Chat gets 256 tokens at temperature 0.5 and a "chat-" request id, unlike the 96-token verifier
  // call.
  EXPECT_EQ(calls[0].max_tokens, 256u);
  EXPECT_EQ(calls[0].temperature, 0.5f);
  EXPECT_EQ(calls[0].request_id.rfind("chat-", 0), 0u);

  auto events = x.events("chat.swarm.cross");
  // Three events: the scan, the refused lease of profile 1, and the answer from Model Three.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["phase"], "scan");
  EXPECT_EQ(events[0]["profiles"], "3");
  EXPECT_EQ(events[0]["live"], "2");
  EXPECT_EQ(events[1]["phase"], "lease");
  EXPECT_EQ(events[2]["model"], "Model Three");

  // The check of that answer passes over Model Three's peers and falls to
  // the model this node hosts.
  scripted_gateway local;
  local.answer_text("VERDICT: CONFIRMED");
  // Checks the answer as coming from index 2 with the hosted model at index 0, which matches the
  // expected verifier name Model One.
  json checked = x.check(*answered, 2, 0, local.addr(), transcript);
  EXPECT_EQ(checked["cross_check"]["origin"], "local");
  EXPECT_EQ(checked["cross_check"]["by"], "Model One");
  // The cross-check suffix is appended to the swarm mode text.
  EXPECT_EQ(checked["mode"], (*reply)["mode"].get<std::string>() + " \u00b7 cross-checked by Model One (confirmed)");
}

TEST(CrossFamilyChat, AnswerThatBreaksOffMovesOnAndABlankCompletionIsReturned) {
  cross_fixture x;
  // The broken peer is listed first so it is tried first; after it breaks off, the blank peer
  // answers.
  auto& broken = x.start_peer(x.profiles[1], {answer_of({"partial"}, false)});
  x.list(1, broken);
  auto& blank = x.start_peer(x.profiles[1], {answer_of({" "})});
  x.list(1, blank);

  auto reply = x.cross_family(0, {{"user", "hi"}});
  ASSERT_TRUE(reply);
  // A blank completion is trimmed to "" and still returned, with zero tokens and a zero rate.
  EXPECT_EQ((*reply)["content"], "");
  EXPECT_EQ((*reply)["completion_tokens"], 0);
  EXPECT_EQ((*reply)["tokens_per_second"], 0);
  // The mode names the blank peer, the one that finished.
  EXPECT_NE((*reply)["mode"].get<std::string>().find(blank.identity.peer_id().substr(0, 12)), std::string::npos);
  EXPECT_EQ(x.deltas(), (std::vector<std::string>{"partial", " "}));  // pieces shown stay shown
  std::vector<json> serve;
  for (auto& e : x.events("chat.swarm.cross"))
    if (e.value("phase", "") == "serve") serve.push_back(e);
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_EQ(serve[0]["error"], "retryable=false");  // the refusal's message, not its code
}

TEST(CrossFamilyChat, TriesAtMostSixCandidates) {
  cross_fixture x;
  for (int i = 0; i < 10; ++i) {
    // 1 + i % 3 spreads ten peers over profiles 1, 2 and 3: four, three and three.
    x.list(1 + i % 3, cross_fixture::row("peer-" + std::to_string(i), {"/ip4/127.0.0.1/udp/9/quic-v1"}));
  }
  // Every lease is refused, so no candidate can answer.
  for (std::size_t p = 1; p < 4; ++p) x.refuse(p);
  EXPECT_FALSE(x.cross_family(0, {{"user", "hi"}}));
  // Only six lease requests for ten listed peers, which is the cap on tried candidates.
  EXPECT_EQ(x.hub_requests("/api/v1/peers/lease"), 6u);
  std::size_t refusals = 0;
  for (auto& e : x.events("chat.swarm.cross")) refusals += e.value("phase", "") == "lease";
  // Each lease attempt logs its own lease event.
  EXPECT_EQ(refusals, 6u);
}

TEST(CrossFamilyChat, WithoutLeaseIdNothingIsScanned) {
  cross_fixture x;
  auto& b = x.start_peer(x.profiles[1], {answer_of({"hello"})});
  x.list(1, b);
  // A lease id file holding only blanks counts as none.
  x.write_lease_id(" \n");
  EXPECT_FALSE(x.cross_family(0, {{"user", "hi"}}));
  // No roster request reaches the hub, and no event is logged.
  EXPECT_EQ(x.hub_requests("/api/v1/peers"), 0u);
  EXPECT_TRUE(x.events("chat.swarm.cross").empty());
}

}  // namespace
}  // namespace cvn::desktop
