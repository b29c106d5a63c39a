// Two nodes on QUIC loopback: B hosts the tiny model on the real engine and
// serves it; A asks B for a chat with a lease from the (test) hub, reads the
// streamed answer, checks and countersigns B's receipt and acknowledges it.

#include <gtest/gtest.h>

#include "cvn/eligibility/receipt.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/transport/libp2p_backend.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;

// Returns true only when the receipt converts to its v2 form, that form has a canonical JSON
// rendering, the requester signature decodes as URL-safe base64 without padding, and the key
// verifies the decoded signature over that rendering; a failure at any of these steps gives false.
bool requester_signature_valid(const job_receipt& receipt, const identity::verifying_key& key) {
  auto v2 = to_receipt_v2(receipt);
  if (!v2) return false;
  auto signed_form = eligibility::receipt_canonical_json(*v2, true, false);
  auto sig = base64_decode(receipt.requester_signature, base64_alphabet::url_safe, base64_padding::none);
  return signed_form && sig && key.verify(*signed_form, *sig);
}

// Runs the full path: B hosts the tiny model, serves it over QUIC on loopback, and A dials B and
// streams a chat. The receipt that comes back must carry B's signature and A's countersignature,
// and B's telemetry must record the acknowledgement.
TEST(ServingWithEngine, PeerServedChatCarriesAReceiptSignedByBoth) {
  fakes::node_harness h;
  testkit::temp_dir dir;
  node_config config = testkit::tiny_model_node_config(dir / "b", test::served_profile);
  auto started = h.start(config);
  ASSERT_TRUE(started) << display_text(started.error());
  auto& b = *started;

  // B's serving side, on B's own identity.
  auto [recorder, log] = telemetry::new_memory_telemetry();
  // Loaded from the same data directory the started node uses, so the receipt is later checked
  // against this identity.
  auto b_identity = load_or_create_identity(config.data_dir, *recorder);
  ASSERT_TRUE(b_identity);
  transport::libp2p_backend backend(b_identity->keys().seed());
  auto quic = transport::new_quic_transport(backend, h.ioc().get_executor());
  ASSERT_TRUE(quic);
  // Port 0 lets the system pick a free port; the multiaddress on the next line is built from the
  // port actually bound.
  ASSERT_TRUE(quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const std::string address = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
  auto [listener_tx, listener_rx] = transport::make_listener_queue(h.ioc().get_executor());
  auto listener = transport::spawn_listener_task(h.ioc().get_executor(),
                                                 transport::listener_source(std::move(*quic)), std::move(listener_tx));
  // The recorder passed here is the one whose memory log is polled below for the acknowledgement
  // event.
  serving_context ctx{test::served_profile, std::make_shared<const node_identity>(*b_identity), b.executor,
                      test::test_hub().verifying(), admission_new(serving_session_limit, serving_per_peer_session_limit),
                      recorder, test::test_now, {}};
  runtime::shutdown_sender stop_serving;
  auto queue = spawn_serving_accept_loops(h.ioc().get_executor(), std::move(listener_rx),
                                          std::make_shared<relay_slot>(), recorder);
  // The completion handler drops any exception; the loop ends when stop_serving is sent.
  asio::co_spawn(h.ioc(), serving_loop(std::move(queue), ctx, stop_serving.subscribe()), [](std::exception_ptr) {});

  // A dials B and asks for a chat with its lease.
  const node_identity a(test::key_from_byte(2));
  // The lease is bound to A's peer id, and its installation id is set to A's so it matches the
  // requester the dial presents.
  auto lease = test::lease_for(a.peer_id());
  lease.installation_id = a.installation_id();
  gateway::execution_request request;
  request.request_id = "chat-1";
  request.profile_id = test::served_profile;
  request.messages = {{"user", "Hello there"}};
  // Temperature 0 and a 24-token cap keep the answer short for the real engine.
  request.temperature = 0;
  request.max_tokens = 24;
  request.deadline_ms = 60000;
  request.capability_token = test::token_of(lease);
  request.stream = true;
  auto dial = remote_dial_new(address, b_identity->peer_id(), a);

  struct outcome {
    std::string text;
    std::optional<gateway::finish_reason> reason;
    std::string failure;
  };
  // Collects every text delta, the finish reason of the done event and the code of any error
  // event, until the stream yields nothing more; a failed dial is reported through failure
  // instead.
  auto got = h.run([](gateway::execution_request r, std::shared_ptr<remote_dial> d) -> asio::awaitable<outcome> {
    outcome out;
    auto stream = co_await remote_dial_task(std::move(r), d);
    if (!stream) {
      out.failure = gateway::display_text(stream.error().error);
      co_return out;
    }
    while (auto ev = co_await stream->next()) {
      if (auto* t = std::get_if<gateway::events::text_delta>(&*ev)) out.text += t->text;
      if (auto* done = std::get_if<gateway::events::done>(&*ev)) out.reason = done->reason;
      if (auto* e = std::get_if<gateway::events::error>(&*ev)) out.failure = e->code;
    }
    co_return out;
  }(request, dial));
  ASSERT_TRUE(got.failure.empty()) << got.failure;
  ASSERT_TRUE(got.reason);
  EXPECT_FALSE(got.text.empty());

  // The dial keeps the receipt of each request by its request id.
  auto receipt = dial->take_receipt("chat-1");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->request_id, "chat-1");
  // Index 1 of the receipt's peers is the serving node.
  EXPECT_EQ(receipt->peers.at(1).peer_id, b_identity->peer_id());
  EXPECT_TRUE(test::receipt_checks_out(*receipt, a, "chat-1", *b_identity));  // B's signature
  EXPECT_TRUE(requester_signature_valid(*receipt, a.keys().verifying()));      // A's countersignature
  // The acknowledgement reaches B after the stream has ended, so the test polls B's telemetry
  // lines for the event rather than checking once.
  ASSERT_TRUE(testkit::wait_until([&] {
    for (const auto& line : log->lines()) {
      if (line.find("\"receipt.acked\"") != std::string::npos) return true;
    }
    return false;
  }));

  // Serving is stopped first, then the listener, then the harness stops node B.
  stop_serving.send(true);
  listener.stop();
  h.stop(std::move(b));
}

}  // namespace
}  // namespace cvn::node
