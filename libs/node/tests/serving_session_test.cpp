/*
 * Drives serve_inference_session through a session_fixture that supplies a scripted executor, a
 * connected node/requester session pair, leased requests, a settable monotonic clock and recorded
 * telemetry events. Each test spawns the session coroutine on the node end with a first frame,
 * reads frames on the requester end with read_answer or single receives, then checks the frames,
 * the calls the executor got, the telemetry events and the end reason the coroutine returns. The
 * executor script is consumed one attempt per served request, in order.
 */
#include "cvn/node/serving_session.hpp"

#include <gtest/gtest.h>

#include "cvn/gateway/executor.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/types/serving_limits.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using gateway::attempt;
using gateway::executor_error;
namespace ev = gateway::events;
using test::session_fixture;

// An attempt with no executor error that yields the given events in order.
attempt answer(std::vector<gateway::executor_event> events) { return attempt{std::nullopt, std::move(events)}; }

// Two text deltas, a usage event and a stop; the tests expect the deltas to arrive together as
// "Hello".
attempt hello_answer() {
  return answer({ev::accepted{}, ev::text_delta{"Hel", 0}, ev::text_delta{"lo", 1}, ev::usage{5, 2, 1.9, 3.7},
                 ev::done{gateway::finish_reason::stop}});
}

// Reads frames on the requester's end until (and including) the first
// completed or stream_error.
asio::awaitable<std::vector<peer_message>> read_answer(transport::peer_session& s) {
  // A failed receive returns the frames gathered so far, so a timeout or close gives a short or
  // empty vector rather than an error.
  std::vector<peer_message> out;
  for (;;) {
    auto m = co_await s.recv_peer_message(5s);
    if (!m) co_return out;
    out.push_back(std::move(*m));
    if (std::holds_alternative<completed>(out.back()) || std::holds_alternative<stream_error>(out.back())) {
      co_return out;
    }
  }
}

// The script holds two attempts: the first answers r1, the second, which only finishes with
// "length", answers r2 on the same session.
TEST(ServingSession, StreamsTheAnswerAndSignsItsReceipt) {
  session_fixture f({hello_answer(), answer({ev::done{gateway::finish_reason::length}})});
  auto [node, requester] = f.connect();
  std::optional<std::string> ended;
  asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                 [&](std::exception_ptr, std::string reason) { ended = reason; });

  auto frames = f.await(read_answer(requester));
  // Four frames, two deltas, usage and completed: the accepted event in the script produces no
  // frame of its own here.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(std::get<token_delta>(frames[0]), (token_delta{"r1", "Hel", 0}));
  EXPECT_EQ(std::get<token_delta>(frames[1]), (token_delta{"r1", "lo", 1}));
  // The usage event's 1.9 and 3.7 arrive as 1 and 3: fractional milliseconds are truncated, as
  // saturating_ms does below.
  EXPECT_EQ(std::get<usage>(frames[2]), (usage{5, 2, 1, 3}));
  const auto& done = std::get<completed>(frames[3]);
  EXPECT_EQ(done.request_id, "r1");
  EXPECT_EQ(done.finish_reason, "stop");
  ASSERT_TRUE(done.job_receipt);
  EXPECT_TRUE(test::receipt_checks_out(*done.job_receipt, node_identity(f.requester_keys), "r1", *f.ctx.identity));
  ASSERT_EQ(done.job_receipt->peers.size(), 2u);
  // Peer 0 of the receipt is the requester, with the installation id derived from its keys.
  EXPECT_EQ(done.job_receipt->peers[0].peer_id, f.requester_peer);
  EXPECT_EQ(done.job_receipt->peers[0].installation_id, node_identity(f.requester_keys).installation_id());
  EXPECT_EQ(done.job_receipt->verified_tokens, 2u);

  const auto calls = f.executor->calls();
  ASSERT_EQ(calls.size(), 1u);
  // These values are those of the fixture's leased request; they lie inside the clamp bounds, so
  // they reach the executor unchanged.
  EXPECT_EQ(calls[0].temperature, 0.5f);
  EXPECT_EQ(calls[0].top_p, 0.9f);
  EXPECT_EQ(calls[0].max_tokens, 16u);
  EXPECT_EQ(calls[0].deadline_ms, 30000u);
  EXPECT_TRUE(calls[0].stream);
  EXPECT_EQ(calls[0].messages, (std::vector<gateway::chat_message>{{"user", "hello"}}));

  // An ack for another id is ignored; the right one is recorded; a second
  // request on the same session is served like the first.
  ASSERT_TRUE(f.await(requester.send_peer_message(receipt_ack{"other"}, 5s)));
  // The ack for "other" is sent first and must leave no trace; only this one yields a
  // receipt.acked event.
  ASSERT_TRUE(f.await(requester.send_peer_message(receipt_ack{"r1"}, 5s)));
  ASSERT_TRUE(f.await(requester.send_peer_message(f.leased_request("r2"), 5s)));
  frames = f.await(read_answer(requester));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<completed>(frames[0]).finish_reason, "length");
  auto acked = f.events("receipt.acked");
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0]["request"], "r1");
  // No usage came for r2: the counters are recorded as 0.
  auto completions = f.events("serving.completed");
  ASSERT_EQ(completions.size(), 2u);
  // The second completion is r2's, whose script had no usage event.
  EXPECT_EQ(completions[1]["completion_tokens"], "0");
  EXPECT_EQ(completions[1]["decode_ms"], "0");

  f.await(requester.close());
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended.has_value(); }));
  // Once the requester closes, the session's next receive fails and that failure becomes the end
  // reason.
  EXPECT_EQ(*ended, "recv: session closed");
}

// One refusal scenario: the first frame built from the fixture, the executor script, the code and
// message expected in the final stream_error, the expected end reason, and the retryable hint the
// error must carry.
struct refusal_case {
  const char* name;
  std::function<peer_message(const session_fixture&)> first;
  std::vector<attempt> script;
  std::string code;
  std::string message;
  std::string reason;  // the end reason, or its start when it ends in "…"
  bool retryable_peer_hint = false;
};

std::vector<refusal_case> refusal_cases() {
  // Turns an edit into a first-frame maker that starts from the fixture's leased request "r1" and
  // applies the edit.
  auto with = [](std::function<void(const session_fixture&, inference_request&)> edit) {
    return [edit](const session_fixture& f) -> peer_message {
      auto r = f.leased_request("r1");
      edit(f, r);
      return r;
    };
  };
  // Builds an edit that replaces only the request's capability token with what make returns.
  auto lease_token = [](auto make) {
    return [make](const session_fixture& f, inference_request& r) { r.capability_token = make(f); };
  };
  return {
      {"no_lease", with(lease_token([](const auto&) { return std::string(); })), {}, "invalid_lease",
       "lease check failed", "invalid_lease: no lease presented"},
      {"bad_lease", with(lease_token([](const auto&) { return std::string("garbage"); })), {}, "invalid_lease",
       "lease check failed", "invalid_lease: bad lease: …"},
      {"lease_for_another_profile",
       with(lease_token([](const auto& f) { return test::token_of(test::lease_for(f.requester_peer, test::other_profile)); })),
       {}, "invalid_lease", "lease check failed", "invalid_lease: lease is for another profile: " + test::other_profile},
      {"lease_for_another_peer",
       with(lease_token([](const auto&) { return test::token_of(test::lease_for("12D3KooWSomeoneElse")); })), {},
       "invalid_lease", "lease check failed", "invalid_lease: lease is not bound to this peer"},
      {"lease_signed_by_another_key",
       with(lease_token([](const auto& f) { return test::token_of(test::lease_for(f.requester_peer), test::key_from_byte(9)); })),
       {}, "invalid_lease", "lease check failed", "invalid_lease: lease invalid: lease signature invalid"},
      {"other_profile", with([](const auto&, auto& r) { r.profile_id = test::other_profile; }), {},
       "profile_mismatch", "this node serves another profile", "profile_mismatch"},
      {"prompt_over_cap",
       with([](const auto&, auto& r) {
         // room is what the cap leaves for content once the framing of an empty system turn and an
         // empty user turn is counted. The two contents add up to room + 1 (for room 11: 5 and 7),
         // one byte over the cap.
         const std::size_t room =
             max_prompt_bytes - gateway::chatml_prompt_bytes({gateway::chat_message{"system", ""}, {"user", ""}});
         r.messages = {{"system", std::string(room / 2, 'a')}, {"user", std::string(room - room / 2 + 1, 'b')}};
       }),
       {}, "payload_too_large", "prompt exceeds the byte cap", "payload_too_large"},
      // Empty turns cost the engine their roles and framing.
      {"empty_turns_over_cap",
       with([](const auto&, auto& r) { r.messages.assign(3000, chat_message{"user", ""}); }),
       {}, "payload_too_large", "prompt exceeds the byte cap", "payload_too_large"},
      {"executor_refuses", with([](const auto&, auto&) {}), {attempt{executor_error::no_eligible_peer(), {}}},
       "executor_error", "no_peer", "executor_error: no_peer"},
      // An engine given up on: the requester is told to go elsewhere.
      {"executor_refuses_retryable", with([](const auto&, auto&) {}), {attempt{executor_error::retryable(), {}}},
       "executor_error", "executor_retryable", "executor_error: executor_retryable", true},
      {"executor_fails_mid_run", with([](const auto&, auto&) {}),
       {answer({ev::text_delta{"a", 0}, ev::error{"engine_transport", false, std::nullopt}})}, "engine_transport",
       "retryable=false", "engine_transport"},
      {"unexpected_kind", [](const auto&) -> peer_message { return cancel{"r1", "stop"}; }, {}, "bad_frame",
       "expected an InferenceRequest frame", "expected InferenceRequest, got Cancel"},
  };
}

// Each case runs on a fresh fixture; every refusal must end with a stream_error whose request id
// is empty, and the session coroutine must then finish.
TEST(ServingSession, RefusesWithTheCodeAndEndsTheSession) {
  for (const auto& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    session_fixture f(c.script);
    auto [node, requester] = f.connect();
    std::optional<std::string> ended;
    asio::co_spawn(f.ioc, serve_inference_session(node, c.first(f), f.ctx),
                   [&](std::exception_ptr, std::string reason) { ended = reason; });
    auto frames = f.await(read_answer(requester));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(std::get<stream_error>(frames.back()), (stream_error{"", c.code, c.message, c.retryable_peer_hint}));
    ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended.has_value(); }));
    // "…" is three bytes in UTF-8, so dropping the last three bytes leaves the expected prefix.
    if (c.reason.ends_with("…")) {
      EXPECT_TRUE(ended->starts_with(c.reason.substr(0, c.reason.size() - 3))) << *ended;
    } else {
      EXPECT_EQ(*ended, c.reason);
    }
  }
}

// The same split as the over-cap case without the extra byte, so the prompt equals the cap exactly
// and is served.
TEST(ServingSession, PromptAtTheCapIsServed) {
  session_fixture f({answer({ev::done{}})});
  auto [node, requester] = f.connect();
  auto req = f.leased_request("r1");
  // The cap counts the framing of each turn, so the contents fill what is left.
  const std::size_t room =
      max_prompt_bytes - gateway::chatml_prompt_bytes({gateway::chat_message{"system", ""}, {"user", ""}});
  req.messages = {{"system", std::string(room / 2, 'a')}, {"user", std::string(room - room / 2, 'b')}};
  asio::co_spawn(f.ioc, serve_inference_session(node, req, f.ctx), [](std::exception_ptr, std::string) {});
  auto frames = f.await(read_answer(requester));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<completed>(frames[0]));
}

// Both connections share one fixture, so the replay memory carries over between them. The second
// r1 on the first session is refused with replayed_request and ends that session.
TEST(ServingSession, ReplayedRequestIdIsRefusedUntilTheWindowPasses) {
  session_fixture f({answer({ev::done{}}), answer({ev::done{}})});
  {
    auto [node, requester] = f.connect();
    std::optional<std::string> ended;
    asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                   [&](std::exception_ptr, std::string reason) { ended = reason; });
    EXPECT_TRUE(std::holds_alternative<completed>(f.await(read_answer(requester)).back()));
    ASSERT_TRUE(f.await(requester.send_peer_message(f.leased_request("r1"), 5s)));
    EXPECT_EQ(std::get<stream_error>(f.await(read_answer(requester)).back()).code, "replayed_request");
    ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, "replayed_request");
  }
  // Advancing the fixture's monotonic clock by 600 s moves past the replay window, so the same id
  // is served again on a new connection.
  f.mono += 600s;
  auto [node, requester] = f.connect();
  asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                 [](std::exception_ptr, std::string) {});
  EXPECT_TRUE(std::holds_alternative<completed>(f.await(read_answer(requester)).back()));
}

TEST(ServingSession, ClampsLimitsAndRecordsOnlyAChange) {
  struct clamp_case {
    const char* name;
    std::uint32_t deadline_ms, max_tokens;
    std::uint32_t want_deadline, want_tokens;
    std::optional<std::pair<std::string, std::string>> recorded;
  };
  const std::vector<clamp_case> cases = {
      {"zeros", 0, 0, 1000, 1, std::pair<std::string, std::string>{"0->1000", "0->1"}},
      {"over", 500000, 9000, 120000, 2048, std::pair<std::string, std::string>{"500000->120000", "9000->2048"}},
      {"one_changed", 500, 16, 1000, 16, std::pair<std::string, std::string>{"500->1000", "16->16"}},
      {"at_the_bounds", 120000, 2048, 120000, 2048, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_fixture f({answer({ev::done{}})});
    auto [node, requester] = f.connect();
    auto req = f.leased_request("r1");
    req.deadline_ms = c.deadline_ms;
    req.max_tokens = c.max_tokens;
    asio::co_spawn(f.ioc, serve_inference_session(node, req, f.ctx), [](std::exception_ptr, std::string) {});
    auto frames = f.await(read_answer(requester));
    const auto& receipt = std::get<completed>(frames.back()).job_receipt;
    ASSERT_TRUE(receipt);
    // The receipt's budgets hold the clamped values, the same ones the executor received.
    EXPECT_EQ(receipt->budgets, (nlohmann::json{{"deadline_ms", c.want_deadline}, {"max_tokens", c.want_tokens}}));
    const auto calls = f.executor->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].deadline_ms, c.want_deadline);
    EXPECT_EQ(calls[0].max_tokens, c.want_tokens);
    auto clamped = f.events("serving.clamped");
    if (!c.recorded) {
      EXPECT_TRUE(clamped.empty());
    } else {
      ASSERT_EQ(clamped.size(), 1u);
      EXPECT_EQ(clamped[0]["deadline_ms"], c.recorded->first);
      EXPECT_EQ(clamped[0]["max_tokens"], c.recorded->second);
    }
  }
}

// With a 50 ms idle wait, a first frame that is a receipt ack is skipped; the next receive then
// times out. The requester gets a bad_frame error, and the timeout text becomes the end reason.
TEST(ServingSession, IdleSessionIsClosedAfterTheIdleWait) {
  session_fixture f;
  f.ctx.timeouts.idle = 50ms;
  auto [node, requester] = f.connect();
  std::optional<std::string> ended;
  // A first frame that is a receipt ack is ignored and the session waits.
  asio::co_spawn(f.ioc, serve_inference_session(node, receipt_ack{"none"}, f.ctx),
                 [&](std::exception_ptr, std::string reason) { ended = reason; });
  auto frames = f.await(read_answer(requester));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<stream_error>(frames[0]), (stream_error{"", "bad_frame", "frame receive failed", false}));
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "recv: transport operation timed out");
}

// A stream whose peer has gone: reads wait for nothing, writes fail.
class gone_stream final : public transport::peer_stream {
 public:
  // Every read completes at once with no bytes.
  asio::awaitable<transport::transport_result<std::vector<std::byte>>> read(std::size_t,
                                                                            transport::steady_deadline) override {
    co_return std::vector<std::byte>{};
  }
  asio::awaitable<transport::transport_result<void>> write(std::vector<std::byte>,
                                                           transport::steady_deadline) override {
    // Each write fails as an aborted connection, as when the peer has gone mid-answer.
    co_return unexpected(transport::io_error(transport::io_kind::connection_aborted, "connection lost"));
  }
  asio::awaitable<transport::transport_result<void>> finish() override { co_return transport::transport_result<void>{}; }
};

TEST(ServingSession, VanishedRequesterEndsTheRunAndDropsTheEvents) {
  // The attempt's third field set to true keeps the executor holding its event receiver after the
  // first delta, as push_held and release_held use in the later tests.
  session_fixture f({attempt{std::nullopt, {ev::text_delta{"a", 0}}, true}});
  transport::peer_session node(std::make_unique<gone_stream>(),
                               transport::peer_id::from_ed25519_key(f.requester_keys.public_key()));
  // The session is awaited directly: writing the first delta fails, and the session ends with the
  // vanished-client reason.
  auto ended = f.await(serve_inference_session(node, f.leased_request("r1"), f.ctx));
  EXPECT_EQ(ended, "client vanished mid-stream");
  // The executor's held receiver is no longer alive, so the run's remaining events are dropped
  // with it.
  EXPECT_FALSE(f.executor->held_receiver_alive());
}

// An answer whose stream ends without its end sends nothing more, and the
// session reads the peer's next request.
TEST(ServingSession, AnAnswerCutOffWithoutItsEndLeavesTheSessionToTheNextRequest) {
  // The first attempt ends after one delta with no done, so r1 never gets a completed frame; the
  // second attempt answers r2.
  session_fixture f({answer({ev::text_delta{"a", 0}}), hello_answer()});
  auto [node, requester] = f.connect();
  std::optional<std::string> ended;
  asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                 [&](std::exception_ptr, std::string reason) { ended = reason; });
  auto delta = f.await(requester.recv_peer_message(5s));
  ASSERT_TRUE(delta);
  EXPECT_EQ(std::get<token_delta>(*delta), (token_delta{"r1", "a", 0}));
  ASSERT_TRUE(f.await(requester.send_peer_message(f.leased_request("r2"), 5s)));
  auto frames = f.await(read_answer(requester));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(std::get<completed>(frames.back()).request_id, "r2");
  // The session is still running after serving r2.
  EXPECT_FALSE(ended);
}

// A request that waits for the engine: the executor tells its place, then
// the end of the wait, then the answer.
TEST(ServingSession, TellsAWaitingPeerItsPlaceUntilItsTurn) {
  // Position 2 in the queue with an expected wait of 9000 ms, sent to the requester unchanged.
  session_fixture f({attempt{std::nullopt, {ev::accepted{2, 9000}}, true}});
  auto [node, requester] = f.connect();
  std::optional<std::string> ended;
  asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                 [&](std::exception_ptr, std::string reason) { ended = reason; });
  auto next = [&] {
    auto m = f.await(requester.recv_peer_message(5s));
    EXPECT_TRUE(m) << transport::display_text(m.error());
    return m ? *m : peer_message{};
  };
  EXPECT_EQ(std::get<accepted>(next()), (accepted{"r1", 2, 9000}));
  f.executor->push_held(ev::accepted{1, 5'000'000'000});
  // 5'000'000'000 ms is over the uint32 maximum of 4294967295, so the wire value saturates there.
  EXPECT_EQ(std::get<accepted>(next()), (accepted{"r1", 1, 4294967295u}));  // the wire's milliseconds saturate
  f.executor->push_held(ev::accepted{0, 0});
  EXPECT_EQ(std::get<accepted>(next()), (accepted{"r1", 0, 0}));
  f.executor->push_held(ev::text_delta{"hi", 0});
  f.executor->push_held(ev::done{gateway::finish_reason::stop});
  f.executor->release_held();
  EXPECT_EQ(std::get<token_delta>(next()), (token_delta{"r1", "hi", 0}));
  EXPECT_EQ(std::get<completed>(next()).finish_reason, "stop");
  // Three accepted frames were sent, but only one serving.queued event is recorded, with the first
  // position, 2.
  auto queued = f.events("serving.queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["request"], "r1");
  EXPECT_EQ(queued[0]["position"], "2");
  EXPECT_FALSE(ended);
}

// While its request waits, the session listens to the peer: a peer whose
// stream ends takes its request out of the queue, and a cancel of the
// request ends it (the session goes on).
TEST(ServingSession, APeerThatGoesOrCancelsWhileItsRequestWaitsTakesItOutOfTheQueue) {
  // Runs the same waiting request twice: once the requester closes, once it sends a cancel.
  for (const bool cancels : {false, true}) {
    SCOPED_TRACE(cancels ? "cancel" : "stream ends");
    session_fixture f({attempt{std::nullopt, {ev::accepted{1, 0}}, true}, hello_answer()});
    auto [node, requester] = f.connect();
    std::optional<std::string> ended;
    asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                   [&](std::exception_ptr, std::string reason) { ended = reason; });
    auto told = f.await(requester.recv_peer_message(5s));
    ASSERT_TRUE(told && std::holds_alternative<accepted>(*told));
    // While r1 waits, the executor's held receiver is alive; both branches check it is gone
    // afterwards.
    ASSERT_TRUE(f.executor->held_receiver_alive());
    if (!cancels) {
      f.await(requester.close());
      ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended.has_value(); }));
      EXPECT_EQ(*ended, "recv: session closed");
      EXPECT_FALSE(f.executor->held_receiver_alive());
      continue;
    }
    ASSERT_TRUE(f.await(requester.send_peer_message(cancel{"r1", "changed my mind"}, 5s)));
    auto answer = f.await(requester.recv_peer_message(5s));
    ASSERT_TRUE(answer);
    // The cancelled frame gives "cancelled_by_peer" as its reason, not the text the peer sent.
    EXPECT_EQ(std::get<cancelled>(*answer), (cancelled{"r1", "cancelled_by_peer"}));
    EXPECT_FALSE(f.executor->held_receiver_alive());
    EXPECT_EQ(f.events("serving.cancelled").size(), 1u);
    ASSERT_TRUE(f.await(requester.send_peer_message(f.leased_request("r2"), 5s)));
    auto frames = f.await(read_answer(requester));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(std::get<completed>(frames.back()).request_id, "r2");
    EXPECT_FALSE(ended);
  }
}

// Its deadline passed while it waited: the host had no room for it in the
// time the requester gave, which another host may have.
TEST(ServingSession, ARequestWhoseDeadlinePassesWhileItWaitsIsRefusedAsOverloaded) {
  // A deadline_exceeded error after the request was accepted is sent as a retryable "overloaded"
  // error with the peer hint set, and the session ends with that reason.
  session_fixture f({answer({ev::accepted{1, 0}, ev::error{"deadline_exceeded", false, std::nullopt}})});
  auto [node, requester] = f.connect();
  std::optional<std::string> ended;
  asio::co_spawn(f.ioc, serve_inference_session(node, f.leased_request("r1"), f.ctx),
                 [&](std::exception_ptr, std::string reason) { ended = reason; });
  auto frames = f.await(read_answer(requester));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<accepted>(frames[0]), (accepted{"r1", 1, 0}));
  EXPECT_EQ(std::get<stream_error>(frames[1]), (stream_error{"", "overloaded", "retryable=true", true}));
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "overloaded");
}

TEST(SendStreamError, CutsTheMessageTo200Characters) {
  session_fixture f;
  auto [node, requester] = f.connect();
  std::string message;
  // 250 two-byte characters make 500 bytes.
  for (int i = 0; i < 250; ++i) message += "\xC3\xA9";  // é, two bytes each
  f.await(send_stream_error(node, "x", message));
  auto got = f.await(requester.recv_peer_message(5s));
  ASSERT_TRUE(got);
  // Cutting to 200 characters keeps 400 bytes here, so the cut falls between characters, not at
  // byte 200.
  EXPECT_EQ(std::get<stream_error>(*got).message, message.substr(0, 400));
}

// saturating_ms truncates toward zero, maps negative values and NaN to 0, and caps values past the
// uint32 maximum at 4294967295.
TEST(SaturatingMs, TruncatesAndSaturates) {
  EXPECT_EQ(saturating_ms(3.99), 3u);
  EXPECT_EQ(saturating_ms(-5), 0u);
  EXPECT_EQ(saturating_ms(std::nan("")), 0u);
  EXPECT_EQ(saturating_ms(1e12), 4294967295u);
}

}  // namespace
}  // namespace cvn::node
