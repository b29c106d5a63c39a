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
  // Starts the relay; admission is "admit:<ticket>" or "none"; ping_ms sets
  // its connection checks (empty: libp2p's default).
  void start_relay(const std::string& admission, const std::string& ping_ms = "") {
    std::vector<std::string> args{to_hex(seed_of(50)), admission};
    if (!ping_ms.empty()) args.push_back(ping_ms);
    relay_.emplace(dir_.path(), CVN_INTEROP_RELAY_SCRIPT, args);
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
  auto admission = relay_->wait_for("admission");
  ASSERT_TRUE(admission) << relay_->log();
  EXPECT_EQ((*admission)["admission"], 100);
  EXPECT_EQ(listener_.client->relayed_listen_addr(), listener_.circuit_address(address_));
  {
    // The relay lists its own addresses, each with its id, and an expiry in
    // Unix seconds.
    const auto& state = *listener_.client->shared_state;
    std::lock_guard g(state.lock);
    EXPECT_GT(state.expire, unix_now_secs());
    EXPECT_LE(state.expire, unix_now_secs() + 60);
    ASSERT_FALSE(state.addrs.empty());
  }
  expect_circuit_carries_frames(ioc_, dialler_, address_, listener_);
}

// The relay checks every connection each second with its ping protocol,
// which our nodes do not serve. Both ends refuse the checks in a way the
// relay accepts, so the reservation and a relayed session outlive at least
// five of them and the session still carries frames afterwards.
TEST_F(JsRelayTest, ReservationAndRelayedSessionOutliveTheRelaysConnectionChecks) {
  ASSERT_NO_FATAL_FAILURE(start_relay("none", "1000"));
  auto reserved = run_coro(ioc_, reserve(&listener_, address_));
  ASSERT_TRUE(reserved) << display_text(reserved.error()) << "\n" << relay_->log();
  auto out = run_coro(ioc_, dial_candidates(dialler_, {listener_.circuit_address(address_)}, listener_.id(), 10s));
  auto* dialled = std::get_if<dial_success>(&out);
  ASSERT_TRUE(dialled) << std::get<dial_failure>(out).attempts.at(0).error;
  auto inbound = run_coro(ioc_, listener_.client->sessions.receive(deadline_after(10s)));
  ASSERT_TRUE(inbound) << display_text(inbound.error());

  // The circuit's stream and then one check a second.
  const auto& keeper = listener_.client->keeper;
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return keeper.inbound_streams() >= 6; }, 30s)) << relay_->log();
  EXPECT_EQ(listener_.client->held(), 1);
  EXPECT_TRUE(listener_.losses.empty()) << display_text(listener_.losses.at(0));
  exchange_frames(ioc_, dialled->session, *inbound);
}

// The relay goes away: the owner hears of the loss at once, with the
// relay's close, and the reservation reads as given up.
TEST_F(JsRelayTest, TheRelaysCloseReachesTheOwnerAsTheLoss) {
  ASSERT_NO_FATAL_FAILURE(start_relay("none"));
  auto reserved = run_coro(ioc_, reserve(&listener_, address_));
  ASSERT_TRUE(reserved) << display_text(reserved.error()) << "\n" << relay_->log();
  relay_->stop();
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !listener_.losses.empty(); }, 20s));
  ASSERT_EQ(listener_.losses.size(), 1u);
  const auto text = display_text(listener_.losses[0]);
  EXPECT_EQ(text.rfind("transport i/o error: connection closed by peer: ", 0), 0u) << text;
  EXPECT_EQ(listener_.client->held(), 0);
  EXPECT_EQ(listener_.client->lost_reason(), listener_.losses[0]);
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
  expect_circuit_carries_frames(ioc_, dialler_, address_, listener_);
}

}  // namespace
}  // namespace cvn::transport
