// A hosting node on QUIC loopback: its listener, accept loops, serving loop
// and admission, with a scripted executor; a requester dials it directly or
// through a relay on which the node holds a reservation.

#include <gtest/gtest.h>

#include "cvn/node/serving.hpp"
#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/scripted_relay.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/testkit/stalled_handshakes.hpp"
#include "cvn/transport/candidate_dial.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/libp2p_backend.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using gateway::attempt;
namespace ev = gateway::events;

test::session_fixture answering_fixture() {
  return test::session_fixture({attempt{std::nullopt,
                                        {ev::accepted{}, ev::text_delta{"Hello", 0}, ev::text_delta{" there", 1},
                                         ev::usage{7, 2, 3.0, 4.0}, ev::done{gateway::finish_reason::stop}}}});
}

// The requester's side of one session: request, streamed text, a receipt the
// serving node signed, acknowledgement.
void request_and_check_answer(test::session_fixture& f, transport::peer_session& requester) {
  ASSERT_TRUE(f.await(requester.send_peer_message(f.leased_request("q1"), 5s)));
  std::string text;
  std::optional<completed> done;
  while (!done) {
    auto m = f.await(requester.recv_peer_message(5s));
    ASSERT_TRUE(m) << transport::display_text(m.error());
    if (auto* d = std::get_if<token_delta>(&*m)) text += d->delta;
    if (auto* c = std::get_if<completed>(&*m)) done = *c;
    ASSERT_FALSE(std::holds_alternative<stream_error>(*m));
  }
  EXPECT_EQ(text, "Hello there");
  ASSERT_TRUE(done->job_receipt);
  EXPECT_TRUE(test::receipt_checks_out(*done->job_receipt, node_identity(f.requester_keys), "q1", *f.ctx.identity));
  EXPECT_EQ(done->job_receipt->peers.at(1).peer_id, f.ctx.identity->peer_id());

  ASSERT_TRUE(f.await(requester.send_peer_message(receipt_ack{"q1"}, 5s)));
  f.await(requester.close());
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return !f.events("serving.session_ended").empty(); }));
  EXPECT_EQ(f.events("receipt.acked").size(), 1u);
}

// The node's peer listener on 127.0.0.1 with its listener task, the accept
// loops and the serving loop, as hosting starts them.
struct listening_node {
  explicit listening_node(test::session_fixture& f) : ioc(f.ioc) {
    transport::libp2p_backend node_backend(f.node_keys.seed());
    auto quic = transport::new_quic_transport(node_backend, f.ioc.get_executor());
    if (!quic || !quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)))
      throw std::runtime_error("the node does not listen");
    endpoint = *quic->local_endpoint();
    address = "/ip4/127.0.0.1/udp/" + std::to_string(endpoint.port()) + "/quic-v1";
    auto [listener_tx, listener_rx] = transport::make_listener_queue(f.ioc.get_executor());
    listener.emplace(transport::spawn_listener_task(f.ioc.get_executor(), transport::listener_source(std::move(*quic)),
                                                    std::move(listener_tx)));
    auto queue = spawn_serving_accept_loops(f.ioc.get_executor(), std::move(listener_rx),
                                            std::make_shared<relay_slot>(), f.ctx.telemetry);
    asio::co_spawn(f.ioc, serving_loop(std::move(queue), f.ctx, stop.subscribe()),
                   [this](std::exception_ptr) { loop_ended = true; });
  }

  void shut_down() {
    stop.send(true);
    listener->stop();
    ASSERT_TRUE(testkit::run_until(ioc, [&] { return loop_ended; }));
  }

  asio::io_context& ioc;
  asio::ip::udp::endpoint endpoint;
  std::string address;
  std::optional<transport::listener_task_handle> listener;
  runtime::shutdown_sender stop;
  bool loop_ended = false;
};

TEST(ServingOverQuic, StreamsTokensAndASignedReceipt) {
  auto f = answering_fixture();
  listening_node node(f);
  auto dialled =
      f.await(transport::dial_direct(f.requester_keys.seed(), node.address, f.node_keys.public_key(), 5s));
  ASSERT_TRUE(dialled) << transport::display_text(dialled.error());
  request_and_check_answer(f, *dialled);
  node.shut_down();
}

// While 500 handshakes that never finish are open on the node's listener, a
// real requester still connects and is served within 2 s: the listener
// keeps a bounded number of them and the accept loop completes handshakes
// side by side, so the stalled ones hold no place that the real one needs.
TEST(ServingOverQuic, ARealPeerIsServedWhileStalledHandshakesFloodTheListener) {
  auto f = answering_fixture();
  testkit::drain_on_exit drain{f.ioc};
  listening_node node(f);
  testkit::stalled_handshakes flood(f.ioc, node.endpoint);
  constexpr std::size_t stalled = 500;
  ASSERT_TRUE(flood.open(stalled, 120s)) << flood.sent() << " sent, " << flood.answered() << " answered";

  const auto until = std::chrono::steady_clock::now() + 2s;
  const auto left = [&] { return std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), 0s); };
  auto dialled =
      f.await(transport::dial_direct(f.requester_keys.seed(), node.address, f.node_keys.public_key(), left()));
  ASSERT_TRUE(dialled) << transport::display_text(dialled.error());
  ASSERT_TRUE(f.await(dialled->send_peer_message(f.leased_request("q1"), left())));
  std::optional<completed> done;
  while (!done) {
    auto m = f.await(dialled->recv_peer_message(left()));
    ASSERT_TRUE(m) << transport::display_text(m.error());
    if (auto* c = std::get_if<completed>(&*m)) done = *c;
  }
  node.shut_down();
}

TEST(ServingOverQuic, ServesASessionThatCameThroughTheRelay) {
  auto f = answering_fixture();
  // Declared before the relay: once the relay is gone, the cancelled keeper
  // and the host's relay connection get their turns to close.
  testkit::drain_on_exit drain{f.ioc};
  testkit::piping_relay relay(f.ioc, testkit::seed_of(40));
  testkit::reserved_node host(f.node_keys.seed());
  auto reserved = f.await(testkit::reserve(&host, relay.address()));
  ASSERT_TRUE(reserved) << transport::display_text(reserved.error());

  auto slot = std::make_shared<relay_slot>();
  slot->attach(relayed_session_source_of(std::move(*host.client)));
  const std::string circuit = host.circuit_address(relay.address());
  EXPECT_EQ(current_relay_circuit_addr(*slot), circuit);

  // No direct listener: the node is reachable through its relay only.
  auto [listener_tx, listener_rx] = transport::make_listener_queue(f.ioc.get_executor());
  { auto closed = std::move(listener_tx); }
  auto queue = spawn_serving_accept_loops(f.ioc.get_executor(), std::move(listener_rx), slot, f.ctx.telemetry);
  runtime::shutdown_sender stop;
  bool loop_ended = false;
  asio::co_spawn(f.ioc, serving_loop(std::move(queue), f.ctx, stop.subscribe()),
                 [&](std::exception_ptr) { loop_ended = true; });

  auto out = f.await(transport::dial_candidates(transport::libp2p_backend(f.requester_keys.seed()), {circuit},
                                                host.id(), 10s));
  auto* dialled = std::get_if<transport::dial_success>(&out);
  ASSERT_TRUE(dialled) << std::get<transport::dial_failure>(out).attempts.at(0).error;
  EXPECT_EQ(dialled->route, transport::dial_route::relay);
  request_and_check_answer(f, dialled->session);

  // Releasing the client cancels the keeper: no relayed address is reported.
  slot->detach();
  EXPECT_EQ(current_relay_circuit_addr(*slot), std::nullopt);
  stop.send(true);
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return loop_ended; }));
}

}  // namespace
}  // namespace cvn::node
