// Against a standard libp2p node (JavaScript, QUIC transport): handshakes in
// both directions, each side learning the other's peer id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cvn/identity/peer_id.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/types/digest.hpp"
#include "js_peer.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using test::js_peer;
using testkit::run_coro;

identity::ed25519_seed seed_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return s;
}

std::string hex_seed(std::uint8_t b) {
  auto s = seed_of(b);
  return to_hex(s);
}

TEST(Interop, WeDialAStandardPeerAndEachLearnsTheOther) {
  testkit::temp_dir dir;
  js_peer js(dir.path(), CVN_INTEROP_SCRIPT, {"listen", hex_seed(0x31)});
  auto hello = js.wait_for("peer_id");
  ASSERT_TRUE(hello) << js.log();
  const std::string js_id = (*hello)["peer_id"];
  // Its id is the one our identity code derives from the same seed.
  EXPECT_EQ(js_id, identity::peer_id_for_key(identity::key_pair::from_seed(seed_of(0x31)).public_key()));
  const std::string addr = (*hello)["addrs"][0];

  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  libp2p_backend me(seed_of(0x32));
  auto session = run_coro(ioc, connect_direct(me, addr, *peer_id::from_text(js_id), 10s));
  ASSERT_TRUE(session) << display_text(session.error()) << "\n" << js.log();
  EXPECT_EQ(session->remote_peer_text(), js_id);
  auto seen = js.wait_for("connected");
  ASSERT_TRUE(seen) << js.log();
  EXPECT_EQ((*seen)["connected"], identity::peer_id_for_key(me.identity_keypair().public_key()));

  // Expecting another peer at that address is a handshake failure.
  auto wrong = run_coro(ioc, connect_direct(me, addr, peer_id::from_ed25519_key(me.identity_keypair().public_key()), 10s));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, errc::handshake);
}

// A standard peer takes at most five new connections a second from one
// host and closes the others right after their handshake. A dial it refuses
// is reported with its close, at the latest at the session's first read;
// the others still carry on.
TEST(Interop, ADialAStandardPeerRefusesReportsItsClose) {
  testkit::temp_dir dir;
  js_peer js(dir.path(), CVN_INTEROP_SCRIPT, {"listen", hex_seed(0x38)});
  auto hello = js.wait_for("peer_id");
  ASSERT_TRUE(hello) << js.log();
  const auto id = *peer_id::from_text((*hello)["peer_id"].get<std::string>());
  const std::string addr = (*hello)["addrs"][0];

  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  libp2p_backend me(seed_of(0x39));
  const std::string closed = "connection closed by peer: application error 0x0";
  std::vector<peer_session> sessions;
  int refused = 0, kept = 0;
  for (int i = 0; i < 12; ++i) {
    auto s = run_coro(ioc, connect_direct(me, addr, id, 10s));
    if (s) {
      sessions.push_back(std::move(*s));
      continue;
    }
    // The close overtook the end of the handshake or the opening of the
    // stream.
    const std::string text = display_text(s.error());
    EXPECT_TRUE(text == "transport i/o error: libp2p dial: " + closed ||
                text == "transport i/o error: libp2p stream open: " + closed)
        << text << "\n" << js.log();
    ++refused;
  }
  // The peer writes nothing on a stream it keeps, so a read of a kept
  // session runs out of time; one of a refused session fails at once.
  for (auto& s : sessions) {
    auto read = run_coro(ioc, s.read_frame(200ms));
    ASSERT_FALSE(read);
    if (read.error().code == errc::timeout) {
      ++kept;
      continue;
    }
    EXPECT_EQ(display_text(read.error()), "transport i/o error: libp2p stream read: " + closed);
    ++refused;
  }
  EXPECT_GE(refused, 1) << js.log();
  EXPECT_GE(kept, 5);
}

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> accept_one(quic_transport* t) {
  for (;;) {
    auto e = co_await t->next_listener_event();
    if (e.what == listener_event::kind::closed) co_return unexpected(io_error(io_kind::other, "listener closed"));
    if (e.what == listener_event::kind::incoming) co_return co_await e.connection->complete(deadline_after(10s));
  }
}

TEST(Interop, AStandardPeerDialsUsAndEachLearnsTheOther) {
  testkit::temp_dir dir;
  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  libp2p_backend me(seed_of(0x33));
  auto t = new_quic_transport(me, ioc.get_executor());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const std::string my_id = identity::peer_id_for_key(me.identity_keypair().public_key());
  const std::string addr = quic_multiaddr_text(*t->local_endpoint()) + "/p2p/" + my_id;

  js_peer js(dir.path(), CVN_INTEROP_SCRIPT, {"dial", hex_seed(0x34), addr});
  auto conn = run_coro(ioc, accept_one(&*t), 90s);
  ASSERT_TRUE(conn) << display_text(conn.error()) << "\n" << js.log();
  EXPECT_EQ(peer_id::from_ed25519_key((*conn)->remote_identity_key()).to_text(),
            identity::peer_id_for_key(identity::key_pair::from_seed(seed_of(0x34)).public_key()));
  // Keep serving the connection while the js side reports.
  std::optional<nlohmann::json> seen;
  testkit::run_until(ioc, [&] {
    seen = js.wait_for("connected", 0s);
    if (!seen) seen = js.wait_for("error", 0s);
    return seen.has_value();
  }, 60s);
  ASSERT_TRUE(seen) << js.log();
  EXPECT_EQ(seen->value("connected", ""), my_id) << js.log();
}

TEST(Interop, AStandardPeerRefusesUsUnderAnotherExpectedId) {
  testkit::temp_dir dir;
  asio::io_context ioc;
  testkit::drain_on_exit drain{ioc};
  libp2p_backend me(seed_of(0x35));
  auto t = new_quic_transport(me, ioc.get_executor());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const std::string other_id = identity::peer_id_for_key(identity::key_pair::from_seed(seed_of(0x36)).public_key());
  const std::string addr = quic_multiaddr_text(*t->local_endpoint()) + "/p2p/" + other_id;

  js_peer js(dir.path(), CVN_INTEROP_SCRIPT, {"dial", hex_seed(0x37), addr});
  std::optional<nlohmann::json> seen;
  testkit::run_until(ioc, [&] {
    seen = js.wait_for("connected", 0s);
    if (!seen) seen = js.wait_for("error", 0s);
    return seen.has_value();
  }, 60s);
  ASSERT_TRUE(seen) << js.log();
  EXPECT_TRUE(seen->contains("error")) << js.log();
}

}  // namespace
}  // namespace cvn::transport
