/*
 * These tests drive the composed serving loop end to end: each one fills an in-memory session
 * queue, talks to the loop as a peer over a memory duplex, and checks both the frames that come
 * back and the telemetry events the loop logs. The fixture builds a family verifier bundle whose
 * engine is a scripted bridge, then `start()` spawns `composed_serving_loop` with the bundle, the
 * serving context, the queue's receiver and a shutdown subscription. Tests must finish any tweaks
 * to `ctx_` before calling `start()`, and only then `connect` peers. The cases cover cooperative
 * sessions behind the lease and pin gate, admission limits, plain inference requests, first-frame
 * timeouts and the two ways the loop stops.
 */
#include "cvn/node/verifydrafts_composed.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "verifydrafts_fakes.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ids = std::vector<std::uint32_t>;
using testkit::run_coro;
namespace ev = gateway::events;

// The requester's open params and the hand-built pin carrier both hash these same values, so the
// generation-params hash the verifier checks matches in every test.
const session::generation_params family_sampling{std::nullopt, 1.0F, 1.0F, 40};

// The composed loop over a session queue that the test fills with in-memory
// sessions; the family engine is a scripted bridge.
class ComposedLoop : public ::testing::Test {
 protected:
  // The bundle is filled in while still mutable and only then stored as a pointer to const, so
  // every field, including the 2s `io_limit`, must be set here before `start()` hands it to the
  // loop.
  ComposedLoop() {
    auto bundle = std::make_shared<family_verifier_bundle>();
    bundle->config = family_verifier_config(test::served_profile, ctx_.identity);
    bundle->config.io_limit = 2s;
    // Routing the engine source to the scripted bridge lets tests compare the accepted engine
    // disclosure with the bridge's and check that refused sessions never sent it a window.
    bundle->engine_source = std::make_shared<verify_engine_source>(verify_engine_source{bridge_});
    bundle->roster = std::make_shared<family_lease_roster>(test::test_hub().verifying());
    bundle_ = bundle;
  }

  // The completion handler rethrows, so an exception escaping the loop fails the test;
  // `loop_ended_` is set only when the loop returns normally.
  void start() {
    auto [tx, rx] = make_session_queue(ioc_.get_executor());
    sender_.emplace(std::move(tx));
    asio::co_spawn(ioc_, composed_serving_loop(bundle_, ctx_, std::move(rx), stop_->subscribe()),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     loop_ended_ = true;
                   });
  }

  // Queues a session from `peer`; gives the peer's end.
  transport::peer_session connect(const identity::key_pair& peer) {
    // End `a` goes into the queue, labelled with the connecting peer's id as the node sees it, and
    // end `b` comes back labelled with the node's id. The send is run to completion, so the
    // session is queued before this returns.
    auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
    transport::peer_session node_end(std::move(a), transport::peer_id::from_ed25519_key(peer.public_key()));
    EXPECT_TRUE(run_coro(ioc_, sender_->send(std::move(node_end))));
    return transport::peer_session(std::move(b), transport::peer_id::from_ed25519_key(node_keys_.public_key()));
  }

  // The budget `{1, 120, 4096}` is what the accept must echo back, and the verifier key pins the
  // answer to this node's keys.
  open_params requester_params(std::optional<std::string> lease, std::optional<ids> pin = std::nullopt) const {
    return {.sampling = family_sampling,
            .profile_id = test::served_profile,
            .lease = std::move(lease),
            .pin_prompt = std::move(pin),
            .round_timeout = 5s,
            .io_timeout = 2s,
            .budget = {1, 120, 4096},
            .verifier_key = node_keys_.verifying(),
            .deadline_ms = 20000};
  }

  // This always opens with the requester's identity, whatever stream it is given; `open_as` is the
  // helper for other identities.
  result<cooperative_session, cooperative_open_error> open(transport::peer_session stream, open_params p) {
    return run_coro(ioc_, open_cooperative_session(std::move(p), std::move(stream), ctx_.telemetry,
                                                   node_identity(requester_keys_)));
  }

  // A cooperative session of `peer`'s, opened with its own lease; it holds
  // its slot until it is dropped.
  cooperative_session open_as(const identity::key_pair& peer) {
    // A lease issued for `peer`'s own id, together with `peer`'s identity, makes each call count
    // as that peer for the per-peer admission limit.
    auto params = requester_params(test::current_lease(transport::peer_id::from_ed25519_key(peer.public_key()).to_text()));
    auto opened = run_coro(ioc_, open_cooperative_session(std::move(params), connect(peer), ctx_.telemetry,
                                                          node_identity(peer)));
    // This throws instead of asserting because the helper must return a value.
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
  }

  std::vector<json> events(std::string_view name) const { return test::events_named(*log_, name); }

  std::string requester_peer() const {
    return transport::peer_id::from_ed25519_key(requester_keys_.public_key()).to_text();
  }

  asio::io_context ioc_;
  testkit::drain_on_exit drain_{ioc_};
  // Different seed bytes give the node and the requester different keys, so their peer ids differ.
  identity::key_pair node_keys_ = test::key_from_byte(1);
  identity::key_pair requester_keys_ = test::key_from_byte(2);
  std::pair<std::shared_ptr<telemetry::telemetry>, std::shared_ptr<telemetry::memory_log>> recorder_ =
      telemetry::new_memory_telemetry();
  std::shared_ptr<telemetry::memory_log> log_ = recorder_.second;
  std::shared_ptr<test::scripted_bridge> bridge_ = std::make_shared<test::scripted_bridge>(4);
  // Plain sessions get one scripted answer.
  serving_context ctx_{test::served_profile,
                       std::make_shared<const node_identity>(node_keys_),
                       std::make_shared<gateway::scripted_executor>(std::vector<gateway::attempt>{
                           {std::nullopt,
                            {ev::accepted{}, ev::text_delta{"Hi", 0}, ev::usage{3, 1, 1.0, 1.0},
                             ev::done{gateway::finish_reason::stop}}}}),
                       test::test_hub().verifying(),
                       admission_new(serving_session_limit, serving_per_peer_session_limit),
                       recorder_.first,
                       {},
                       {}};
  std::shared_ptr<const family_verifier_bundle> bundle_;
  // Keeping the shutdown sender in an optional lets a test reset it and so drop the sender.
  std::optional<runtime::shutdown_sender> stop_{std::in_place};
  // Empty until `start()`; resetting it closes the session queue.
  std::optional<session_sender> sender_;
  bool loop_ended_ = false;
};

// The pin carrier's three tokens show up as `tokens` "3" in the admitted event. Dropping the
// session later must free its admission slot.
TEST_F(ComposedLoop, ServesACooperativeSessionBehindTheGate) {
  start();
  auto opened = open(connect(requester_keys_), requester_params(test::current_lease(requester_peer()), ids{1, 2, 3}));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->accept.budget, (session_budget{1, 120, 4096}));
  EXPECT_EQ(opened->accept.engine, bridge_->disclosure());
  auto round = run_coro(ioc_, run_verify_round(*opened, ctx_.telemetry, {5, 6}));
  ASSERT_TRUE(round) << display_text(round.error().kind);
  EXPECT_EQ(round->accepted_tokens, (ids{5, 6, 1}));

  const auto admitted = events("verifydrafts.pin_carrier_admitted");
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0]["tokens"], "3");
  EXPECT_EQ(admitted[0]["seq"], "1");
  { auto gone = std::move(*opened); }
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !events("verifydrafts.session_ended").empty(); }));
  EXPECT_EQ(events("verifydrafts.session_ended")[0]["reason"], "client_closed");
  EXPECT_TRUE(testkit::run_until(ioc_, [&] { return ctx_.admission->active() == 0; }));
}

// Each case is refused before any accept is sent, so the requester fails while receiving the
// accept.
TEST_F(ComposedLoop, RefusesALeaseWithoutAFrame) {
  struct lease_case {
    const char* name;
    std::optional<std::string> lease;
    const char* reason;
  };
  // A lease for a different key is well formed, but it names another peer.
  const auto stranger = transport::peer_id::from_ed25519_key(test::key_from_byte(9).public_key()).to_text();
  const std::vector<lease_case> cases = {
      {"no_lease_carrier", std::nullopt, "no_lease"},
      {"unverified_placeholder", "f0-unverified-anything", "no_lease"},
      {"not_a_lease", "payload.signature", "invalid_lease"},
      {"other_profile", test::current_lease(requester_peer(), test::other_profile), "profile_mismatch"},
      {"other_peer", test::current_lease(stranger), "peer_mismatch"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(connect(requester_keys_), requester_params(c.lease));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, open_errc::open_refused);
    EXPECT_EQ(opened.error().text, "recv accept");
    const auto refused = events("verifydrafts.family_refused");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back()["reason"], c.reason);
  }
  // Exactly one refusal is logged per case, and no window ever reached the engine.
  EXPECT_EQ(events("verifydrafts.family_refused").size(), cases.size());
  EXPECT_TRUE(bridge_->windows.empty());
}

// The second lease frame stands where a pin carrier should be, so it is refused as `bad_frame` and
// the stream is closed with no reply.
TEST_F(ComposedLoop, RefusesRepeatedCarriersWithoutAFrame) {
  start();
  auto peer = connect(requester_keys_);
  const json lease{{"lease", test::current_lease(requester_peer())}};
  ASSERT_TRUE(run_coro(ioc_, peer.send_json_frame(lease, 1s)));
  ASSERT_TRUE(run_coro(ioc_, peer.send_json_frame(lease, 1s)));
  auto got = run_coro(ioc_, peer.recv_json_frame(5s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, transport::errc::session_closed);
  EXPECT_EQ(events("verifydrafts.pin_carrier_refused").at(0)["reason"], "bad_frame");
}

TEST_F(ComposedLoop, AnswersAPinMismatchWithExactlyOneReject) {
  start();
  auto peer = connect(requester_keys_);
  session::wire_pin_carrier carrier;
  // The carrier is built by hand so that its pin commitment can cover `{9}`, a pin the verifier's
  // gate rejects as `pin_mismatch`.
  carrier.session_id = "vd-" + std::string(32, '0');
  carrier.protocol_version = std::string(session::protocol_id);
  carrier.seq = 1;
  carrier.profile_id = test::served_profile;
  carrier.generation_params_hash = session::compute_generation_params_hash(family_sampling).value();
  carrier.prompt_tokens = {1, 2};
  carrier.pin_commitment = session::compute_pin_commitment(ids{9});
  carrier.nonce = std::string(32, '1');
  carrier.deadline_ms = 30000;
  carrier.sender = session::sender_id_for_key(requester_keys_.public_key());
  carrier.signature = session::sign_pin_carrier(carrier, requester_keys_).value();
  ASSERT_TRUE(run_coro(ioc_, peer.send_json_frame(json{{"lease", test::current_lease(requester_peer())}}, 1s)));
  ASSERT_TRUE(run_coro(ioc_, peer.send_json_frame(session::pin_carrier_value(carrier), 1s)));
  // The budget frame after the carrier must get no answer: the node sends one reject and then
  // closes.
  ASSERT_TRUE(run_coro(ioc_, peer.send_json_frame(json{{"budget", 1}}, 1s)));

  auto reject = run_coro(ioc_, peer.recv_json_frame(5s));
  ASSERT_TRUE(reject);
  EXPECT_EQ(*reject, (json{{"protocol_version", "cvn-cooperative-v1"},
                           {"reason", "pin_mismatch"},
                           {"session_id", carrier.session_id}}));
  auto after = run_coro(ioc_, peer.recv_json_frame(5s));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, transport::errc::session_closed);
  EXPECT_EQ(events("verifydrafts.pin_carrier_refused").at(0)["reason"], "pin_mismatch");
}

// Admission is checked on the first frame: silent streams hold no slot, and the limits are checked
// before the lease, so even the invalid lease "x" gets `overloaded`.
TEST_F(ComposedLoop, AdmitsOnTheFirstFrameUpToEightSessionsAndTwoPerPeer) {
  start();
  // Streams of many identities that never send a frame take no slot.
  std::vector<transport::peer_session> silent;
  for (std::uint8_t i = 30; i < 40; ++i) silent.push_back(connect(test::key_from_byte(i)));

  std::vector<cooperative_session> held;
  // Refused at once on its first frame, with nothing more read.
  const auto refused_with = [&](const identity::key_pair& peer, const char* reason) {
    auto stream = connect(peer);
    ASSERT_TRUE(run_coro(ioc_, stream.send_json_frame(json{{"lease", "x"}}, 1s)));
    auto m = run_coro(ioc_, stream.recv_peer_message(5s));
    ASSERT_TRUE(m);
    const auto* e = std::get_if<stream_error>(&*m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "overloaded");
    EXPECT_EQ(e->message, reason);
  };
  // Two sessions fill the requester's per-peer allowance of two, so a third stream from the same
  // peer is refused.
  for (int i = 0; i < 2; ++i) held.push_back(open_as(requester_keys_));
  refused_with(requester_keys_, "per_peer_session_limit");
  // Six more distinct peers take the total to eight, the session limit, so a ninth from a new peer
  // is refused with `session_limit`.
  for (std::uint8_t i = 10; i < 16; ++i) held.push_back(open_as(test::key_from_byte(i)));
  EXPECT_EQ(ctx_.admission->active(), 8u);
  refused_with(test::key_from_byte(20), "session_limit");
  // Both refusals come from the serving layer, so the family gate logs none.
  EXPECT_EQ(events("serving.refused").size(), 2u);
  EXPECT_TRUE(events("verifydrafts.family_refused").empty());
}

// A plain request shares the queue with cooperative sessions; the executor's single scripted
// attempt streams "Hi".
TEST_F(ComposedLoop, ServesAPlainRequestThroughTheSameLoop) {
  start();
  auto peer = connect(requester_keys_);
  inference_request r;
  r.request_id = "q1";
  r.profile_id = test::served_profile;
  r.capability_token =
      test::current_lease(requester_peer(), test::served_profile, node_identity(requester_keys_).installation_id());
  r.messages = {{"user", "hello"}};
  r.sampling.temperature = 0;
  r.sampling.top_k = 40;
  r.max_tokens = 8;
  r.deadline_ms = 30000;
  ASSERT_TRUE(run_coro(ioc_, peer.send_peer_message(r, 1s)));
  std::string text;
  // Deltas are added up until `completed`; any `stream_error` fails the test.
  for (;;) {
    auto m = run_coro(ioc_, peer.recv_peer_message(5s));
    ASSERT_TRUE(m) << transport::display_text(m.error());
    ASSERT_FALSE(std::holds_alternative<stream_error>(*m)) << std::get<stream_error>(*m).code;
    if (auto* d = std::get_if<token_delta>(&*m)) text += d->delta;
    if (std::holds_alternative<completed>(*m)) break;
  }
  EXPECT_EQ(text, "Hi");
}

TEST_F(ComposedLoop, DropsAPeerThatOnlyPings) {
  // The short first-frame timeout must be set before `start()`, because the loop reads `ctx_` when
  // it is spawned.
  ctx_.timeouts.first_frame = 300ms;
  start();
  auto peer = connect(requester_keys_);
  const peer_message ping = control{"ping", "n1"};
  ASSERT_TRUE(run_coro(ioc_, peer.send_peer_message(ping, 1s)));
  // The pong comes back as a raw frame: the peer's own reader would answer
  // and drop it.
  auto pong = run_coro(ioc_, peer.decode_peer_message_frame(5s));
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<peer_message>(*pong), peer_message(control{"pong", "n1"}));
  // The pong is sent back, but the ping does not count as the first frame, so the session still
  // ends with `first_frame_timeout`.
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !events("serving.session_ended").empty(); }));
  EXPECT_EQ(events("serving.session_ended")[0]["code"], "first_frame_timeout");
}

TEST_F(ComposedLoop, StopsOnlyWhenToldAndWaitsQuietlyOnAClosedQueue) {
  start();
  // Sending `false` must leave the loop running.
  stop_->send(false);
  // `restart` lets the context run again if an earlier run left it stopped.
  ioc_.restart();
  ioc_.run_for(100ms);
  EXPECT_FALSE(loop_ended_);

  // The accept loops are gone: nothing is left to poll.
  sender_.reset();
  ioc_.restart();
  // The first 200ms let the loop see the closed queue; only the next 500ms are counted, and fewer
  // than ten handlers there means it is not spinning on the queue.
  ioc_.run_for(200ms);
  ioc_.restart();
  const std::size_t handlers = ioc_.run_for(500ms);
  EXPECT_LT(handlers, 10u);
  EXPECT_FALSE(loop_ended_);

  // Only a `true` signal ends the loop, logged with `shutdown_signal`.
  stop_->send(true);
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return loop_ended_; }));
  EXPECT_EQ(events("serving.stopped").at(0)["reason"], "shutdown_signal");
}

TEST_F(ComposedLoop, StopsWhenTheSignalsSenderGoes) {
  start();
  // Dropping the shutdown sender alone ends the loop, with a single warn-level stopped event.
  stop_.reset();
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return loop_ended_; }));
  const auto stopped = events("serving.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "shutdown_sender_dropped");
  EXPECT_EQ(stopped[0]["level"], "warn");
}

}  // namespace
}  // namespace cvn::node
