/*
 * Tests the requester side of remote execution. It covers how an execution_request becomes the
 * wire inference_request, and how a remote_dial reuses a kept peer_session or dials afresh. It
 * also checks how the serving peer's frames become executor events, when a receipt is
 * countersigned, acknowledged and stashed, and how the round-trip probe returns or closes a
 * session. RemoteStreamTest wires a remote_dial to in-memory duplex streams, each end played by a
 * coroutine script, and runs the io_context until the request and every script have ended.
 * RemoteDialTest dials a real QUIC listener on loopback.
 */
#include "cvn/node/remote.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cvn/node/receipt_wire.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using testkit::run_coro;
using transport::peer_session;
namespace events = gateway::events;

// Fills the whole seed with one byte, so each distinct value gives a distinct identity: requester,
// server, relay and others.
node_identity identity_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return node_identity(identity::key_pair::from_seed(s));
}

transport::peer_id id_of(const node_identity& n) { return transport::peer_id::from_ed25519_key(n.public_key()); }

const node_identity requester = identity_of(1);
const node_identity server = identity_of(2);

gateway::execution_request base_request() {
  gateway::execution_request r;
  r.request_id = "req-1";
  r.profile_id = "prof-1";
  r.messages = {{"user", "hi"}};
  r.temperature = 0.7f;
  r.max_tokens = 16;
  r.deadline_ms = 30000;
  return r;
}

// The serving peer's receipt for the base request.
job_receipt receipt_for(std::string request_id = "req-1") {
  // Counters and budgets keep their defaults. The receipt spans 2 s from a fixed start, so every
  // call builds the same receipt for the same request id.
  job_receipt_inputs in;
  in.requester_peer_id = requester.peer_id();
  in.requester_installation_id = requester.installation_id();
  in.started_at = std::chrono::system_clock::time_point(1735689600s);
  in.ended_at = in.started_at + 2s;
  in.request_id = std::move(request_id);
  in.profile_id = "prof-1";
  in.outcome = "stop";
  return build_job_receipt(in, server).value();
}

// Flattens each event to one comparable line. The else branch takes the remaining alternative,
// read as the error event with its code, retryable flag and message.
std::string event_text(const gateway::executor_event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, events::accepted>) {
          return "accepted " + std::to_string(v.queue_position) + " " + std::to_string(v.eta_ms);
        } else if constexpr (std::is_same_v<T, events::text_delta>) {
          return "delta " + v.text + " " + std::to_string(v.index);
        } else if constexpr (std::is_same_v<T, events::usage>) {
          return "usage " + std::to_string(v.prompt_tokens) + " " + std::to_string(v.completion_tokens);
        } else if constexpr (std::is_same_v<T, events::done>) {
          return "done " + std::string(gateway::finish_reason_text(v.reason));
        } else {
          return "error " + v.code + (v.retryable ? " retryable" : "") + ": " + v.message;
        }
      },
      e);
}

using peer_script = std::function<asio::awaitable<void>(peer_session&)>;

// A requester whose remote_dial already holds a session to a scripted
// serving peer over an in-memory stream, so no dial happens. A dial (its
// one address is a circuit) reaches a fresh scripted peer over another
// in-memory stream, which plays `fresh_script_`.
class RemoteStreamTest : public ::testing::Test {
 protected:
  // One duplex pair is made: its far end is the serving peer's session, which sees the requester,
  // and its near end goes into the idle slot as a session to the server. So the first request
  // needs no dial.
  RemoteStreamTest() {
    auto [t, log] = telemetry::new_memory_telemetry();
    telemetry_ = t;
    log_ = log;
    auto [near, far] = testkit::make_memory_duplex(ioc_.get_executor());
    peer_.emplace(std::move(far), id_of(requester));
    // The dial's only address is a circuit through this relay, so every dial goes through
    // circuit_dial.
    const std::string relay = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + id_of(identity_of(9)).to_text();
    dial_ = remote_dial_new(relay + "/p2p-circuit", server.peer_id(), requester);
    // An empty result from try_put means the slot accepted the session.
    EXPECT_FALSE(dial_->idle_session()->try_put(peer_session(std::move(near), id_of(server))));
    // Each dial makes a new duplex, keeps the far end in fresh_peers_, starts fresh_script_ on it,
    // and counts its end in fresh_done_, whatever it threw.
    dial_->circuit_dial = [this](auto&&...) -> asio::awaitable<transport::transport_result<transport::relayed_circuit>> {
      auto [mine, theirs] = testkit::make_memory_duplex(ioc_.get_executor());
      // A deque keeps references to earlier elements valid when one is added, and the scripts hold
      // such references.
      fresh_peers_.emplace_back(std::move(theirs), id_of(requester));
      // The script runs from the member itself: a coroutine lambda's
      // captures live in the callable it was called on.
      if (!fresh_script_) fresh_script_ = [](peer_session&) -> asio::awaitable<void> { co_return; };
      asio::co_spawn(ioc_, fresh_script_(fresh_peers_.back()), [this](std::exception_ptr) { ++fresh_done_; });
      co_return transport::relayed_circuit{std::move(mine), {}};
    };
  }

  // With metrics on, a finished session goes back to the slot only through the probe, not
  // directly.
  void with_metrics() { dial_->metrics = new_memory_only_metrics(telemetry_); }
  // The next request dials: the kept session goes.
  void drop_kept_session() { dial_->idle_session()->try_lock()->session().reset(); }

  // Runs the request to its end while `script` plays the serving peer and
  // returns the events as text.
  std::vector<std::string> run(peer_script script) {
    // The serving script starts first. A script that throws, as answer_with does on a missing
    // request or a failed send, is recorded as a failure.
    asio::co_spawn(ioc_, script(*peer_), [this](std::exception_ptr e) {
      script_done_ = true;
      if (e) script_failed_ = true;
    });
    // stderr is captured only while the request runs, so the node's diagnostic lines can be
    // compared whole.
    testing::internal::CaptureStderr();
    auto out = run_coro(ioc_, collect());
    stderr_ = testing::internal::GetCapturedStderr();
    // After the request ends, the context keeps running, for up to 10 s, until the kept peer's
    // script and every fresh one have ended. Only then are their recorded frames complete.
    testkit::run_until(ioc_, [&] { return script_done_ && fresh_done_ == fresh_peers_.size(); }, 10s);
    EXPECT_FALSE(script_failed_);
    return out;
  }

  // A request that fails to start yields no events. Otherwise events are pulled until next()
  // returns none.
  asio::awaitable<std::vector<std::string>> collect() {
    std::vector<std::string> out;
    auto stream = co_await remote_dial_task(base_request(), dial_);
    if (!stream) co_return out;
    while (auto e = co_await stream->next()) out.push_back(event_text(*e));
    co_return out;
  }

  // False when the slot is locked or empty.
  bool idle_session_held() {
    auto g = dial_->idle_session()->try_lock();
    return g && g->session().has_value();
  }

  std::vector<std::string> telemetry_lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : log_->lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  asio::io_context ioc_;
  // Members are destroyed in reverse order, so this goes after every member declared below it and
  // before the context itself.
  testkit::drain_on_exit drain_{ioc_};
  std::shared_ptr<telemetry::telemetry> telemetry_;
  std::shared_ptr<telemetry::memory_log> log_;
  std::optional<peer_session> peer_;
  std::shared_ptr<remote_dial> dial_;
  peer_script fresh_script_;
  std::deque<peer_session> fresh_peers_;  // the far ends of the dials, in order
  std::size_t fresh_done_ = 0;            // fresh scripts that have ended
  bool script_done_ = false;
  bool script_failed_ = false;
  std::string stderr_;
};

// Reads the request, then sends `frames` one by one.
peer_script answer_with(std::vector<peer_message> frames, std::vector<peer_message>* received = nullptr) {
  // The received pointer, when given, must outlive the script.
  return [frames = std::move(frames), received](peer_session& p) -> asio::awaitable<void> {
    // Only an inference_request may come first.
    auto req = co_await p.recv_peer_message(5s);
    if (!req || !std::holds_alternative<inference_request>(*req)) throw std::runtime_error("no request");
    if (received) received->push_back(*req);
    for (auto& f : frames) {
      if (!co_await p.send_peer_message(f, 5s)) throw std::runtime_error("send");
    }
    // Whatever follows (an acknowledgement, pings) until the requester is done.
    for (;;) {
      auto m = co_await p.recv_peer_message(500ms);
      if (!m) co_return;
      if (received) received->push_back(std::move(*m));
    }
  };
}

// A missing capability token is sent as "f1-unverified", an empty one stays empty, and a given one
// is sent as is. The request always asks for streaming.
TEST(RemoteRequest, CarriesTheRequestAsTheServingPeerReadsIt) {
  struct tcase {
    const char* name;
    std::optional<std::string> token;
    std::string want_token;
  };
  for (const auto& c : {tcase{"no_token", std::nullopt, "f1-unverified"}, tcase{"empty_token", "", ""},
                        tcase{"lease_token", "lease", "lease"}}) {
    SCOPED_TRACE(c.name);
    auto r = base_request();
    r.capability_token = c.token;
    const auto sent = remote_inference_request(r);
    EXPECT_EQ(sent.capability_token, c.want_token);
    EXPECT_TRUE(sent.stream);
  }
  std::string wire;
  encode_peer_message(remote_inference_request(base_request()), wire);
  // The float temperature 0.7f is written as its exact double value, 0.699999988079071, not as
  // 0.7.
  EXPECT_NE(wire.find("\"temperature\":0.699999988079071"), std::string::npos) << wire;
}

// Both usage frames become events: nothing merges them. The serving peer receives two messages,
// the request and the receipt_ack.
TEST_F(RemoteStreamTest, AnswerBecomesEventsAndTheReceiptIsCountersignedAndAcknowledged) {
  std::vector<peer_message> received;
  auto events = run(answer_with({accepted{"req-1", 2, 150}, token_delta{"req-1", "Hel", 0},
                                 token_delta{"req-1", "lo", 1}, usage{3, 2, 10, 20}, usage{4, 2, 11, 21},
                                 completed{"req-1", "stop", receipt_for()}},
                                &received));
  EXPECT_EQ(events, (std::vector<std::string>{"accepted 2 150", "delta Hel 0", "delta lo 1", "usage 3 2",
                                              "usage 4 2", "done stop"}));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(std::get<receipt_ack>(received[1]).request_id, "req-1");
  // A stashed receipt can be taken only once.
  auto stashed = dial_->take_receipt("req-1");
  ASSERT_TRUE(stashed);
  // The server's signature is kept and the requester's countersignature is added.
  EXPECT_EQ(stashed->server_signature, receipt_for().server_signature);
  EXPECT_FALSE(stashed->requester_signature.empty());
  EXPECT_FALSE(dial_->take_receipt("req-1"));
  // Without metrics the session goes straight back for the next request.
  EXPECT_TRUE(idle_session_held());
  EXPECT_EQ(stderr_, "");
}

// Overlapping turns to one peer share its remote_dial: each takes the
// receipt of its own request, whatever order they finish in.
TEST(ReceiptStash, KeepsReceiptsByRequestId) {
  receipt_stash stash;
  auto receipt = [](std::string id, std::string sig) {
    job_receipt r;
    r.request_id = std::move(id);
    r.server_signature = std::move(sig);
    return r;
  };
  stash.put(receipt("chat-a", "a"));
  stash.put(receipt("chat-b", "b"));
  stash.put(receipt("chat-a", "a2"));  // the same request again replaces it
  EXPECT_EQ(stash.take("chat-b")->server_signature, "b");
  EXPECT_EQ(stash.take("chat-a")->server_signature, "a2");
  EXPECT_FALSE(stash.take("chat-a"));
  EXPECT_FALSE(stash.take("chat-c"));

  // Receipts nobody takes do not pile up: the oldest goes first.
  for (std::size_t i = 0; i <= max_stashed_receipts; ++i) stash.put(receipt("r" + std::to_string(i), ""));
  EXPECT_FALSE(stash.take("r0"));
  EXPECT_TRUE(stash.take("r1"));
  EXPECT_TRUE(stash.take("r" + std::to_string(max_stashed_receipts)));
}

// One way a serving peer can end a request, and what must follow: the events, the outcome in
// telemetry, stderr, whether a receipt was acknowledged and stashed, and whether the session is
// kept.
struct ending_case {
  const char* name;
  std::vector<peer_message> frames;
  std::vector<std::string> events;
  std::string outcome;  // as the completion sample's telemetry shows it
  std::string stderr_text;
  bool acknowledged;
  bool session_kept;
};

// Lets gtest print a case by its name.
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class RemoteStreamEnding : public RemoteStreamTest, public ::testing::WithParamInterface<ending_case> {};

// Metrics are on, so exactly one telemetry sample must carry the case's outcome.
TEST_P(RemoteStreamEnding, EndsAsThePeerSays) {
  const auto& c = GetParam();
  with_metrics();
  std::vector<peer_message> received;
  EXPECT_EQ(run(answer_with(c.frames, &received)), c.events);
  EXPECT_EQ(stderr_, c.stderr_text);
  EXPECT_EQ(telemetry_lines_with("\"outcome\":\"" + c.outcome + "\"").size(), 1u) << c.outcome;
  const bool acked = std::any_of(received.begin(), received.end(),
                                 [](const peer_message& m) { return std::holds_alternative<receipt_ack>(m); });
  EXPECT_EQ(acked, c.acknowledged);
  // A receipt is stashed exactly when it was acknowledged.
  EXPECT_EQ(dial_->take_receipt("req-1").has_value(), c.acknowledged);
  // After a completion the probe hands the session back once its pings
  // were answered.
  testkit::run_until(ioc_, [&] { return idle_session_held(); }, 3s);
  EXPECT_EQ(idle_session_held(), c.session_kept);
}

const std::string refused_line =
    "corvandel-node: receipt countersign refused: receipt request req-9 != session request req-1\n";

// `n` times "é", two bytes each: a cut counts characters, not bytes.
std::string accented_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
  return s;
}
// 300 characters of words (a long run of one letter would be logged
// redacted, as a possible key).
const std::string long_code = [] {
  std::string s;
  while (s.size() < 300) s += "busy, ";
  return s;
}();

// An error finish still gets its receipt acknowledged. An unknown finish reason becomes stop.
// Cancelled and length finishes carry no receipt. A receipt for another request is refused on
// stderr, but the session is kept. A stream_error after deltas becomes an error event and drops
// the session. A peer's code and message are cut to 200 characters each. A frame with no place in
// the answer ends the stream with no events, as connection_closed.
INSTANTIATE_TEST_SUITE_P(
    Frames, RemoteStreamEnding,
    ::testing::Values(
        ending_case{"error_finish_is_a_failure",
                    {token_delta{"req-1", "x", 0}, completed{"req-1", "error", receipt_for()}},
                    {"delta x 0", "done error"},
                    "error:error",
                    "",
                    true,
                    true},
        ending_case{"unknown_finish_is_a_stop", {completed{"req-1", "eos", std::nullopt}}, {"done stop"},
                    "ok:stop", "", false, true},
        ending_case{"length", {completed{"req-1", "length", std::nullopt}}, {"done length"}, "ok:length", "", false,
                    true},
        ending_case{"cancelled_signs_nothing", {cancelled{"req-1", "user"}}, {"done cancelled"}, "ok:cancelled", "",
                    false, true},
        ending_case{"receipt_for_another_request",
                    {completed{"req-1", "stop", receipt_for("req-9")}},
                    {"done stop"},
                    "ok:stop",
                    refused_line,
                    false,
                    true},
        ending_case{"refusal_after_deltas",
                    {token_delta{"req-1", "x", 0}, stream_error{"", "busy", "queue full", true}},
                    {"delta x 0", "error busy retryable: queue full"},
                    "error:busy",
                    "corvandel-node: remote peer refused: busy queue full\n",
                    false,
                    false},
        // A peer's own text goes to the mode line and the log: cut to what a
        // server sends of its own.
        ending_case{"refusal_text_is_cut_as_a_server_cuts_its_own",
                    {stream_error{"", long_code, accented_text(250), false}},
                    {"error " + long_code.substr(0, 200) + ": " + accented_text(200)},
                    "error:" + long_code.substr(0, 200),
                    "corvandel-node: remote peer refused: " + long_code.substr(0, 200) + " " + accented_text(200) + "\n",
                    false,
                    false},
        ending_case{"unexpected_frame_ends_silently", {receipt_ack{"req-1"}}, {}, "error:connection_closed", "",
                    false, false}),
    [](const ::testing::TestParamInfo<ending_case>& p) { return std::string(p.param.name); });

// Reads the request, then closes the session without answering.
asio::awaitable<void> read_the_request_and_go(peer_session& p) {
  (void)co_await p.recv_peer_message(5s);
  co_await p.close();
}

// With the kept session dropped, the request goes to a fresh dial whose peer closes. That gives
// one transport error, one counted failure, no second dial, and no session kept.
TEST_F(RemoteStreamTest, PeerThatGoesAwayOnAFreshSessionIsATransportError) {
  with_metrics();
  drop_kept_session();
  fresh_script_ = read_the_request_and_go;
  auto events = run([](peer_session&) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(events, (std::vector<std::string>{"error transport: session closed"}));
  EXPECT_EQ(stderr_, "corvandel-node: remote stream read failed: session closed\n");
  EXPECT_EQ(fresh_peers_.size(), 1u) << "a fresh session that fails is not dialled again";
  EXPECT_EQ(dial_->metrics->snapshot(server.peer_id()).failure_count, 1u);
  EXPECT_EQ(telemetry_lines_with("\"outcome\":\"error:transport\"").size(), 1u);
  EXPECT_FALSE(idle_session_held());
}

// A kept session is the last answer's; what its peer has done with it
// since decides whether the next request goes on it or on a fresh dial.
struct kept_case {
  // dials counts the fresh dials the request must make after trying the kept session.
  const char* name;
  peer_script kept_peer;
  std::size_t dials;
  std::vector<std::string> events;
  std::string stderr_text;
};

void PrintTo(const kept_case& c, std::ostream* os) { *os << c.name; }

class RemoteKeptSession : public RemoteStreamTest, public ::testing::WithParamInterface<kept_case> {};

// Frames must arrive within 300 ms. Every fresh peer answers with a stop, and each one must have
// received the same request id.
TEST_P(RemoteKeptSession, CarriesTheRequestOrGivesWayToAFreshDial) {
  const auto& c = GetParam();
  dial_->frame_timeout = 300ms;
  std::vector<peer_message> fresh_received;
  fresh_script_ = answer_with({completed{"req-1", "stop", std::nullopt}}, &fresh_received);
  EXPECT_EQ(run(c.kept_peer), c.events);
  EXPECT_EQ(fresh_peers_.size(), c.dials);
  // A request sent again is the same request.
  std::vector<std::string> resent;
  for (const auto& m : fresh_received)
    if (auto* r = std::get_if<inference_request>(&m)) resent.push_back(r->request_id);
  EXPECT_EQ(resent, std::vector<std::string>(c.dials, "req-1"));
  EXPECT_EQ(stderr_, c.stderr_text);
}

// A quiet kept session carries the request with no dial. A session the peer ended while idle, with
// a stale refusal and a close, is redialled silently. A refusal sent after the request arrived is
// redialled with a note on stderr, and so is a close before the first frame. A peer that reads the
// request and stays silent past the 300 ms frame limit is a timeout error, with no resend.
INSTANTIATE_TEST_SUITE_P(
    Peers, RemoteKeptSession,
    ::testing::Values(
        kept_case{"quiet_session_carries_the_request", answer_with({completed{"req-1", "stop", std::nullopt}}), 0,
                  {"done stop"}, ""},
        // A server ends an idle session with a refusal and the end of its
        // stream: the stale refusal is never read as the answer.
        kept_case{"session_the_peer_ended_idle_is_not_reused",
                  [](peer_session& p) -> asio::awaitable<void> {
                    // The refusal and the close come before any request is read.
                    peer_message stale = stream_error{"", "bad_frame", "frame receive failed", false};
                    (void)co_await p.send_peer_message(std::move(stale), 5s);
                    co_await p.close();
                  },
                  1, {"done stop"}, ""},
        // The idle limit passes while the request is on its way: the server
        // refuses, then discards the request unread. The refusal is the
        // session's end, not the answer.
        kept_case{"refusal_of_a_session_that_went_idle_as_the_request_came_is_not_the_answer",
                  [](peer_session& p) -> asio::awaitable<void> {
                    (void)co_await p.recv_peer_message(5s);
                    // The refusal comes only after the request has been read, so it is the first
                    // frame the requester sees.
                    peer_message stale = stream_error{"", "bad_frame", "frame receive failed", false};
                    (void)co_await p.send_peer_message(std::move(stale), 5s);
                    (void)co_await p.recv_peer_message(2s);
                  },
                  1, {"done stop"},
                  "corvandel-node: remote read on a kept session found the peer's idle refusal; dialling afresh\n"},
        kept_case{"session_ending_before_the_first_frame_is_dialled_afresh", read_the_request_and_go, 1,
                  {"done stop"},
                  "corvandel-node: remote read on a kept session failed: session closed; dialling afresh\n"},
        // The peer may still be working on it: a request is not sent twice
        // for want of patience.
        kept_case{"slow_first_frame_is_the_answer_failing",
                  [](peer_session& p) -> asio::awaitable<void> {
                    (void)co_await p.recv_peer_message(5s);
                    (void)co_await p.recv_peer_message(2s);
                  },
                  0, {"error transport: transport operation timed out"},
                  "corvandel-node: remote stream read failed: transport operation timed out\n"}),
    [](const ::testing::TestParamInfo<kept_case>& p) { return std::string(p.param.name); });

// Writes `bytes` one at a time, `gap` apart.
asio::awaitable<void> drip(peer_session& p, std::string bytes, std::chrono::milliseconds gap) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Writes go to the raw stream, below message framing, so single bytes can be sent.
  auto stream = co_await p.session_stream(1s);
  for (char b : bytes) {
    std::vector<std::byte> one(1, std::byte(b));
    // Stops once a write fails, as it does after the requester gives up on the session.
    if (!co_await (*stream)->write(std::move(one), transport::deadline_after(1s))) co_return;
    t.expires_after(gap);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Prefixes the encoded document with its length in 4 bytes, most significant first. A 300-byte
// document gets the bytes 0, 0, 1 and 44.
std::string framed(const peer_message& m) {
  std::string doc;
  encode_peer_message(m, doc);
  const auto n = static_cast<std::uint32_t>(doc.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + doc;
}

// The frame is a 4-byte header plus a JSON document many bytes long. At 60 ms a byte, it needs far
// longer than the 300 ms limit, even though each gap is well under it.
TEST_F(RemoteStreamTest, FrameLimitCoversTheWholeFrame) {
  // Each byte arrives well inside the limit; the frame as a whole does not.
  with_metrics();
  dial_->frame_timeout = 300ms;
  auto events = run([](peer_session& p) -> asio::awaitable<void> {
    (void)co_await p.recv_peer_message(5s);
    const peer_message slow = token_delta{"req-1", "slow", 0};
    std::string bytes = framed(slow);
    co_await drip(p, std::move(bytes), 60ms);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"error transport: transport operation timed out"}));
  EXPECT_EQ(stderr_, "corvandel-node: remote stream read failed: transport operation timed out\n");
  EXPECT_EQ(dial_->metrics->snapshot(server.peer_id()).failure_count, 1u);
}

// 30 deltas 50 ms apart take about 1.5 s in all, more than the 1 s limit. Each frame arrives
// within it, though, so all 30 deltas and the done event come through.
TEST_F(RemoteStreamTest, FramesInsideTheLimitKeepALongAnswerOpen) {
  dial_->frame_timeout = 1s;
  auto events = run([](peer_session& p) -> asio::awaitable<void> {
    (void)co_await p.recv_peer_message(5s);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (std::uint32_t i = 0; i < 30; ++i) {
      peer_message delta = token_delta{"req-1", "t", i};
      (void)co_await p.send_peer_message(std::move(delta), 1s);
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    peer_message done = completed{"req-1", "stop", std::nullopt};
    (void)co_await p.send_peer_message(std::move(done), 1s);
  });
  ASSERT_EQ(events.size(), 31u);
  EXPECT_EQ(events.back(), "done stop");
}

// ---- round-trip probe ------------------------------------------------------------

class RttProbeTest : public RemoteStreamTest {
 protected:
  // Takes the kept session out of the slot, plays the script on its far end, and runs
  // probe_peer_rtt to its end. The probe then decides whether the session goes back into the slot.
  void probe(std::function<asio::awaitable<void>(peer_session&)> script) {
    dial_->metrics = new_memory_only_metrics(telemetry_);
    auto session = std::exchange(dial_->idle_session()->try_lock()->session(), std::nullopt);
    ASSERT_TRUE(session);
    asio::co_spawn(ioc_, script(*peer_), [](std::exception_ptr) {});
    run_coro(ioc_, probe_peer_rtt(std::move(*session), dial_->idle_session(), dial_->metrics, server.peer_id()));
  }
};

// Over three pings, each answered by a wrong-nonce pong, a stray delta and the right pong, one
// sample is recorded. No failure is counted, and the session goes back to the slot.
TEST_F(RttProbeTest, WrongNoncePongIsIgnoredAndTheSummaryRecorded) {
  probe([](peer_session& p) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // The pong is sent by hand, after a decoy, so ask for raw frames.
      auto doc = co_await p.read_frame(5s);
      if (!doc) co_return;
      const auto ping = std::get<control>(decode_peer_message(*doc).value());
      // Messages are named before co_await: see remote.cpp.
      std::vector<peer_message> answers = {control{"pong", std::string(32, '0')}, token_delta{"x", "stray", 0},
                                           control{"pong", ping.nonce}};
      for (auto& a : answers) (void)co_await p.send_peer_message(a, 1s);
    }
  });
  const auto snap = dial_->metrics->snapshot(server.peer_id());
  EXPECT_EQ(snap.rtt_sample_count, 1u);
  EXPECT_TRUE(snap.rtt_p50_ms.has_value());
  EXPECT_EQ(snap.failure_count, 0u);
  EXPECT_TRUE(idle_session_held());
}

TEST_F(RttProbeTest, SilentPeerIsOneFailureAndTheSessionIsClosed) {
  // The peer reads one ping and never answers: no sample, one failure, and no session returned.
  probe([](peer_session& p) -> asio::awaitable<void> { (void)co_await p.read_frame(5s); });
  const auto snap = dial_->metrics->snapshot(server.peer_id());
  EXPECT_EQ(snap.rtt_sample_count, 0u);
  EXPECT_EQ(snap.failure_count, 1u);
  EXPECT_FALSE(idle_session_held());
}

// The slot is filled by another session while the probe runs. The probe still records its sample,
// but it closes the probed session, and the far end's read fails with session_closed.
TEST_F(RttProbeTest, BusySlotClosesTheProbedSession) {
  auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
  dial_->metrics = new_memory_only_metrics(telemetry_);
  auto mine = std::exchange(dial_->idle_session()->try_lock()->session(), std::nullopt);
  // Another request's session took the slot meanwhile.
  ASSERT_FALSE(dial_->idle_session()->try_put(peer_session(std::move(a), id_of(server))));
  // The far end answers pings until the probed session ends.
  std::optional<transport::errc> ended;
  // Reads on the far end until a receive fails, and records the error code of that failure.
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await peer_->recv_peer_message(3s);
          if (!m) {
            ended = m.error().code;
            co_return;
          }
        }
      },
      [](std::exception_ptr) {});
  run_coro(ioc_, probe_peer_rtt(std::move(*mine), dial_->idle_session(), dial_->metrics, server.peer_id()));
  EXPECT_EQ(dial_->metrics->snapshot(server.peer_id()).rtt_sample_count, 1u);
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return ended.has_value(); }, 5s));
  EXPECT_EQ(*ended, transport::errc::session_closed);
}

// ---- dialling over QUIC on loopback ----------------------------------------------

class RemoteDialTest : public ::testing::Test {
 protected:
  // Listens for QUIC on loopback port 0, so the system picks a free port. The address text comes
  // from the endpoint actually bound.
  void SetUp() override {
    auto t = transport::new_quic_transport(server_backend_, ioc_.get_executor());
    ASSERT_TRUE(t);
    listener_.emplace(std::move(*t));
    ASSERT_TRUE(listener_->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    address_ = transport::quic_multiaddr_text(*listener_->local_endpoint());
    asio::co_spawn(ioc_, accept_all(), [this](std::exception_ptr) { accepting_ = false; });
  }
  // The accept loop ends before the listener it reads from goes.
  void TearDown() override {
    if (listener_) listener_->close();
    testkit::run_until(ioc_, [&] { return !accepting_; }, 5s);
  }
  // Each incoming connection gets 5 s to complete and is kept. The loop ends when the listener
  // reports closed.
  asio::awaitable<void> accept_all() {
    for (;;) {
      auto e = co_await listener_->next_listener_event();
      if (e.what == transport::listener_event::kind::closed) co_return;
      if (e.what == transport::listener_event::kind::incoming) {
        auto c = co_await e.connection->complete(transport::deadline_after(5s));
        if (c) connections_.push_back(*c);
      }
    }
  }

  result<remote_stream, remote_failure> dial(std::shared_ptr<remote_dial> d) {
    testing::internal::CaptureStderr();
    auto out = run_coro(ioc_, remote_dial_task(base_request(), std::move(d)));
    stderr_ = testing::internal::GetCapturedStderr();
    return out;
  }

  asio::io_context ioc_;
  testkit::drain_on_exit drain_{ioc_};
  // The listener is built from the server's seed, so it presents the server's identity.
  transport::libp2p_backend server_backend_{server.keys().seed()};
  std::optional<transport::quic_transport> listener_;
  std::string address_;
  std::vector<std::shared_ptr<transport::quic_connection>> connections_;
  bool accepting_ = true;
  std::string stderr_;
};

const std::string unroutable_tcp = "/ip4/192.0.2.7/tcp/4001";
const std::string tcp_failure = "transport i/o error: libp2p dial: Multiaddr is not supported: " + unroutable_tcp;

// The candidates are a TCP address the dialer cannot use, a circuit, and the direct QUIC address.
// Direct addresses are tried first: TCP fails and QUIC succeeds, so the circuit is never called.
// Only the failed attempt is reported and counted.
TEST_F(RemoteDialTest, DirectAddressesComeBeforeCircuitsAndFailuresAreReported) {
  const std::string circuit = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + id_of(identity_of(9)).to_text() + "/p2p-circuit";
  auto d = remote_dial_new(circuit, server.peer_id(), requester);
  d->metrics = new_memory_only_metrics(telemetry::new_memory_telemetry().first);
  int circuit_calls = 0;
  d->circuit_dial = [&](auto&&...) -> asio::awaitable<transport::transport_result<transport::relayed_circuit>> {
    ++circuit_calls;
    co_return unexpected(transport::protocol_error("circuit relay hop", "unused"));
  };
  d->set_candidate_addrs({unroutable_tcp, circuit, address_});
  auto got = dial(d);
  ASSERT_TRUE(got);
  EXPECT_EQ(circuit_calls, 0);
  EXPECT_EQ(d->path(), (dial_path{transport::dial_route::direct, address_}));
  EXPECT_EQ(d->report(), (std::vector<transport::dial_attempt>{{unroutable_tcp, tcp_failure, "direct"}}));
  EXPECT_EQ(stderr_, "corvandel-node: remote dial attempt failed (direct " + unroutable_tcp + "): " + tcp_failure + "\n");
  EXPECT_EQ(d->metrics->snapshot(server.peer_id()).failure_count, 1u);

  // The serving peer reads the one request frame on the first stream.
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !connections_.empty(); }, 5s));
  peer_session in(connections_[0], id_of(requester));
  auto req = run_coro(ioc_, in.recv_peer_message(5s));
  ASSERT_TRUE(req);
  EXPECT_EQ(std::get<inference_request>(*req), remote_inference_request(base_request()));
}

// The dial expects identity 7, but the listener is the server's, so the handshake fails. The
// failure is retryable and hints at the expected peer.
TEST_F(RemoteDialTest, AnotherIdentityAtTheAddressFailsTheDial) {
  const auto expected = identity_of(7);
  auto d = remote_dial_new(address_, expected.peer_id(), requester);
  d->set_path({transport::dial_route::relay, "/earlier"});
  auto got = dial(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().step, remote_step::dial);
  EXPECT_EQ(got.error().error.what, gateway::executor_error::kind::retryable);
  EXPECT_EQ(got.error().error.peer_hint, expected.peer_id());
  const std::string mismatch = "handshake failed: quic peer id does not match the expected ADR-020 derivation";
  EXPECT_EQ(d->report(), (std::vector<transport::dial_attempt>{{address_, mismatch, "direct"}}));
  EXPECT_EQ(stderr_, "corvandel-node: remote dial failed (direct " + address_ + "): " + mismatch + "\n");
  // A failed dial replaces the report but keeps the last path.
  EXPECT_EQ(d->path(), (dial_path{transport::dial_route::relay, "/earlier"}));
}

// A peer behind a NAT: its direct address never answers, its circuit does.
// The next dial of that peer goes to the circuit at once.
TEST_F(RemoteDialTest, ADirectAddressThatJustFailedIsPassedOverForThatPeer) {
  const auto expected = identity_of(7);  // another identity answers at address_: the direct attempt fails
  const std::string circuit = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + id_of(identity_of(9)).to_text() + "/p2p-circuit";
  // Shared by every dial below, so an address found unreachable for a peer is remembered across
  // dials.
  auto memory = std::make_shared<transport::unreachable_addresses>();
  std::vector<std::unique_ptr<transport::peer_stream>> far_ends;
  // Each dial targets address_, may also hold the circuit, shares the memory of unreachable
  // addresses, and makes its circuits in memory.
  auto dial_of = [&](const node_identity& peer, bool with_circuit = true) {
    auto d = remote_dial_new(address_, peer.peer_id(), requester);
    if (with_circuit) d->set_candidate_addrs({circuit});
    d->metrics = new_memory_only_metrics(telemetry::new_memory_telemetry().first);
    d->unreachable = memory;
    d->circuit_dial = [&](auto&&...) -> asio::awaitable<transport::transport_result<transport::relayed_circuit>> {
      auto [near, far] = testkit::make_memory_duplex(ioc_.get_executor());
      far_ends.push_back(std::move(far));
      co_return transport::relayed_circuit{std::move(near), {}};
    };
    return d;
  };
  const std::string mismatch = "handshake failed: quic peer id does not match the expected ADR-020 derivation";

  // The direct attempt fails, the circuit carries the request, and the route is relay.
  auto first = dial_of(expected);
  ASSERT_TRUE(dial(first));
  EXPECT_EQ(first->report(), (std::vector<transport::dial_attempt>{{address_, mismatch, "direct"}}));
  EXPECT_EQ(first->path()->route, transport::dial_route::relay);

  // The address is passed over without dialling, so nothing goes to stderr and no failure is
  // counted.
  auto second = dial_of(expected);
  ASSERT_TRUE(dial(second));
  EXPECT_EQ(second->report(),
            (std::vector<transport::dial_attempt>{{address_, std::string(transport::passed_over_text), "direct"}}));
  EXPECT_EQ(second->path()->route, transport::dial_route::relay);
  EXPECT_EQ(stderr_, "") << "the address was dialled again";
  EXPECT_EQ(second->metrics->snapshot(expected.peer_id()).failure_count, 0u);

  // Another peer at the same address is still dialled.
  auto other = dial_of(identity_of(8));
  ASSERT_TRUE(dial(other));
  EXPECT_EQ(other->report().front().error, mismatch);

  // Without a circuit the address is the only way to the peer (which may
  // have been restarting): it is dialled again.
  auto only_direct = dial_of(expected, false);
  ASSERT_FALSE(dial(only_direct));
  EXPECT_EQ(only_direct->report(), (std::vector<transport::dial_attempt>{{address_, mismatch, "direct"}}));
}

// A lone circuit address is dialled through its relay. The path records the relay's address
// without the circuit suffix, and there is no failed attempt to report.
TEST_F(RemoteDialTest, LoneCircuitAddressIsDialledThroughItsRelay) {
  const std::string relay = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + id_of(identity_of(9)).to_text();
  auto d = remote_dial_new(relay + "/p2p-circuit", server.peer_id(), requester);
  std::unique_ptr<transport::peer_stream> far;
  d->circuit_dial = [&](auto&&...) -> asio::awaitable<transport::transport_result<transport::relayed_circuit>> {
    auto [near, other] = testkit::make_memory_duplex(ioc_.get_executor());
    far = std::move(other);
    co_return transport::relayed_circuit{std::move(near), {}};
  };
  ASSERT_TRUE(dial(d));
  EXPECT_EQ(d->path(), (dial_path{transport::dial_route::relay, relay}));
  EXPECT_TRUE(d->report().empty());
  EXPECT_EQ(stderr_, "");
}

// A peer id that does not parse is fatal and no address is tried.
TEST_F(RemoteDialTest, PeerIdThatDoesNotParseIsFatal) {
  auto d = remote_dial_new(address_, "not-a-peer", requester);
  auto got = dial(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error.what, gateway::executor_error::kind::fatal);
  EXPECT_EQ(got.error().error.message, "bad_peer_id: not-a-peer");
  EXPECT_TRUE(d->report().empty());
}

}  // namespace
}  // namespace cvn::node
