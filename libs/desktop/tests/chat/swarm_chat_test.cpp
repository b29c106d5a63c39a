// The swarm route of a chat turn: the pick and its addresses, the request
// and the stream reader, and whole turns against a fake hub with a serving
// peer on QUIC loopback (scripted executors) or none.

#include "cvn/desktop/chat/swarm_chat.hpp"

#include <gtest/gtest.h>

#include "cvn/desktop/chat/swarm_request.hpp"
#include "cvn/testkit/scripted_relay.hpp"
#include "swarm_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using gateway::attempt;
namespace ev = gateway::events;
using test::swarm_row;

// Every entry advertises a 7 ms queue, which the pick test expects on each picked peer; one free
// slot by default.
tracker_api::peer_entry entry(std::string peer, std::vector<std::string> addresses, std::uint8_t free_slots = 1) {
  tracker_api::peer_entry e;
  e.peer_id = std::move(peer);
  e.addresses = std::move(addresses);
  e.free_slots = free_slots;
  e.queue_ms = 7;
  return e;
}

const std::string direct_a = "/ip4/10.0.0.1/udp/4001/quic-v1";
const std::string direct_b = "/ip4/10.0.0.2/udp/4001/quic-v1";
// A relay circuit that ends with the target peer's id.
const std::string circuit = "/ip4/10.9.9.9/udp/4001/quic-v1/p2p/12D3KooWRelay/p2p-circuit/p2p/12D3KooWPeer";
const std::string unspecified = "/ip4/0.0.0.0/udp/4001/quic-v1";

TEST(SwarmPick, TakesTheFirstEligibleRowAndItsAddresses) {
  struct pick_case {
    const char* name;
    std::vector<tracker_api::peer_entry> roster;
    std::optional<std::string> peer;
    std::string primary;
    std::optional<std::string> direct;
    std::vector<std::string> dialable;
  };
  // Self and rows with no free slot are skipped, as are rows whose only address is unspecified.
  // primary_address is the first dialable address in listed order, even a circuit. direct_address
  // is the first direct one, if any. dialable keeps the listed order with unspecified addresses
  // removed.
  const std::vector<pick_case> cases = {
      {"only_self", {entry("me", {direct_a})}, std::nullopt, "", std::nullopt, {}},
      {"no_free_slot_then_unspecified_only",
       {entry("p", {direct_a}, 0), entry("q", {unspecified})}, std::nullopt, "", std::nullopt, {}},
      {"self_skipped", {entry("me", {direct_a}), entry("p", {direct_b})}, "p", direct_b, direct_b, {direct_b}},
      {"direct_then_circuit", {entry("p", {direct_a, circuit})}, "p", direct_a, direct_a, {direct_a, circuit}},
      {"circuit_then_direct", {entry("p", {circuit, direct_a})}, "p", circuit, direct_a, {circuit, direct_a}},
      {"circuit_only", {entry("p", {unspecified, circuit})}, "p", circuit, std::nullopt, {circuit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verified preset is used here; presets only change the cohort, covered in the next test.
    auto got = pick_swarm_peer(c.roster, "me", execution_preset::verified);
    ASSERT_EQ(got.has_value(), c.peer.has_value());
    if (!got) continue;
    EXPECT_EQ(got->peer_id, *c.peer);
    EXPECT_EQ(got->primary_address, c.primary);
    EXPECT_EQ(got->direct_address, c.direct);
    EXPECT_EQ(got->dialable, c.dialable);
    EXPECT_EQ(got->queue_ms, 7u);
  }
}

// Verifiers are dialled directly only: a cohort peer that lists only a
// relay circuit is handed over without an address.
TEST(SwarmPick, CohortFollowsThePickUnderTheVerifyingPresets) {
  // p is the pick. "full" (no free slot) and "me" (own id) are left out of the cohort. c1, c2 and
  // c3 form the cohort, while c4, though eligible, is not included, so here the cohort stops at
  // three members.
  const std::vector<tracker_api::peer_entry> roster = {
      entry("p", {direct_a}),        entry("full", {direct_b}, 0), entry("me", {direct_b}),
      entry("c1", {circuit, direct_b}), entry("c2", {circuit}),    entry("c3", {direct_a}),
      entry("c4", {direct_a})};
  // Under fast and balanced no cohort is formed.
  for (auto preset : {execution_preset::fast, execution_preset::balanced}) {
    EXPECT_TRUE(pick_swarm_peer(roster, "me", preset)->cohort.empty());
  }
  // c1 is given its direct address even though its circuit is listed first, and c2, which has only
  // a circuit, gets an empty address.
  const std::vector<family_cohort_candidate> want = {{direct_b, "c1"}, {"", "c2"}, {direct_a, "c3"}};
  for (auto preset : {execution_preset::deep, execution_preset::verified, execution_preset::maximum}) {
    EXPECT_EQ(pick_swarm_peer(roster, "me", preset)->cohort, want);
  }
}

TEST(SwarmReply, FiguresAndTexts) {
  // 120 tokens over 2400 ms give 50 per second; zero tokens or zero milliseconds give 0 rather
  // than a division.
  EXPECT_EQ(swarm_tokens_per_second(120, 2400), 50.0);
  EXPECT_EQ(swarm_tokens_per_second(0, 2400), 0.0);
  EXPECT_EQ(swarm_tokens_per_second(5, 0), 0.0);

  EXPECT_EQ(swarm_prompt_tokens_estimate({}), 0u);
  // Characters, not bytes: "héllo wörld" is 11 characters in 13 bytes.
  EXPECT_EQ(swarm_prompt_tokens_estimate({{"user", "h\xc3\xa9llo w\xc3\xb6rld"}}), 3u);
  EXPECT_EQ(swarm_prompt_tokens_estimate({{"user", "abcd"}, {"assistant", "e"}}), 2u);

  // The mode keeps the first twelve characters of the peer id plus an ellipsis, and appends "
  // (relayed)" when the route went through a relay.
  EXPECT_EQ(swarm_remote_mode("12D3KooWAbcdefghijk", false), "swarm \u2014 remote peer 12D3KooWAbcd\u2026");
  EXPECT_EQ(swarm_remote_mode("12D3KooWAbcdefghijk", true), "swarm \u2014 remote peer 12D3KooWAbcd\u2026 (relayed)");

  // The reason is the executor error's text followed, for each tried address, by "; <kind>
  // <address>: <error>" in the order tried.
  EXPECT_EQ(swarm_dial_failure_reason(gateway::executor_error::retryable("p"),
                                      {{"/ip4/1.2.3.4/udp/1/quic-v1", "timed out", "direct"},
                                       {circuit, "refused", "relay"}}),
            "retryable executor failure (peer hint: Some(\"p\")); direct /ip4/1.2.3.4/udp/1/quic-v1: timed out; "
            "relay " + circuit + ": refused");
}

TEST(SwarmRequest, CarriesTheTurnWithFreshIds) {
  const std::vector<chat_turn> messages = {{"user", "hi"}, {"assistant", "hello"}, {"user", "more"}};
  // a has no capability token and takes the default limit of 256 tokens; b has a token and an
  // explicit limit of 9.
  auto a = build_swarm_inference_request("prof", std::nullopt, messages, 0.5f, std::nullopt);
  auto b = build_swarm_inference_request("prof", std::string("tok"), messages, 0.5f, 9);
  EXPECT_NE(a.request_id, b.request_id);
  // Request ids are "chat-" followed by 32 lowercase hex digits, drawn fresh for each request.
  ASSERT_EQ(a.request_id.size(), 5u + 32u);
  EXPECT_EQ(a.request_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_TRUE(a.request_id.starts_with("chat-"));
  EXPECT_FALSE(a.capability_token);
  EXPECT_EQ(b.capability_token, "tok");
  EXPECT_EQ(a.max_tokens, 256u);
  EXPECT_EQ(b.max_tokens, 9u);
  EXPECT_EQ(a.messages.size(), 3u);
  EXPECT_EQ(a.messages[1].role, "assistant");
  // Sampling defaults are fixed: top_k 40, top_p 1.0 and no seed, with a 120000 ms deadline and
  // streaming on.
  EXPECT_EQ(a.top_k, 40u);
  EXPECT_EQ(a.top_p, 1.0f);
  EXPECT_FALSE(a.seed);
  EXPECT_EQ(a.deadline_ms, 120000u);
  EXPECT_TRUE(a.stream);
}

TEST(SwarmStreamReader, ReadsToTheEndOrTheFailure) {
  struct reader_case {
    const char* name;
    std::vector<gateway::executor_event> events;
    std::optional<std::string> text;  // none: the error below
    std::uint32_t tokens = 0;
    std::string error;
  };
  // The text is the deltas joined in order, and the token count comes from the last usage event: 1
  // then 2 gives 2, and no usage gives 0. A stream that closes without done fails, and an error
  // event fails with its message, or with its code when it has none.
  const std::vector<reader_case> cases = {
      {"deltas_usage_end",
       {ev::accepted{}, ev::text_delta{"Hel", 0}, ev::text_delta{"lo", 1}, ev::usage{3, 1, 0, 0},
        ev::usage{3, 2, 0, 0}, ev::done{}},
       "Hello", 2, ""},
      {"end_without_usage", {ev::text_delta{"Hi", 0}, ev::done{}}, "Hi", 0, ""},
      {"ends_early", {ev::text_delta{"Hel", 0}, ev::text_delta{"lo", 1}}, std::nullopt, 0,
       "stream ended without completion"},
      {"error_event_gives_its_message",
       {ev::text_delta{"Hel", 0}, ev::error{"invalid_lease", false, std::nullopt, "lease check failed"}},
       std::nullopt, 0, "lease check failed"},
      {"error_event_without_message_gives_its_code",
       {ev::text_delta{"Hel", 0}, ev::text_delta{"lo", 1}, ev::error{"engine_failed", false, std::nullopt}},
       std::nullopt, 0, "engine_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel is filled and finished before reading, so the reader sees every event and then
    // the end of the stream.
    auto [tx, rx] = gateway::make_event_channel();
    for (const auto& e : c.events) tx.push(e);
    tx.finish();
    std::vector<std::string> emitted;
    // run_to_end drives the reading coroutine to completion; the callback collects each delta as
    // it is emitted.
    auto got = testkit::run_to_end(chat_stream_to_end(std::move(rx), [&](std::string_view p) {
                                   emitted.emplace_back(p);
                                 }));
    // Every delta reaches the page as it comes, in order, whatever the end.
    std::vector<std::string> deltas;
    for (const auto& e : c.events) {
      if (auto* t = std::get_if<ev::text_delta>(&e)) deltas.push_back(t->text);
    }
    EXPECT_EQ(emitted, deltas);
    if (c.text) {
      ASSERT_TRUE(got) << display_text(got.error());
      EXPECT_EQ(got->text, *c.text);
      EXPECT_EQ(got->completion_tokens, c.tokens);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(display_text(got.error()), c.error);
    }
  }
}

// ---- whole turns ------------------------------------------------------------------

std::vector<json> named(const std::vector<json>& events, std::string_view name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e["event"] == name) out.push_back(e);
  return out;
}

TEST(SwarmTurn, NoEligiblePeerYieldsNothing) {
  // One fixture serves both cases; mark and events_since confine each case to its own events.
  test::swarm_fixture s;
  const std::string own = s.id.peer_id();
  struct roster_case {
    const char* name;
    json roster;
    const char* candidates;  // the shadow scheduler ranks a peer without a free slot all the same
  };
  const std::vector<roster_case> cases = {
      {"only_self", json::array({swarm_row(own, {direct_a})}), "0"},
      {"no_free_slots", json::array({swarm_row(own, {direct_a}), swarm_row("12D3KooWFull", {direct_b}, 0)}), "1"},
  };
  // With no eligible peer the turn yields no reply and no chat.swarm event, but the shadow
  // decision and realized events are still logged and share a trace id.
  for (const auto& [name, roster, candidates] : cases) {
    SCOPED_TRACE(name);
    const auto from = s.mark();
    s.set_roster(roster);
    EXPECT_FALSE(s.run_turn(s.turn()));
    const auto events = s.events_since(from);
    EXPECT_TRUE(named(events, "chat.swarm").empty());
    const auto decision = named(events, "sched.shadow.decision");
    const auto realized = named(events, "sched.shadow.realized");
    ASSERT_EQ(decision.size(), 1u);
    ASSERT_EQ(realized.size(), 1u);
    EXPECT_EQ(decision[0]["production_pick"], "none");
    EXPECT_EQ(decision[0]["candidates"], candidates);
    EXPECT_EQ(realized[0]["reason"], "no_eligible_peer");
    EXPECT_EQ(realized[0]["production_peer"], "none");
    EXPECT_EQ(realized[0]["served_by"], "failed");
    EXPECT_EQ(realized[0]["wall_ms"], "unknown");
    EXPECT_EQ(realized[0]["trace"], decision[0]["trace"]);
  }
}

// Family-verified chat is offered the turn first; its verifiers get direct
// addresses only, and a turn it serves opens no remote dial.
TEST(SwarmTurn, FamilyVerifiedChatIsOfferedDirectAddressesOnly) {
  test::swarm_fixture s;
  // The elected peer has only a circuit, so it is picked yet offered to family chat with an empty
  // address; the other two rows form the cohort.
  s.set_roster(json::array({swarm_row("12D3KooWElected", {circuit}), swarm_row("12D3KooWDirect", {direct_b}),
                            swarm_row("12D3KooWCircuit", {unspecified, circuit})}));
  std::optional<family_verified_turn> offered;
  // The callback records what it was offered, and its reply becomes the turn's reply.
  auto family = [&](family_verified_turn t) -> asio::awaitable<std::optional<chat_reply>> {
    offered = std::move(t);
    chat_reply verified;
    verified.content = "verified answer";
    verified.mode = "family";
    co_return verified;
  };
  auto reply = s.run_turn(s.turn(execution_preset::verified), family);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["served_by"], "swarm");
  EXPECT_EQ((*reply)["family_verified"], true);
  EXPECT_EQ((*reply)["content"], "verified answer");

  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->elected_peer_id, "12D3KooWElected");
  EXPECT_EQ(offered->elected_address, "");
  EXPECT_EQ(offered->cohort, (std::vector<family_cohort_candidate>{{direct_b, "12D3KooWDirect"},
                                                                   {"", "12D3KooWCircuit"}}));
  EXPECT_EQ(offered->lease, s.lease_token());
  EXPECT_EQ(offered->max_tokens, 16u);
  EXPECT_EQ(offered->identity.peer_id(), s.id.peer_id());

  const auto events = s.f.events();
  EXPECT_EQ(named(events, "chat.swarm").size(), 1u);
  // The chat.swarm event still names the elected peer's circuit as the address.
  EXPECT_EQ(named(events, "chat.swarm")[0]["addr"], circuit);
  EXPECT_EQ(named(events, "sched.shadow.decision").size(), 1u);
  EXPECT_TRUE(named(events, "chat.swarm.completed").empty());
  // A turn served by family chat logs neither completion nor realized outcome and opens no remote
  // dial.
  EXPECT_TRUE(named(events, "sched.shadow.realized").empty());
  EXPECT_FALSE(s.f.lock()->last_remote_dial);
}

// Nothing listens at the peer's address: the local executor answers, and
// the fallback's reason names every address tried.
TEST(SwarmTurn, DeadAddressFallsBackToTheLocalExecutor) {
  test::swarm_fixture s;
  // The probe socket binds an ephemeral port and closes at the end of the block, leaving nothing
  // bound there.
  std::uint16_t dead_port = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = probe.local_endpoint().port();
  }
  const std::string dead = "/ip4/127.0.0.1/udp/" + std::to_string(dead_port) + "/quic-v1";
  // Only this identity's peer id is used; no node runs behind it.
  const node::node_identity b(node::test::key_from_byte(0x21));
  s.set_roster(json::array({swarm_row(b.peer_id(), {dead})}));
  // The local answer's leading and trailing spaces stay on the page, while the reply's content is
  // trimmed.
  s.script_local({attempt{std::nullopt, {ev::text_delta{" Local", 0}, ev::text_delta{" answer ", 1},
                                         ev::usage{3, 2, 0, 0}, ev::done{}}}});

  auto reply = s.run_turn(s.turn());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["mode"], "local (remote dial failed)");
  EXPECT_EQ((*reply)["content"], "Local answer");
  EXPECT_EQ((*reply)["completion_tokens"], 2);
  // family_engage reports that the elected peer fell back, and the same reason is kept as the last
  // engage state.
  EXPECT_EQ((*reply)["family_engage"], (json{{"engaged", false}, {"reason", "elected_fell_back"}}));
  EXPECT_EQ(s.page_text(), " Local answer ");
  EXPECT_EQ(s.f.lock()->family_engage_last, "elected_fell_back");

  const auto events = s.f.events();
  const auto fallback = named(events, "chat.swarm.fallback");
  ASSERT_EQ(fallback.size(), 1u);
  const std::string reason = fallback[0]["reason"];
  EXPECT_TRUE(reason.starts_with("retryable executor failure")) << reason;
  // The fallback reason names the dead address as a direct attempt.
  EXPECT_NE(reason.find("; direct " + dead + ": "), std::string::npos) << reason;
  const auto completed = named(events, "chat.swarm.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["served_by"], "local_fallback");
  const auto realized = named(events, "sched.shadow.realized");
  ASSERT_EQ(realized.size(), 1u);
  EXPECT_EQ(realized[0]["served_by"], "local_fallback");
  EXPECT_EQ(realized[0]["production_peer"], b.peer_id());
  EXPECT_EQ(realized[0]["trace"], named(events, "sched.shadow.decision")[0]["trace"]);
}

// A peer whose answer fails, is empty, or whose failure the local executor
// cannot make up for.
TEST(SwarmTurn, FailedOrEmptyRemoteAnswers) {
  test::swarm_fixture s;
  // B consumes one attempt per turn: the three cases below each get a failed answer, and the last
  // turn gets an answer of white space only.
  auto b_executor = std::make_shared<gateway::scripted_executor>(std::vector<attempt>{
      attempt{std::nullopt, {ev::text_delta{"Partial", 0}, ev::error{"engine_failed", false, std::nullopt}}},
      attempt{std::nullopt, {ev::text_delta{"Partial", 0}, ev::error{"engine_failed", false, std::nullopt}}},
      attempt{std::nullopt, {ev::text_delta{"Partial", 0}, ev::error{"engine_failed", false, std::nullopt}}},
      attempt{std::nullopt, {ev::text_delta{" \n ", 0}, ev::usage{3, 1, 0, 0}, ev::done{}}},
  });
  test::serving_peer b(s.f.runtime.io(), b_executor, s.swarm_profile);
  s.set_roster(json::array({swarm_row(b.identity.peer_id(), {b.address})}));
  auto local_answer = [] {
    return attempt{std::nullopt, {ev::text_delta{"Local", 0}, ev::done{}}};
  };

  struct failure_case {
    const char* name;
    std::optional<std::string> cloud_label;
    bool local_fails;
    std::string mode_start;  // none when the turn yields nothing
  };
  // After the remote failure, the mode starts with "local" or with the cloud label when one is
  // set; when the local executor fails as well the turn yields no reply.
  const std::vector<failure_case> cases = {
      {"local_label", std::nullopt, false, "local (remote failed: "},
      {"cloud_label", "cloud — deepseek chat (API)", false, "cloud — deepseek chat (API) (remote failed: "},
      {"local_fails_too", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = s.mark();
    s.f.lock()->cloud_label = c.cloud_label;
    if (c.local_fails) {
      // An empty script makes the local executor fail with script_exhausted.
      s.script_local({});
    } else {
      s.script_local({local_answer()});
    }
    auto reply = s.run_turn(s.turn());
    const auto events = s.events_since(from);
    const auto fallback = named(events, "chat.swarm.fallback");
    ASSERT_EQ(fallback.size(), 1u);
    // The reason is the message of the peer's refusal, which names the
    // retry hint of its failed engine, not the failure's code.
    const std::string remote_error = fallback[0]["reason"];
    EXPECT_EQ(remote_error, "retryable=false");
    if (c.local_fails) {
      EXPECT_FALSE(reply);
      const auto error = named(events, "chat.swarm.error");
      ASSERT_EQ(error.size(), 1u);
      EXPECT_EQ(error[0]["phase"], "local_fallback");
      EXPECT_EQ(error[0]["error"], "fatal executor failure: script_exhausted");
      const auto realized = named(events, "sched.shadow.realized");
      ASSERT_EQ(realized.size(), 1u);
      // The realized reason is "local_fallback:" followed by the local error, and a wall time is
      // still measured.
      EXPECT_EQ(realized[0]["reason"], "local_fallback:fatal executor failure: script_exhausted");
      EXPECT_NE(realized[0]["wall_ms"], "unknown");
    } else {
      ASSERT_TRUE(reply);
      // The mode closes with the remote failure's reason and a parenthesis.
      EXPECT_EQ((*reply)["mode"], c.mode_start + remote_error + ")");
      EXPECT_EQ((*reply)["content"], "Local");
    }
  }
  // The text the failed answer streamed stay on the page; the fallback's follow.
  EXPECT_NE(s.page_text().find("PartialLocal"), std::string::npos) << s.page_text();

  // An answer of white space only is no reply.
  const auto from = s.mark();
  // With no cloud label, the fourth attempt B answers with white space only.
  s.f.lock()->cloud_label.reset();
  EXPECT_FALSE(s.run_turn(s.turn()));
  const auto events = s.events_since(from);
  EXPECT_EQ(named(events, "chat.swarm.empty").size(), 1u);
  const auto realized = named(events, "sched.shadow.realized");
  ASSERT_EQ(realized.size(), 1u);
  EXPECT_EQ(realized[0]["reason"], "empty_reply");
  EXPECT_TRUE(named(events, "chat.swarm.completed").empty());
  // Every turn went through the one cached dial of this peer.
  EXPECT_EQ(s.f.lock()->last_remote_dial->first, s.swarm_profile + "|" + b.identity.peer_id());
}

// Two turns to one peer share its remote dial; when both answers end
// before either turn takes its receipt, each still finds its own.
TEST(SwarmReceipts, OverlappingTurnsToOnePeerEachTakeTheirOwn) {
  test::swarm_fixture s;
  auto answer = [] {
    return attempt{std::nullopt, {ev::text_delta{"Hi", 0}, ev::usage{3, 1, 0, 0}, ev::done{}}};
  };
  // One answer for each of the two requests.
  auto b_executor = std::make_shared<gateway::scripted_executor>(std::vector<attempt>{answer(), answer()});
  test::serving_peer b(s.f.runtime.io(), b_executor, s.swarm_profile);
  // The dial is opened directly, outside the turn path, so both streams run on one connection.
  auto dial = node::remote_dial_new(b.address, b.identity.peer_id(), s.id);
  auto request = [&] {
    return build_swarm_inference_request(s.swarm_profile, s.lease_token(), {{"user", "Hello"}}, 0, 4);
  };
  const auto first = request();
  const auto second = request();

  // Both streams are opened before either is read, so both answers can finish before any receipt
  // is taken; the result is empty on success or the first error's text.
  auto both = [](std::shared_ptr<node::remote_dial> d, gateway::execution_request r1,
                 gateway::execution_request r2) -> asio::awaitable<std::string> {
    auto opening1 = node::remote_dial_task(std::move(r1), d);
    auto s1 = co_await std::move(opening1);
    auto opening2 = node::remote_dial_task(std::move(r2), d);
    auto s2 = co_await std::move(opening2);
    if (!s1 || !s2) co_return "no stream";
    auto reading1 = chat_stream_to_end(std::move(*s1), {});
    auto a1 = co_await std::move(reading1);
    auto reading2 = chat_stream_to_end(std::move(*s2), {});
    auto a2 = co_await std::move(reading2);
    if (!a1) co_return display_text(a1.error());
    if (!a2) co_return display_text(a2.error());
    co_return "";
  };
  ASSERT_EQ(s.f.run(both(dial, first, second)), "");
  // Receipts are taken in reverse order, showing that each is found by its request id and not by
  // arrival order.
  auto r2 = dial->take_receipt(second.request_id);
  auto r1 = dial->take_receipt(first.request_id);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->request_id, first.request_id);
  EXPECT_EQ(r2->request_id, second.request_id);
  // The taken receipt carries the requester's signature.
  EXPECT_FALSE(r1->requester_signature.empty());
}

// The peer is reachable only through a relay circuit: the turn is served
// over it, and the mode says so.
TEST(SwarmTurn, RelayedPeerServesWithTheRelayedMode) {
  test::swarm_fixture s;
  auto b_executor = std::make_shared<gateway::scripted_executor>(std::vector<attempt>{
      attempt{std::nullopt, {ev::text_delta{"Through", 0}, ev::text_delta{" the relay", 1}, ev::usage{3, 2, 0, 0},
                             ev::done{}}}});
  // A relay that pipes traffic, built from a fixed seed.
  testkit::piping_relay relay(s.f.runtime.io(), testkit::seed_of(40));
  // B is given the relay's address, and the turn reaches B through that relay.
  test::serving_peer b(s.f.runtime.io(), b_executor, s.swarm_profile, relay.address());
  s.set_roster(json::array({swarm_row(b.identity.peer_id(), {b.address})}));

  auto reply = s.run_turn(s.turn());
  ASSERT_TRUE(reply) << json(s.f.events()).dump();
  // The mode carries the relayed suffix because the route went through the relay.
  EXPECT_EQ((*reply)["mode"], swarm_remote_mode(b.identity.peer_id(), true));
  EXPECT_TRUE((*reply)["mode"].get<std::string>().ends_with(" (relayed)"));
  EXPECT_EQ((*reply)["content"], "Through the relay");
  EXPECT_EQ((*reply)["completion_tokens"], 2);
}

}  // namespace
}  // namespace cvn::desktop
