/*
 * Tests serve_cooperative_session by putting it on one end of an in-memory duplex while the test
 * plays the requester on the other end. The requester works either frame by frame through
 * send/recv or through the client's open_cooperative_session and run_verify_round. The
 * VerifierSession fixture supplies a scripted bridge, whose verdicts and commit/discard counts the
 * tests both set and read, and memory telemetry, whose events the tests count. Because config_ is
 * copied when start() spawns the session, every edit must come before start(). summary() turns the
 * io_context until serve_into has stored the outcome. open() moves the requester's stream into the
 * client, so it and the raw send/recv cannot both be used in one test.
 */
#include "cvn/node/verifydrafts_serve.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/session_fixtures.hpp"
#include "verifydrafts_fakes.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::run_coro;
namespace st = session::test;

// Each end of the duplex is labelled with the other side's peer id.
const transport::peer_id requester_peer = transport::peer_id::from_ed25519_key(st::requester_keys().public_key());
const transport::peer_id verifier_peer = transport::peer_id::from_ed25519_key(st::verifier_keys().public_key());

// The baseline offer, which the fixture's configuration accepts unchanged: verified preset, budget
// {1, 60, 100}, CPU backend, and the fixture profile and params hash.
session::session_offer st_offer() {
  return {st::session_id, "cvn-cooperative-v1", execution_preset::verified, {1, 60, 100}, engine_backend::cpu,
          st::profile_id, st::params_hash};
}

// Stores the session's summary through `out` when the session returns, so the fixture can poll for
// it with run_until.
asio::awaitable<void> serve_into(verifier_session_config config, verify_wire wire,
                                 std::optional<session::pinned_prompt> pinned,
                                 std::shared_ptr<verify_engine_bridge> bridge,
                                 std::shared_ptr<telemetry::telemetry> telemetry,
                                 std::optional<verifier_session_summary>* out) {
  auto run = serve_cooperative_session(std::move(config), std::move(wire), std::move(pinned), std::move(bridge),
                                       std::move(telemetry));
  out->emplace(co_await std::move(run));
}

// A verifier session on one end of an in-memory duplex; the test plays the
// requester on the other end, frame by frame or through the client.
class VerifierSession : public ::testing::Test {
 protected:
  VerifierSession() {
    auto [recorder, log] = telemetry::new_memory_telemetry();
    telemetry_ = recorder;
    log_ = log;
    config_ = family_verifier_config(st::profile_id, std::make_shared<const node_identity>(st::verifier_keys()));
    // The cases below show that an offer carrying st::params_hash matches this sampling, and any
    // other hash gives params_mismatch.
    config_.sampling = st::params_7();
    // Taking the disclosure from the bridge (CPU, window 4) is why accept frames carry {cpu, true,
    // 4}.
    config_.engine = bridge_->disclosure();
    // Bounds how long the verifier waits for a frame, such as the offer.
    config_.io_limit = 2s;
  }

  void start(std::optional<session::pinned_prompt> pinned = std::nullopt) {
    auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
    requester_.emplace(std::move(b), verifier_peer);
    verify_wire wire(ioc_.get_executor(), transport::peer_session(std::move(a), requester_peer));
    // The session receives a copy of config_, so tests may restore config_ right after start(). A
    // rethrown exception surfaces from whichever call next runs the io_context.
    asio::co_spawn(ioc_, serve_into(config_, std::move(wire), std::move(pinned), bridge_, telemetry_, &summary_),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }

  void send(const json& v) { ASSERT_TRUE(run_coro(ioc_, requester_->send_json_frame(v, 1s))); }
  json recv() {
    // On a failed read this returns a null json, so the caller's comparison fails instead of
    // reading a missing value.
    auto got = run_coro(ioc_, requester_->recv_json_frame(5s));
    EXPECT_TRUE(got) << (got ? "" : transport::display_text(got.error()));
    return got ? *got : json();
  }
  // Nothing more comes: the verifier ended and closed the stream.
  void expect_closed() {
    auto got = run_coro(ioc_, requester_->recv_json_frame(5s));
    ASSERT_FALSE(got) << got->dump();
    // session_closed is what separates a stream the verifier closed from a plain timeout.
    EXPECT_EQ(got.error().code, transport::errc::session_closed);
  }
  // Closing the requester's side is what lets the verifier end with client_closed.
  void finish() { ASSERT_TRUE(run_coro(ioc_, (*run_coro(ioc_, requester_->session_stream(1s)))->finish())); }
  const verifier_session_summary& summary() {
    // Turns the io_context until serve_into has filled summary_; the EXPECT reports a session that
    // never ends.
    EXPECT_TRUE(testkit::run_until(ioc_, [&] { return summary_.has_value(); }));
    return *summary_;
  }
  std::vector<json> events(std::string_view name) const { return test::events_named(*log_, name); }

  // Opens a session with the client on the test's end.
  cooperative_session open() {
    // These values mirror the fixture's configuration (params_7, profile, budget {1, 60, 100}), so
    // the verifier accepts the offer.
    open_params p{.sampling = st::params_7(),
                  .profile_id = st::profile_id,
                  .round_timeout = 5s,
                  .io_timeout = 2s,
                  .budget = {1, 60, 100},
                  .verifier_key = st::verifier_keys().verifying(),
                  .deadline_ms = 5000};
    auto opened = run_coro(ioc_, open_cooperative_session(std::move(p), std::move(*requester_), telemetry_,
                                                          node_identity(st::requester_keys())));
    // The client now owns the stream; after this, send, recv and finish have no stream to use.
    requester_.reset();
    if (!opened) throw std::runtime_error("open failed: " + opened.error().text);
    return std::move(*opened);
  }

  asio::io_context ioc_;
  std::shared_ptr<telemetry::telemetry> telemetry_;
  std::shared_ptr<telemetry::memory_log> log_;
  // Window 4 is what the disclosure advertises; with no scripted verdicts, the bridge accepts a
  // whole window and appends token 1.
  std::shared_ptr<test::scripted_bridge> bridge_ = std::make_shared<test::scripted_bridge>(4);
  verifier_session_config config_;
  std::optional<transport::peer_session> requester_;
  std::optional<verifier_session_summary> summary_;
};

// ---- start-up and the offer --------------------------------------------------------

struct offer_case {
  const char* name;
  // Changes the baseline offer from st_offer before it is sent.
  std::function<void(session::session_offer&)> edit_offer;
  std::function<void(verifier_session_config&)> edit_config;
  session_outcome want;
  // A reply containing "engine" is an accept; any other reply is a reject.
  std::optional<json> want_frame;  // the one frame the verifier answers with
};

TEST_F(VerifierSession, AnswersEachOfferAsTheFamilyValuesSay) {
  const auto none = [](auto&) {};
  const auto accepted_with = [](session_budget b) {
    return session::session_accept_value(
        {st::session_id, "cvn-cooperative-v1", execution_preset::verified, b, {engine_backend::cpu, true, 4}});
  };
  const auto rejected_for = [](const char* reason) {
    return json{{"protocol_version", "cvn-cooperative-v1"}, {"reason", reason}, {"session_id", st::session_id}};
  };
  const session_end_reason closed{session_end::client_closed, {}};
  const std::vector<offer_case> cases = {
      {"granted_within_the_ceiling", none, none, closed, accepted_with({1, 60, 100})},
      {"lowered_to_the_ceiling",
       [](auto& o) {
         // Lowered field by field to the verifier's ceiling: 20 endpoints become 8, 10000 output
         // tokens become 4096, and 60 seconds stays 60.
         o.budget = {20, 60, 10000};
       },
       none, closed, accepted_with({8, 60, 4096})},
      {"deep_is_not_served", [](auto& o) { o.preset = execution_preset::deep; }, none,
       session_end_reason{session_end::rejected_offer, "preset_unavailable"}, rejected_for("preset_unavailable")},
      {"preset_checked_before_profile",
       [](auto& o) {
         o.preset = execution_preset::deep;
         // A profile that would also fail does not change the reason, because the preset is
         // checked first.
         o.profile_id = "cvn1:" + std::string(64, 'c');
       },
       none, session_end_reason{session_end::rejected_offer, "preset_unavailable"}, rejected_for("preset_unavailable")},
      {"other_params", [](auto& o) { o.generation_params_hash = std::string(64, 'd'); }, none,
       session_end_reason{session_end::rejected_offer, "params_mismatch"}, rejected_for("params_mismatch")},
      {"other_backend", [](auto& o) { o.verifier_backend = engine_backend::vulkan; }, none,
       session_end_reason{session_end::rejected_offer, "backend_mismatch"}, rejected_for("backend_mismatch")},
      {"zero_budget_under_the_floor", [](auto& o) { o.budget.max_output_tokens = 0; }, none,
       session_end_reason{session_end::rejected_offer, "budget_infeasible"}, rejected_for("budget_infeasible")},
      {"zero_budget_with_a_zero_floor", [](auto& o) { o.budget.max_endpoints = 0; },
       [](auto& c) {
         // With a zero floor, the zero budget is accepted and echoed in the accept frame, yet the
         // session still ends in setup_failure.
         c.budget_floor = {0, 0, 0};
       },
       setup_failure{"session budget fields must all be >= 1"}, accepted_with({0, 60, 100})},
      {"protocol_in_capitals", [](auto& o) { o.protocol_version = "CVN-cooperative-v1"; }, none,
       session_end_reason{session_end::bad_offer, "protocol version"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary_.reset();
    // Edit, start (which copies the config), then restore, so each case begins from the fixture's
    // configuration.
    auto saved = config_;
    c.edit_config(config_);
    start();
    config_ = saved;
    auto offer = st_offer();
    c.edit_offer(offer);
    send(session::session_offer_value(offer));
    if (c.want_frame) {
      EXPECT_EQ(recv(), *c.want_frame);
    }
    if (std::holds_alternative<session_end_reason>(c.want) &&
        std::get<session_end_reason>(c.want).kind == session_end::client_closed) {
      finish();
    }
    EXPECT_EQ(summary().outcome, c.want);
    // accepted is expected to be true exactly when the answer was an accept frame.
    EXPECT_EQ(summary().accepted, c.want_frame && c.want_frame->contains("engine"));
    // A rejection must also close the stream; an accepted session was already closed by finish(),
    // and a bad offer gets no frame.
    if (!c.want_frame || c.want_frame->contains("engine")) continue;
    expect_closed();
  }
  // Five cases end in rejected_offer (deep, preset before profile, params, backend and
  // budget_infeasible); the bad protocol version emits no offer_rejected event.
  EXPECT_EQ(events("verifydrafts.offer_rejected").size(), 5u);
}

TEST_F(VerifierSession, ChecksItsOwnConfigurationBeforeReading) {
  struct startup_case {
    const char* name;
    std::function<void(verifier_session_config&)> edit;
    std::optional<std::string> failure;
  };
  // Windows 0 and 33 fail while 1 and 32 pass, which fixes the accepted range at 1..32.
  const std::vector<startup_case> cases = {
      {"window_0", [](auto& c) { c.engine.batch_window_max = 0; },
       "engine disclosure invalid (batch_window_max out of 1..=WINDOW_CAP)"},
      {"window_33", [](auto& c) { c.engine.batch_window_max = 33; },
       "engine disclosure invalid (batch_window_max out of 1..=WINDOW_CAP)"},
      {"window_1", [](auto& c) { c.engine.batch_window_max = 1; }, std::nullopt},
      {"window_32", [](auto& c) { c.engine.batch_window_max = 32; }, std::nullopt},
      {"floor_above_ceiling", [](auto& c) { c.budget_floor.max_endpoint_seconds = 601; },
       "budget floor exceeds the ceiling"},
      {"floor_equal_to_ceiling", [](auto& c) { c.budget_floor = c.budget_ceiling; }, std::nullopt},
      {"fractional_sampling", [](auto& c) { c.sampling.temperature = 0.5F; },
       "sampling parameter is not integral (fail-closed)"},
  };
  // A sound configuration then waits only 50 ms for the offer that never comes, and ends with
  // offer_timeout.
  config_.io_limit = 50ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary_.reset();
    auto saved = config_;
    c.edit(config_);
    start();
    config_ = saved;
    // No offer comes: a sound configuration waits for it and times out.
    const session_outcome want = c.failure ? session_outcome(setup_failure{*c.failure})
                                           : session_outcome(session_end_reason{session_end::offer_timeout, {}});
    EXPECT_EQ(summary().outcome, want);
  }
}

TEST_F(VerifierSession, EndsOnAnOfferFromAnotherSessionThanItsPinCarrier) {
  // Its session id ("vd-" followed by 32 'f') differs from st::session_id, which the offer
  // carries.
  session::pinned_prompt pinned{"vd-" + std::string(32, 'f'), {1, 2}, std::string(32, 'e'), "s", 1, 0};
  start(pinned);
  send(session::session_offer_value(st_offer()));
  EXPECT_EQ(summary().outcome,
            session_outcome(session_end_reason{session_end::bad_offer, "carrier session id mismatch"}));
  expect_closed();
}

// ---- rounds ---------------------------------------------------------------------------

TEST_F(VerifierSession, VerifiesSignsAndCommitsRoundsUntilTheRequesterGoes) {
  // Round 1: a 4-token window is accepted in full and token 9 appended, giving {1,2,3,4,9}. Round
  // 2: from {5,6} only 1 token is accepted and 7 follows, giving {5,7} with divergence at 1. The
  // session total is 5 + 2 = 7 tokens.
  bridge_->verdicts = {window_verdict{4, 9}, window_verdict{1, 7}};
  start();
  auto cs = open();
  EXPECT_EQ(cs.accept.budget, (session_budget{1, 60, 100}));

  auto first = run_coro(ioc_, run_verify_round(cs, telemetry_, {1, 2, 3, 4}));
  ASSERT_TRUE(first) << display_text(first.error().kind);
  EXPECT_EQ(first->accepted_tokens, (std::vector<std::uint32_t>{1, 2, 3, 4, 9}));
  EXPECT_EQ(first->divergence_point, std::nullopt);
  auto second = run_coro(ioc_, run_verify_round(cs, telemetry_, {5, 6}));
  ASSERT_TRUE(second) << display_text(second.error().kind);
  EXPECT_EQ(second->accepted_tokens, (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(second->divergence_point, 1u);
  // The client returns before the verifier has applied its commit, so the test waits for both
  // commit events.
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return events("verifydrafts.round_committed").size() == 2; }));
  EXPECT_EQ(bridge_->commits, 2);
  EXPECT_EQ(bridge_->discards, 0);

  // The requester drops its stream without a word.
  const std::string requester_hash = cs.requester.prefix_hash;
  { auto gone = std::move(cs); }
  const auto& s = summary();
  EXPECT_EQ(s.outcome, session_outcome(session_end_reason{session_end::client_closed, {}}));
  // The verifier's final hash equals the requester's, so both sides built the same prefix chain.
  EXPECT_EQ(s.final_prefix_hash, requester_hash);
  EXPECT_EQ(s.rounds, 2u);
  EXPECT_EQ(s.tokens, 7u);
  EXPECT_TRUE(s.accepted);
  const auto ended = events("verifydrafts.session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["reason"], "client_closed");
  // Telemetry fields are strings, numbers included.
  EXPECT_EQ(ended[0]["tokens"], "7");
  EXPECT_EQ(events("verifydrafts.round_verified").at(1)["accepted_len"], "1");
}

TEST_F(VerifierSession, EndsOnAnEngineFailureOrAnOverlongVerdict) {
  struct engine_case {
    const char* name;
    runtime::runtime_result<window_verdict> verdict;
    const char* kind;
  };
  const std::vector<engine_case> cases = {
      {"engine_error", unexpected(runtime::runtime_error::http("gone")), "engine_http"},
      {"overlong", window_verdict{3, 1}, "engine_malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary_.reset();
    bridge_->verdicts = {c.verdict};
    start();
    auto cs = open();
    auto round = run_coro(ioc_, run_verify_round(cs, telemetry_, {1, 2}));
    ASSERT_FALSE(round);
    // Either way the client sees only an io failure; the specific kind is visible only in the
    // verifier's summary and telemetry.
    EXPECT_EQ(round.error().kind, round_errc::io);
    EXPECT_EQ(summary().outcome, session_outcome(session_end_reason{session_end::engine_error, c.kind}));
    EXPECT_EQ(events("verifydrafts.engine_failed").back()["kind"], c.kind);
  }
  // The overlong verdict was never answered: the engine dropped it.
  EXPECT_EQ(bridge_->discards, 1);
}

TEST_F(VerifierSession, AnswersEachRefusalAndGoesOn) {
  start();
  send(session::session_offer_value(st_offer()));
  ASSERT_TRUE(recv().contains("engine"));
  const auto k = st::requester_keys();

  // Round 1 verified and committed.
  const auto p1 = st::proposal(k);
  send(session::draft_window_value(p1));
  auto result = session::read_verify_result(recv());
  ASSERT_TRUE(result);
  session::wire_prefix_commit commit{
      st::session_id,  1, p1.parent_prefix_hash, {5, 6, 7, 1}, result->new_prefix_hash, st::profile_id, st::params_hash,
      st::sender_of(k)};
  send(session::prefix_commit_value(commit));

  struct step {
    const char* name;
    json frame;
    json want;
  };
  const auto& committed = result->new_prefix_hash;
  // Peer error frames carry the committed prefix hash and the round they refer to.
  const auto reply = [&](const char* code, json round) {
    return json{{"code", code}, {"prefix_hash", committed}, {"round", round}, {"session_id", st::session_id}};
  };
  const std::vector<step> steps = {
      {"reused_nonce",
       session::draft_window_value(st::proposal(k,
                                                [&](auto& p) {
                                                  // A new seq and round but p1's nonce, which the
                                                  // verifier reports as replayed_request.
                                                  p.seq = 3;
                                                  p.round = 2;
                                                  p.parent_prefix_hash = committed;
                                                })),
       reply("replayed_request", 2)},
      {"wrong_parent",
       session::draft_window_value(st::proposal(k,
                                                [](auto& p) {
                                                  p.seq = 4;
                                                  p.round = 2;
                                                  // A fresh nonce, but the parent is still p1's, not
                                                  // the committed hash, so the round is cancelled with
                                                  // parent_mismatch instead of being refused as an
                                                  // error.
                                                  p.nonce = std::string(32, '2');
                                                })),
       json{{"reason", "parent_mismatch"}, {"round", 2}, {"session_id", st::session_id}}},
      {"commit_that_does_not_read", json{{"accepted_token_ids", "x"}}, reply("bad_frame", nullptr)},
      {"repeated_commit_is_quiet_then_a_stale_round",
       session::draft_window_value(st::proposal(k,
                                                [&](auto& p) {
                                                  p.seq = 5;
                                                  p.round = 1;
                                                  p.nonce = std::string(32, '3');
                                                  p.parent_prefix_hash = committed;
                                                })),
       json{{"reason", "round_mismatch"}, {"round", 1}, {"session_id", st::session_id}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The repeated commit gets no reply, so the next frame received answers the stale round-1
    // window.
    if (std::string_view(s.name).starts_with("repeated")) send(session::prefix_commit_value(commit));
    send(s.frame);
    EXPECT_EQ(recv(), s.want);
  }

  // Something that is neither a window nor a commit ends the session.
  send(json::array({1, 2}));
  EXPECT_EQ(summary().outcome,
            session_outcome(session_end_reason{session_end::unexpected_frame, "no such family message"}));
  EXPECT_EQ(events("verifydrafts.unexpected_frame").size(), 1u);
  // Only round 1 was ever committed.
  EXPECT_EQ(bridge_->commits, 1);
}

TEST_F(VerifierSession, ExpiresAnUncommittedRoundAndDropsItsVerdict) {
  start();
  send(session::session_offer_value(st_offer()));
  ASSERT_TRUE(recv().contains("engine"));
  const auto k = st::requester_keys();
  // The shortest deadline the protocol allows: the window expires 1.25 s
  // after it was admitted.
  send(session::draft_window_value(st::proposal(k, [](auto& p) { p.deadline_ms = 0; })));
  ASSERT_TRUE(session::read_verify_result(recv()));
  // The round expires uncommitted, and the verdict it held is discarded.
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !events("verifydrafts.round_expired").empty(); }));
  EXPECT_EQ(bridge_->discards, 1);

  // The next window builds on the committed prefix, which the expired round
  // never moved.
  send(session::draft_window_value(st::proposal(k, [](auto& p) {
    p.seq = 3;
    p.round = 2;
    p.nonce = std::string(32, '4');
    p.window_tokens = {8};
  })));
  auto result = session::read_verify_result(recv());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->round, 2u);
  // The engine received exactly the new one-token window.
  EXPECT_EQ(bridge_->windows.back(), std::vector<std::uint32_t>{8});
  finish();
  // The expired round is not counted, and round 2 was never committed.
  EXPECT_EQ(summary().rounds, 0u);
}

TEST_F(VerifierSession, EndsAnIdleSession) {
  // Once the offer is accepted, no window arrives within 100 ms, so the verifier gives up on the
  // session.
  config_.idle_limit = 100ms;
  start();
  send(session::session_offer_value(st_offer()));
  ASSERT_TRUE(recv().contains("engine"));
  EXPECT_EQ(summary().outcome, session_outcome(session_end_reason{session_end::idle_timeout, {}}));
  expect_closed();
}

}  // namespace
}  // namespace cvn::node
