// A hosting node on QUIC loopback: its listener, accept loops, serving loop
// and admission, with a scripted executor; a requester dials it directly or
// through a relay on which the node holds a reservation.

#include <gtest/gtest.h>

#include "cvn/node/serving.hpp"
#include "cvn/transport/candidate_dial.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/scripted_relay.hpp"
#include "serving_fixtures.hpp"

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

TEST(ServingOverQuic, StreamsTokensAndASignedReceipt) {
  auto f = answering_fixture();
  transport::libp2p_backend node_backend(f.node_keys.seed());
  auto quic = transport::new_quic_transport(node_backend, f.ioc.get_executor());
  ASSERT_TRUE(quic);
  ASSERT_TRUE(quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const std::string address = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
  auto [listener_tx, listener_rx] = transport::make_listener_queue(f.ioc.get_executor());
  auto listener = transport::spawn_listener_task(f.ioc.get_executor(), transport::listener_source(std::move(*quic)),
                                                 std::move(listener_tx));
  auto queue = spawn_serving_accept_loops(f.ioc.get_executor(), std::move(listener_rx),
                                          std::make_shared<relay_slot>(), f.ctx.telemetry);
  runtime::shutdown_sender stop;
  bool loop_ended = false;
  asio::co_spawn(f.ioc, serving_loop(std::move(queue), f.ctx, stop.subscribe()),
                 [&](std::exception_ptr) { loop_ended = true; });

  auto dialled =
      f.await(transport::dial_direct(f.requester_keys.seed(), address, f.node_keys.public_key(), 5s));
  ASSERT_TRUE(dialled) << transport::display_text(dialled.error());
  request_and_check_answer(f, *dialled);

  stop.send(true);
  listener.stop();
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return loop_ended; }));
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
  slot->attach(relayed_session_source_of(transport::relay_client{
      relay.address(), host.state, std::move(*host.sessions), std::move(*host.keeper), host.id()}));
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
