/*
 * Exercises the node's serving side: admitting one incoming stream, the bounded session queue, the
 * serving loop's stop conditions and the relay accept loop. Each test builds a session_fixture,
 * which supplies the io_context, connected session pairs, a serving context with timeouts and
 * admission, and a recorded event log. The node end of a pair goes to the code under test, and
 * request_and_read plays the requester on the other end. The tests drive the io_context with await
 * or run_until, then check the frames received and the named events logged.
 */
#include "cvn/node/serving.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "cvn/testkit/serving_fixtures.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using gateway::attempt;
namespace ev = gateway::events;
using test::session_fixture;

// A scripted executor attempt with an empty first member and two events, a text delta "ok" and
// then done. The serving tests expect it to come back as exactly two frames, a token_delta and
// then completed.
attempt quick_answer() { return attempt{std::nullopt, {ev::text_delta{"ok", 0}, ev::done{}}}; }

// The requester's side of one admission: sends `first` (when given) and
// reads every frame until the node ends the stream.
asio::awaitable<std::vector<peer_message>> request_and_read(transport::peer_session& s,
                                                            std::optional<peer_message> first) {
  // The send result is ignored. A failed send shows up only as the receive loop below ending
  // early.
  if (first) (void)co_await s.send_peer_message(*first, 5s);
  std::vector<peer_message> out;
  for (;;) {
    auto m = co_await s.recv_peer_message(5s);
    // An empty receive, whether a timeout or the node ending the stream, returns what was
    // collected so far. A node that never answers therefore yields an empty vector.
    if (!m) co_return out;
    out.push_back(std::move(*m));
    // completed is the last frame of a served request. The requester closes its end here, and the
    // node then logs the session end as "recv: session closed".
    if (std::holds_alternative<completed>(out.back())) {
      co_await s.close();
      co_return out;
    }
  }
}

TEST(AdmitServingStream, FirstFrameMissingEndsSilently) {
  session_fixture f;
  // Shortens the first-frame wait so that a requester sending nothing times out after 50ms rather
  // than the default.
  f.ctx.timeouts.first_frame = 50ms;
  auto [node, requester] = f.connect();
  asio::co_spawn(f.ioc, admit_serving_stream(std::move(node), f.ctx), [](std::exception_ptr) {});
  // Passing nullopt means the requester never sends a request, so the node closes the stream
  // without writing a single frame.
  EXPECT_TRUE(f.await(request_and_read(requester, std::nullopt)).empty());
  auto timeouts = f.events("serving.first_frame_timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0]["peer"], f.requester_peer);
  // A missing first frame is logged only as a timeout, never as a refusal.
  EXPECT_TRUE(f.events("serving.refused").empty());
}

TEST(AdmitServingStream, RefusesOverLimitsWithOverloaded) {
  struct refusal {
    const char* name;
    std::string holder_a, holder_b;  // the two sessions already running (limit 2)
    std::string reason;
  };
  // An empty holder means the requester itself holds that slot. In the first case the requester
  // already runs two sessions, so a third is refused at once with per_peer_session_limit. In the
  // second case two other peers fill the node, so the request waits admission_wait (50ms) and is
  // then refused with queue_deadline.
  const std::vector<refusal> cases = {
      {"third_of_one_peer", "", "", "per_peer_session_limit"},
      {"node_full_until_the_deadline", "12D3KooWOtherA", "12D3KooWOtherB", "queue_deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_fixture f;
    f.ctx.admission = admission_new(2, 2);
    f.ctx.timeouts.admission_wait = 50ms;
    // The permits a and b stay alive for the whole loop body so that both slots remain taken while
    // the request arrives.
    auto a = f.ctx.admission->try_admit(c.holder_a.empty() ? f.requester_peer : c.holder_a);
    auto b = f.ctx.admission->try_admit(c.holder_b.empty() ? f.requester_peer : c.holder_b);
    ASSERT_TRUE(a && b);
    auto [node, requester] = f.connect();
    asio::co_spawn(f.ioc, admit_serving_stream(std::move(node), f.ctx), [](std::exception_ptr) {});
    auto frames = f.await(request_and_read(requester, f.leased_request("r1")));
    ASSERT_EQ(frames.size(), 1u);
    // The refusal is the only frame sent, with an empty first member and the case's reason.
    EXPECT_EQ(std::get<stream_error>(frames[0]), (stream_error{"", "overloaded", c.reason, false}));
    auto refused = f.events("serving.refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["reason"], c.reason);
    // A refused request leaves no waiter in the admission queue and never reaches the executor.
    EXPECT_EQ(f.ctx.admission->waiting(), 0u);
    EXPECT_TRUE(f.executor->calls().empty());
  }
}

// A waiting session is told its place once admitted; its weight is the
// lease's only when the lease verifies.
TEST(AdmitServingStream, AdmittedAfterWaitGetsAcceptedWithItsWeight) {
  struct weight_case {
    const char* name;
    bool signed_by_hub;
    std::string weight;
  };
  // A lease of weight 4 signed by the test hub yields weight "4". The same lease signed by an
  // unrelated key falls back to weight "1".
  const std::vector<weight_case> cases = {{"verified_lease", true, "4"}, {"unverified_lease", false, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_fixture f({quick_answer()});
    // A limit of 1, already held by another peer, forces the request to wait in the admission
    // queue.
    f.ctx.admission = admission_new(1, 2);
    auto blocker = f.ctx.admission->try_admit("12D3KooWOther");
    ASSERT_TRUE(blocker);
    auto [node, requester] = f.connect();
    asio::co_spawn(f.ioc, admit_serving_stream(std::move(node), f.ctx), [](std::exception_ptr) {});
    auto req = f.leased_request("r1");
    req.capability_token = test::token_of(test::lease_for(f.requester_peer, test::served_profile, 4),
                                          c.signed_by_hub ? test::test_hub() : test::key_from_byte(9));
    std::optional<std::vector<peer_message>> frames;
    // Spawned rather than awaited because the request blocks in the admission queue. The handler
    // stores the frames once the stream ends.
    asio::co_spawn(f.ioc, request_and_read(requester, req),
                   [&](std::exception_ptr, std::vector<peer_message> got) { frames = std::move(got); });
    ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return f.ctx.admission->waiting() == 1; }));
    // While waiting, the peer is tagged with the reciprocal of its weight: weight 4 gives 0.25,
    // and the unverified weight 1 gives 1.0.
    EXPECT_DOUBLE_EQ(f.ctx.admission->peer_tag(f.requester_peer), c.signed_by_hub ? 0.25 : 1.0);
    *blocker = session_permit(nullptr, {});
    ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return frames.has_value(); }));
    ASSERT_FALSE(frames->empty());
    // The first frame tells the requester it was admitted, echoing its request id "r1".
    EXPECT_EQ(std::get<accepted>(frames->front()), (accepted{"r1", 0, 0}));
    auto after_wait = f.events("serving.accepted_after_wait");
    ASSERT_EQ(after_wait.size(), 1u);
    EXPECT_EQ(after_wait[0]["weight"], c.weight);
  }
}

TEST(AdmitServingStream, ServesAndReleasesTheSlot) {
  session_fixture f({quick_answer()});
  auto [node, requester] = f.connect();
  asio::co_spawn(f.ioc, admit_serving_stream(std::move(node), f.ctx), [](std::exception_ptr) {});
  // The default fixture has room, so the request is served at once: a token_delta and then
  // completed.
  auto frames = f.await(request_and_read(requester, f.leased_request("r1")));
  ASSERT_EQ(frames.size(), 2u);  // no accepted: it did not wait
  EXPECT_EQ(std::get<token_delta>(frames[0]).delta, "ok");
  // The session end is logged asynchronously after the requester closes, so the test runs the
  // context until the event appears.
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return !f.events("serving.session_ended").empty(); }));
  EXPECT_EQ(f.events("serving.session_ended")[0]["code"], "recv: session closed");
  // The admission slot is also released asynchronously, after the session ends.
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return f.ctx.admission->active() == 0; }));
}

// ---- the session queue ----------------------------------------------------------------

TEST(SessionQueue, SeventeenthSessionWaitsForRoomAndNoneIsLost) {
  session_fixture f;
  // make_session_queue returns a sender and a receiver bound to the fixture's executor.
  auto [tx, rx] = make_session_queue(f.ioc.get_executor());
  std::size_t sent = 0;
  std::vector<transport::peer_session> requester_ends;
  std::vector<transport::peer_session> node_ends;
  for (int i = 0; i < 17; ++i) {
    auto [node, requester] = f.connect();
    node_ends.push_back(std::move(node));
    requester_ends.push_back(std::move(requester));
  }
  asio::co_spawn(
      f.ioc,
      [&, sender = tx]() mutable -> asio::awaitable<void> {
        for (auto& s : node_ends) {
          if (!co_await sender.send(std::move(s))) co_return;
          ++sent;
        }
      },
      [](std::exception_ptr) {});
  // With nobody receiving, the first 16 sends complete and the 17th stays blocked for 100ms. The
  // queue therefore holds 16 sessions and applies backpressure instead of dropping the extra one.
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return sent == 16; }));
  EXPECT_FALSE(testkit::run_until(f.ioc, [&] { return sent == 17; }, 100ms));
  std::size_t received = 0;
  // Each receive frees room, so the blocked 17th send completes, and all 17 sessions arrive from
  // the same requester peer.
  for (; received < 17; ++received) {
    auto s = f.await(serving_queue_recv_timeout(rx, 5s));
    ASSERT_TRUE(s) << received;
    EXPECT_EQ(s->remote_peer_text(), f.requester_peer);
  }
  EXPECT_EQ(sent, 17u);
  {
    // With the queue empty but a sender still alive, a short receive reports timeout.
    auto idle = f.await(serving_queue_recv_timeout(rx, 10ms));
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().code, transport::errc::timeout);
  }
  { auto gone = std::move(tx); }
  // Even an unbounded wait returns at once, because a closed queue reports session_closed rather
  // than waiting.
  auto closed = f.await(serving_queue_recv_timeout(rx, std::chrono::steady_clock::duration::max()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, transport::errc::session_closed);
}

// ---- the serving loop ------------------------------------------------------------------

TEST(ServingLoop, ServesQueuedSessionsUntilStopped) {
  struct stop_case {
    const char* name;
    bool drop_sender;
    std::size_t stopped_events;
  };
  // The loop stops in one of two ways: the shutdown sender sends true, or the sender is destroyed.
  // Only the drop is logged as serving.stopped.
  for (const auto& c : {stop_case{"flag_true", false, 0}, stop_case{"sender_dropped", true, 1}}) {
    SCOPED_TRACE(c.name);
    session_fixture f({quick_answer()});
    auto [tx, rx] = make_session_queue(f.ioc.get_executor());
    auto stop = std::make_unique<runtime::shutdown_sender>();
    bool ended = false;
    asio::co_spawn(f.ioc, serving_loop(std::move(rx), f.ctx, stop->subscribe()),
                   [&](std::exception_ptr) { ended = true; });
    auto [node, requester] = f.connect();
    // Queues the node end for the loop to serve.
    f.await(tx.send(std::move(node)));
    auto frames = f.await(request_and_read(requester, f.leased_request("r1")));
    ASSERT_EQ(frames.size(), 2u);
    // Sending false is not a stop, so the loop is still running 1.5s later.
    stop->send(false);
    EXPECT_FALSE(testkit::run_until(f.ioc, [&] { return ended; }, 1500ms));
    if (c.drop_sender) {
      stop.reset();
    } else {
      stop->send(true);
    }
    ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return ended; }));
    auto stopped = f.events("serving.stopped");
    ASSERT_EQ(stopped.size(), c.stopped_events);
    if (!stopped.empty()) {
      EXPECT_EQ(stopped[0]["reason"], "shutdown_sender_dropped");
    }
  }
}

// The loop waits on its queue without a time slice: a stop, or the end of
// the queue's last sender, ends it with no timer due. Only handlers already
// ready run here (poll never waits), so a loop that checked its stop signal
// on a timer would still be running.
TEST(ServingLoop, EndsAtOnceWhenStoppedOrWhenItsQueueEnds) {
  for (const bool stop_it : {true, false}) {
    SCOPED_TRACE(stop_it ? "stopped" : "queue_ended");
    session_fixture f;
    auto [tx, rx] = make_session_queue(f.ioc.get_executor());
    // Held in an optional so the sender can be destroyed partway through the test.
    std::optional<session_sender> sender(std::move(tx));
    runtime::shutdown_sender stop;
    bool ended = false;
    asio::co_spawn(f.ioc, serving_loop(std::move(rx), f.ctx, stop.subscribe()),
                   [&](std::exception_ptr) { ended = true; });
    // poll runs every ready handler until none remain, which lets the loop reach its wait on the
    // queue.
    while (f.ioc.poll() > 0) {
    }
    // An io_context whose poll ran out of work is stopped, so restart is needed before it will
    // poll again.
    f.ioc.restart();
    ASSERT_FALSE(ended);
    if (stop_it) {
      stop.send(true);
    } else {
      sender.reset();
    }
    while (f.ioc.poll() > 0) {
    }
    EXPECT_TRUE(ended);
    // Neither path logs serving.stopped. In the queue_ended case the shutdown sender is still
    // alive.
    EXPECT_TRUE(f.events("serving.stopped").empty());
  }
}

// ---- relayed sessions ------------------------------------------------------------------

class fake_relay final : public relayed_session_source {
 public:
  // Decides what reservation_live reports, so the test can switch the reservation on later.
  bool live = false;
  // Handed out front first, one for each call to next_relayed_session.
  std::deque<transport::peer_session> sessions;

  bool reservation_live() const override { return live; }
  asio::awaitable<transport::transport_result<transport::peer_session>> next_relayed_session(
      std::chrono::steady_clock::duration) override {
    // With nothing queued it returns a timeout error at once, ignoring the requested duration.
    if (sessions.empty()) co_return unexpected(transport::timeout_error());
    auto s = std::move(sessions.front());
    sessions.pop_front();
    co_return s;
  }
  std::string relay_address() const override { return "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWRelay"; }
  std::string local_peer_id() const override { return "12D3KooWSelf"; }
};

TEST(RelayAcceptLoop, QueuesRelayedSessionsOnlyWhileTheReservationIsLive) {
  session_fixture f;
  auto slot = std::make_shared<relay_slot>();
  // A slot with no relay attached yields no circuit address.
  EXPECT_EQ(current_relay_circuit_addr(*slot), std::nullopt);
  auto relay = std::make_shared<fake_relay>();
  auto [node, requester] = f.connect();
  relay->sessions.push_back(std::move(node));
  slot->attach(relay);
  // An attached relay whose reservation is not live still yields no circuit address.
  EXPECT_EQ(current_relay_circuit_addr(*slot), std::nullopt);  // not live yet

  auto [tx, rx] = make_session_queue(f.ioc.get_executor());
  asio::co_spawn(f.ioc, relay_accept_loop(slot, std::move(tx)), [](std::exception_ptr) {});
  // While the reservation is not live the loop takes nothing from the relay. The queue stays empty
  // and the session stays in the deque.
  auto none = f.await(serving_queue_recv_timeout(rx, 100ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(relay->sessions.size(), 1u);

  relay->live = true;
  // Once live, the circuit address is the relay address, then /p2p-circuit/p2p/, then the local
  // peer id.
  EXPECT_EQ(current_relay_circuit_addr(*slot),
            "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWRelay/p2p-circuit/p2p/12D3KooWSelf");
  // The loop now picks up the waiting session and queues it.
  auto got = f.await(serving_queue_recv_timeout(rx, 5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->remote_peer_text(), f.requester_peer);
}

TEST(RelayAcceptLoop, EndsWhenTheServingLoopIsGone) {
  session_fixture f;
  auto [tx, rx] = make_session_queue(f.ioc.get_executor());
  bool ended = false;
  asio::co_spawn(f.ioc, relay_accept_loop(std::make_shared<relay_slot>(), std::move(tx)),
                 [&](std::exception_ptr) { ended = true; });
  // With no relay attached the loop keeps running for as long as the receiver exists.
  EXPECT_FALSE(testkit::run_until(f.ioc, [&] { return ended; }, 50ms));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(testkit::run_until(f.ioc, [&] { return ended; }, 5s));
}

}  // namespace
}  // namespace cvn::node
