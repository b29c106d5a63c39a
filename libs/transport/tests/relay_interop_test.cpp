// Two of our nodes through a standard libp2p circuit relay v2 (JavaScript,
// QUIC): the relay pipes bytes after STATUS 100, so the nodes speak our own
// frames through it.
#include <gtest/gtest.h>

#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "js_peer.hpp"
#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/scripted_relay.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using test::js_peer;

constexpr std::string_view good_ticket = "the listener's ticket";

class JsRelayTest : public ::testing::Test {
 protected:
  // Starts the relay; admission is "admit:<ticket>" or "none".
  void start_relay(const std::string& admission) {
    relay_.emplace(dir_.path(), CVN_INTEROP_RELAY_SCRIPT, std::vector<std::string>{to_hex(seed_of(50)), admission});
    auto hello = relay_->wait_for("peer_id");
    ASSERT_TRUE(hello) << relay_->log();
    address_ = (*hello)["addrs"][0];
    // The relay proves the id that our identity code derives from its seed.
    EXPECT_EQ(address_, address_.substr(0, address_.rfind("/p2p/")) + "/p2p/" +
                            peer_id::from_ed25519_key(identity::key_pair::from_seed(seed_of(50)).public_key()).to_text());
  }

  testkit::temp_dir dir_;
  std::optional<js_peer> relay_;
  std::string address_;
  asio::io_context ioc_;
  drain_on_exit drain_{ioc_};
  reserved_node listener_{51};
  libp2p_backend dialler_{seed_of(52)};
};

TEST_F(JsRelayTest, AdmittedNodeIsReachedThroughItsCircuit) {
  ASSERT_NO_FATAL_FAILURE(start_relay("admit:" + std::string(good_ticket)));
  listener_.backend.set_ticket_source(ticket_source_of(std::string(good_ticket)));
  auto reserved = run_coro(ioc_, reserve(&listener_, address_));
  ASSERT_TRUE(reserved) << display_text(reserved.error()) << "\n" << relay_->log();
  EXPECT_EQ(listener_.admitted, std::optional<std::int64_t>(0));
  {
    // The relay lists its own addresses, each with its id, and an expiry in
    // Unix seconds.
    std::lock_guard g(listener_.state->lock);
    EXPECT_GT(listener_.state->expire, unix_now_secs());
    EXPECT_LE(listener_.state->expire, unix_now_secs() + 60);
    ASSERT_FALSE(listener_.state->addrs.empty());
  }
  expect_circuit_carries_frames(ioc_, dialler_, address_, listener_);
}

TEST_F(JsRelayTest, RefusedTicketFailsTheCircuitDial) {
  ASSERT_NO_FATAL_FAILURE(start_relay("admit:" + std::string(good_ticket)));
  dialler_.set_ticket_source(ticket_source_of("another ticket"));
  auto out = run_coro(ioc_, dial_candidates(dialler_, {listener_.circuit_address(address_)}, listener_.id(), 10s));
  ASSERT_TRUE(std::holds_alternative<dial_failure>(out));
  EXPECT_EQ(std::get<dial_failure>(out).attempts.at(0).error,
            "transport i/o error: relay admission: relay refused admission: permission_denied(202)");
}

TEST_F(JsRelayTest, NodeWithoutReservationIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_relay("none"));
  auto out = run_coro(ioc_, dial_candidates(dialler_, {listener_.circuit_address(address_)}, listener_.id(), 10s));
  ASSERT_TRUE(std::holds_alternative<dial_failure>(out));
  EXPECT_EQ(std::get<dial_failure>(out).attempts.at(0).error,
            "transport i/o error: circuit relay hop: relay refused the circuit: no_reservation(204)");
}

TEST_F(JsRelayTest, RelayWithoutAdmissionLeavesTheNodeUnadmittedAndWorking) {
  ASSERT_NO_FATAL_FAILURE(start_relay("none"));
  listener_.backend.set_ticket_source(ticket_source_of(std::string(good_ticket)));
  dialler_.set_ticket_source(ticket_source_of("another ticket"));
  auto reserved = run_coro(ioc_, reserve(&listener_, address_));
  ASSERT_TRUE(reserved) << display_text(reserved.error()) << "\n" << relay_->log();
  EXPECT_EQ(listener_.admitted, std::nullopt);
  expect_circuit_carries_frames(ioc_, dialler_, address_, listener_);
}

}  // namespace
}  // namespace cvn::transport
