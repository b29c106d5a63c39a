// A hosting node on QUIC loopback: its listener, accept loops, serving loop
// and admission, with a scripted executor; a requester dials it directly.

#include <gtest/gtest.h>

#include "cvn/node/serving.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "serving_fixtures.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using gateway::attempt;
namespace ev = gateway::events;

TEST(ServingOverQuic, StreamsTokensAndASignedReceipt) {
  test::session_fixture f({attempt{std::nullopt,
                                   {ev::accepted{}, ev::text_delta{"Hello", 0}, ev::text_delta{" there", 1},
                                    ev::usage{7, 2, 3.0, 4.0}, ev::done{gateway::finish_reason::stop}}}});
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
  auto& requester = *dialled;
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

  stop.send(true);
  listener.stop();
  ASSERT_TRUE(testkit::run_until(f.ioc, [&] { return loop_ended; }));
}

}  // namespace
}  // namespace cvn::node
