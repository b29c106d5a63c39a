/*
 * Tests direct QUIC dials against a loopback listener built from the same transport code.
 * dial_direct and connect_direct must give a peer_session whose remote peer id was checked in the
 * handshake and which carries frames both ways. They must also report a peer's close, and refuse
 * wrong peers, unsupported addresses and silent ports, each with a specific error.
 */
#include "cvn/transport/direct_dial.hpp"

#include <gtest/gtest.h>

#include "cvn/identity/peer_id.hpp"
#include "cvn/testkit/bytes.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using testkit::run_coro;
using udp = asio::ip::udp;

// A seed of one repeated byte. Seeds 11 and 12 are the server and client keys, and 13 to 16 are
// used by single tests.
identity::ed25519_seed direct_dial_seed_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return s;
}

// A listening peer whose accept side makes sessions the way the serving
// side does: complete the handshake, then a session awaiting the peer's
// first inbound stream.
class DirectDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = new_quic_transport(server_backend_, ioc_.get_executor());
    ASSERT_TRUE(t);
    server_.emplace(std::move(*t));
    ASSERT_TRUE(server_->listen(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    // The first listener event must be the bound address. Reading it here fills address_ before
    // the accept loop starts taking later events.
    auto first = run_coro(ioc_, server_->next_listener_event());
    ASSERT_EQ(first.what, listener_event::kind::new_listen_address);
    address_ = first.address;
    asio::co_spawn(ioc_, accept_loop(), [](std::exception_ptr) {});
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto e = co_await server_->next_listener_event();
      if (e.what == listener_event::kind::closed) co_return;
      if (e.what != listener_event::kind::incoming) continue;
      auto conn = co_await e.connection->complete(deadline_after(5s));
      // A failed handshake is dropped, and the loop waits for the next connection.
      if (!conn) continue;
      // A peer over its limit closes right after the handshake.
      if (refuse_) continue;
      // Each session is stored with the peer id taken from the client's handshake key, and
      // accepted_ keeps it alive for the test.
      accepted_.emplace_back(*conn, peer_id::from_ed25519_key((*conn)->remote_identity_key()));
    }
  }

  // The id the client must expect for the handshake's peer id check to pass.
  peer_id server_peer() const { return peer_id::from_ed25519_key(server_backend_.identity_keypair().public_key()); }

  asio::io_context ioc_;
  testkit::drain_on_exit drain_{ioc_};
  libp2p_backend server_backend_{direct_dial_seed_of(11)};
  libp2p_backend client_backend_{direct_dial_seed_of(12)};
  std::optional<quic_transport> server_;
  std::string address_;
  std::vector<peer_session> accepted_;
  bool refuse_ = false;
};

// dial_direct takes a seed, not a backend. Seed 12 is the same key as client_backend_, which is
// why the server-side session's remote id is compared against client_backend_.
TEST_F(DirectDialTest, SessionCarriesFramesBothWaysWithProvenPeerIds) {
  auto s = run_coro(ioc_, dial_direct(direct_dial_seed_of(12), address_, server_backend_.identity_keypair().public_key(), 5s));
  ASSERT_TRUE(s) << display_text(s.error());
  EXPECT_EQ(s->remote_peer_text(), identity::peer_id_for_key(server_backend_.identity_keypair().public_key()));
  EXPECT_EQ(s->buffered_bytes(), 0u);
  ASSERT_TRUE(run_coro(ioc_, s->write_frame_bytes(R"({"hello":1})", 2s)));

  // Runs ioc_ until accept_loop has stored the session, failing after 5 s.
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !accepted_.empty(); }, 5s));
  auto& in = accepted_.front();
  EXPECT_EQ(in.remote_peer_text(), identity::peer_id_for_key(client_backend_.identity_keypair().public_key()));
  auto got = run_coro(ioc_, in.read_frame(2s));
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, R"({"hello":1})");

  ASSERT_TRUE(run_coro(ioc_, in.write_frame_bytes("[2]", 2s)));
  auto back = run_coro(ioc_, s->read_frame(2s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "[2]");

  // Closing one end is the clean end of the other's direction.
  run_coro(ioc_, in.close());
  auto end = run_coro(ioc_, s->read_frame(2s));
  ASSERT_FALSE(end);
  // A clean close shows up as errc::session_closed, not as an i/o error.
  EXPECT_EQ(end.error().code, errc::session_closed);
}

// The listener's key does not give the expected id, so connect_direct fails in the handshake
// before any session exists.
TEST_F(DirectDialTest, AnotherPeerAtTheAddressIsAHandshakeFailure) {
  libp2p_backend someone_else(direct_dial_seed_of(13));
  auto s = run_coro(ioc_, connect_direct(client_backend_, address_,
                                         peer_id::from_ed25519_key(someone_else.identity_keypair().public_key()), 5s));
  ASSERT_FALSE(s);
  EXPECT_EQ(display_text(s.error()), "handshake failed: quic peer id does not match the expected ADR-020 derivation");
}

// The peer decides after the handshake; its reason reaches the dialler at
// the latest at the session's first read.
TEST_F(DirectDialTest, APeerThatClosesRightAfterTheHandshakeIsReportedWithItsReason) {
  // With refuse_ set, the accept loop drops each connection right after its handshake, and the
  // dialler sees a peer close with application error 0x0.
  refuse_ = true;
  auto s = run_coro(ioc_, connect_direct(client_backend_, address_, server_peer(), 5s));
  if (!s) {
    // The close overtook the end of the handshake or the opening of the
    // stream.
    const std::string closed = "connection closed by peer: application error 0x0";
    const std::string text = display_text(s.error());
    EXPECT_TRUE(text == "transport i/o error: libp2p dial: " + closed ||
                text == "transport i/o error: libp2p stream open: " + closed)
        << text;
    return;
  }
  // When the dial finished before the close arrived, the close must come back as the first read's
  // error.
  auto first = run_coro(ioc_, s->read_frame(5s));
  ASSERT_FALSE(first);
  EXPECT_EQ(display_text(first.error()), "transport i/o error: libp2p stream read: connection closed by peer: application error 0x0");
}

struct refused_address {
  const char* name;
  std::string address;
  std::string want;
};

class DialRefusal : public ::testing::TestWithParam<refused_address> {};

// Each address is refused while parsing or by the backend, so the 1 s budget is enough.
TEST_P(DialRefusal, FailsBeforeSendingAnything) {
  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  libp2p_backend b(direct_dial_seed_of(14));
  auto s = run_coro(ioc, connect_direct(b, GetParam().address, peer_id::from_ed25519_key(b.identity_keypair().public_key()), 1s));
  ASSERT_FALSE(s);
  EXPECT_EQ(display_text(s.error()), GetParam().want);
}

// A plain host:port lacks the leading slash. A tcp address and a /p2p-circuit ending are
// multiaddrs the direct dialler does not support.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DialRefusal,
    ::testing::Values(
        refused_address{"not_a_multiaddr", "192.0.2.7:4001",
                        "transport i/o error: invalid dial multiaddr: multiaddr must start with /"},
        refused_address{"tcp", "/ip4/192.0.2.7/tcp/4001",
                        "transport i/o error: libp2p dial: Multiaddr is not supported: /ip4/192.0.2.7/tcp/4001"},
        refused_address{"circuit", "/ip4/192.0.2.7/udp/4001/quic-v1/p2p-circuit",
                        "transport i/o error: libp2p dial: Multiaddr is not supported: "
                        "/ip4/192.0.2.7/udp/4001/quic-v1/p2p-circuit"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DirectDialSilentPort, FailsWithTheHandshakeTimeout) {
  // A bound UDP socket that never answers: the QUIC handshake timeout (5 s)
  // ends the attempt before the caller's 30 s.
  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  // A bound socket that never reads, so the client's handshake packets go unanswered.
  udp::socket silent(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  libp2p_backend b(direct_dial_seed_of(15));
  // The 40 s passed to run_coro lies past the 30 s dial budget, so only the dial's own timeouts
  // can end the attempt.
  auto s = run_coro(ioc,
                    connect_direct(b, "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1",
                                   peer_id::from_ed25519_key(b.identity_keypair().public_key()), 30s),
                    40s);
  ASSERT_FALSE(s);
  EXPECT_EQ(display_text(s.error()), "transport i/o error: libp2p dial: handshake timed out");
}

// A budget of 300 ms, well under the 5 s handshake timeout, lets the caller's deadline end the
// dial with errc::timeout instead of the handshake error.
TEST(DirectDialSilentPort, CallerTimeoutBeforeTheHandshakeTimeout) {
  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  udp::socket silent(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  libp2p_backend b(direct_dial_seed_of(16));
  auto s = run_coro(ioc, connect_direct(b, "/ip4/127.0.0.1/udp/" + std::to_string(silent.local_endpoint().port()) +
                                               "/quic-v1",
                                        peer_id::from_ed25519_key(b.identity_keypair().public_key()), 300ms));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, errc::timeout);
}

}  // namespace
}  // namespace cvn::transport
