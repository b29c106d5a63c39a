/*
 * Runs a QUIC transport end to end on loopback. Two transports are built from fixed seeds: one
 * listens on a port the OS picks and the other dials it. SetUp must consume the listener's first
 * event, the listen address, before any test waits for incoming connections, and connect() drives
 * the dial and the accept together on the one io_context until both finish. The tests cover mutual
 * identity proof, bulk transfer with FIN, stream credit, stopping accepts, eviction of stalled
 * handshakes, and keep-alives versus idle timeout with the server on its own thread.
 */
#include "cvn/transport/quic_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cvn/transport/peer_session.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/stalled_handshakes.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using testkit::run_coro;
using udp = asio::ip::udp;

// Fills every byte of the Ed25519 seed with b, so each byte value gives one repeatable key pair;
// seeds 1 and 2 give the server and the client distinct identities on every run.
identity::key_pair quic_transport_seed_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return identity::key_pair::from_seed(s);
}

// Byte i is (i * 131 + salt) mod 256; with salt 7 the first bytes are 7, 138, 13. Using different
// salts for the two directions makes a swapped or misplaced read fail the comparison.
std::vector<std::byte> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte((i * 131 + salt) & 0xff);
  return v;
}

class QuicTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal ASSERT here ends SetUp, and gtest then skips the test body, so the tests can
    // dereference server_ and client_.
    auto s = quic_transport::create(ioc_.get_executor(), quic_transport_seed_of(1));
    ASSERT_TRUE(s);
    server_.emplace(std::move(*s));
    auto c = quic_transport::create(ioc_.get_executor(), quic_transport_seed_of(2));
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
    // Port 0 lets the OS choose a free port; local_endpoint() then reports the real one, which
    // every dial targets.
    ASSERT_TRUE(server_->listen(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    server_addr_ = *server_->local_endpoint();
    // accept_one treats any event other than an incoming connection as a failure, so the
    // listen-address event has to be taken here first.
    auto first = run_coro(ioc_, server_->next_listener_event());
    ASSERT_EQ(first.what, listener_event::kind::new_listen_address);
    EXPECT_EQ(first.address, "/ip4/127.0.0.1/udp/" + std::to_string(server_addr_.port()) + "/quic-v1");
  }

  // Dials the server and completes the incoming side.
  std::pair<std::shared_ptr<quic_connection>, std::shared_ptr<quic_connection>> connect() {
    // Both coroutines are spawned before the context runs, so the client's handshake and the
    // server's completion advance side by side; a null pointer after run_until means that side
    // failed, and every test checks for it.
    std::shared_ptr<quic_connection> out, in;
    bool dialled = false, accepted = false;
    asio::co_spawn(ioc_, client_->dial(server_addr_, deadline_after(5s)),
                   [&](std::exception_ptr, transport_result<std::shared_ptr<quic_connection>> r) {
                     if (r) out = *r;
                     else ADD_FAILURE() << display_text(r.error());
                     dialled = true;
                   });
    asio::co_spawn(ioc_, accept_one(), [&](std::exception_ptr, transport_result<std::shared_ptr<quic_connection>> r) {
      if (r) in = *r;
      else ADD_FAILURE() << display_text(r.error());
      accepted = true;
    });
    EXPECT_TRUE(testkit::run_until(ioc_, [&] { return dialled && accepted; }, 10s));
    return {out, in};
  }

  // Takes exactly one listener event and completes it within 5 s; it does not skip other kinds of
  // event.
  asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> accept_one() {
    auto e = co_await server_->next_listener_event();
    if (e.what != listener_event::kind::incoming) co_return unexpected(io_error(io_kind::other, "not incoming"));
    co_return co_await e.connection->complete(deadline_after(5s));
  }

  asio::io_context ioc_;
  // Members are destroyed in reverse order, so the transports go first, then drain_, and ioc_
  // last.
  testkit::drain_on_exit drain_{ioc_};
  // Held in optionals because create() can fail; SetUp emplaces them only after checking the
  // result.
  std::optional<quic_transport> server_, client_;
  udp::endpoint server_addr_;
};

// Each side's view of the remote key must equal the other side's own key, which shows the
// handshake authenticated both ends.
TEST_F(QuicTransportTest, HandshakeProvesBothIdentities) {
  auto [out, in] = connect();
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->remote_identity_key(), server_->identity_key());
  EXPECT_EQ(in->remote_identity_key(), client_->identity_key());
}

TEST_F(QuicTransportTest, CarriesOneMegabyteEachWayOnOneStreamWithFin) {
  auto [out, in] = connect();
  ASSERT_TRUE(out && in);
  // The client opens the stream, writes all 1 << 20 = 1,048,576 bytes and finishes before the
  // server accepts the stream at all.
  auto a = run_coro(ioc_, out->open_stream(deadline_after(1s)));
  ASSERT_TRUE(a);
  const auto up = pattern(1 << 20, 7), down = pattern(1 << 20, 9);
  ASSERT_TRUE(run_coro(ioc_, (*a)->write(up, deadline_after(5s))));
  ASSERT_TRUE(run_coro(ioc_, (*a)->finish()));
  auto b = run_coro(ioc_, in->accept_stream(deadline_after(2s)));
  ASSERT_TRUE(b);
  // Reads at most 65536 bytes per call, so 1 MiB takes at least 16 reads; an empty read marks the
  // peer's FIN and ends the loop. An error also ends it, with the bytes read so far, so the
  // comparison fails too.
  auto read_all = [&](peer_stream& s) {
    std::vector<std::byte> all;
    for (;;) {
      auto r = run_coro(ioc_, s.read(65536, deadline_after(5s)));
      if (!r) {
        ADD_FAILURE() << display_text(r.error());
        return all;
      }
      if (r->empty()) return all;
      all.insert(all.end(), r->begin(), r->end());
    }
  };
  EXPECT_EQ(read_all(**b), up);
  // The server answers on the same stream after seeing the client's FIN, which shows that one side
  // finishing leaves the other direction open.
  ASSERT_TRUE(run_coro(ioc_, (*b)->write(down, deadline_after(5s))));
  ASSERT_TRUE(run_coro(ioc_, (*b)->finish()));
  EXPECT_EQ(read_all(**a), down);
}

TEST_F(QuicTransportTest, StreamsBeyondThePeersLimitWaitForCredit) {
  auto [out, in] = connect();
  ASSERT_TRUE(out && in);
  std::vector<std::unique_ptr<peer_stream>> streams;
  // Uses up every bidirectional stream the peer allows, writing one byte on each before the next
  // open.
  for (std::uint64_t i = 0; i < quic_max_remote_bidi_streams; ++i) {
    auto s = run_coro(ioc_, out->open_stream(deadline_after(1s)));
    ASSERT_TRUE(s) << i;
    ASSERT_TRUE(run_coro(ioc_, (*s)->write(pattern(1, 1), deadline_after(1s))));
    streams.push_back(std::move(*s));
  }
  // One stream past the limit waits for credit rather than failing at once; with a 200 ms deadline
  // the wait ends in errc::timeout.
  auto blocked = run_coro(ioc_, out->open_stream(deadline_after(200ms)));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, errc::timeout);

  // Giving one stream up resets it; once the peer has closed its side the
  // peer grants another.
  streams.erase(streams.begin());
  // The 5 s deadline leaves time for the reset, the peer's close of its side and the new grant.
  auto next = run_coro(ioc_, out->open_stream(deadline_after(5s)));
  ASSERT_TRUE(next) << display_text(next.error());
}

TEST_F(QuicTransportTest, StoppedAcceptingEndsTheWaitAndRefusesLaterStreams) {
  auto [out, in] = connect();
  ASSERT_TRUE(out && in);
  // A waiting accept ends at once, however far off its deadline.
  bool waited = false;
  // Starts out as a timeout error so that it holds a failing value; the flag waited, not this
  // value, shows whether the handler ran.
  transport_result<std::unique_ptr<peer_stream>> waiting = unexpected(timeout_error());
  asio::co_spawn(ioc_, in->accept_stream(deadline_after(1h)), [&](std::exception_ptr, auto r) {
    waiting = std::move(r);
    waited = true;
  });
  // After 50 ms the accept must still be waiting, so only stop_accepting can have ended it.
  ASSERT_FALSE(testkit::run_until(ioc_, [&] { return waited; }, 50ms));
  in->stop_accepting();
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return waited; }, 5s));
  ASSERT_FALSE(waiting);
  // session_closed rather than timeout shows that stop_accepting ended the one-hour wait.
  EXPECT_EQ(waiting.error().code, errc::session_closed);

  // A stream the peer opens now is refused: its reader sees it end.
  auto s = run_coro(ioc_, out->open_stream(deadline_after(1s)));
  ASSERT_TRUE(s);
  ASSERT_TRUE(run_coro(ioc_, (*s)->write(pattern(10, 1), deadline_after(1s))));
  auto r = run_coro(ioc_, (*s)->read(100, deadline_after(5s)));
  // Either an error or an empty read counts as the stream ending; the test requires only that no
  // data comes back.
  EXPECT_TRUE(!r || r->empty());
  // Outbound streams of the side that stopped accepting still work.
  auto back = run_coro(ioc_, in->open_stream(deadline_after(1s)));
  EXPECT_TRUE(back);
}

// complete() of a pending connection that the coroutine itself owns.
asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> complete_owned(pending_connection c) {
  // Taking pending_connection by value moves it into the coroutine frame, so each completion owns
  // its connection while many run at once.
  co_return co_await c.complete(deadline_after(10s));
}

// Handshakes that never finish hold at most quic_max_pending_handshakes
// places; past that the oldest gives way, so a peer that arrives behind a
// flood is among the first quic_max_pending_handshakes + 1 incoming
// connections the listener still reports.
TEST_F(QuicTransportTest, OldestUnfinishedHandshakesGiveWayToNewOnes) {
  // Opens 20 more stalled handshakes than the pending limit, so older ones have to be evicted
  // before the real client arrives.
  constexpr std::size_t extra = 20;
  testkit::stalled_handshakes flood(ioc_, server_addr_);
  ASSERT_TRUE(flood.open(quic_max_pending_handshakes + extra, 60s))
      << flood.sent() << " sent, " << flood.answered() << " answered";

  // Every reported connection is completed side by side; the one that
  // finishes tells its place in the order of reports.
  struct seen {
    std::size_t reported = 0;
    std::optional<std::size_t> completed_at;
    std::shared_ptr<quic_connection> connection;
  };
  auto state = std::make_shared<seen>();
  // State is passed as parameters instead of lambda captures: parameters are copied into the
  // coroutine frame, while captures would live in a temporary lambda that is gone before the
  // coroutine resumes.
  auto take_all = [](quic_transport* server, std::shared_ptr<seen> st) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto e = co_await server->next_listener_event();
      if (e.what == listener_event::kind::closed) co_return;
      if (e.what != listener_event::kind::incoming) continue;
      // Numbers every incoming report from 0 in the order the listener gives them, stalled
      // handshakes included.
      const std::size_t place = st->reported++;
      // Each completion runs as its own coroutine so that stalled ones cannot hold up later ones;
      // failed completions are ignored, so only a handshake that finishes records its place.
      asio::co_spawn(ex, complete_owned(std::move(*e.connection)),
                     [st, place](std::exception_ptr, transport_result<std::shared_ptr<quic_connection>> r) {
                       if (!r) return;
                       st->completed_at = place;
                       st->connection = *r;
                     });
    }
  };
  asio::co_spawn(ioc_, take_all(&*server_, state), [](std::exception_ptr) {});
  auto out = run_coro(ioc_, client_->dial(server_addr_, deadline_after(10s)));
  ASSERT_TRUE(out) << display_text(out.error());
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return state->completed_at.has_value(); }, 10s));
  // With a limit of N, a place of at most N means the real client was among the first N + 1
  // reports; for N = 16 its place is at most 16.
  EXPECT_LE(*state->completed_at, quic_max_pending_handshakes);
  // Checks that the completed connection is the real client's and not a stalled one.
  EXPECT_EQ(state->connection->remote_identity_key(), client_->identity_key());
  // Closing the listener produces the closed event that ends take_all.
  server_->close();
}

// The server runs on its own thread so that it can fall silent.
TEST(QuicIdle, KeepAlivesHoldAnIdleConnectionAndASilentPeerTimesOut) {
  // The client's context runs on the test thread through run_coro, and the server's runs on
  // server_thread, so stopping the server's context silences it while the client keeps running.
  asio::io_context client_ioc, server_ioc;
  testkit::drain_on_exit drain_client{client_ioc};
  auto made_server = quic_transport::create(server_ioc.get_executor(), quic_transport_seed_of(21));
  auto client = quic_transport::create(client_ioc.get_executor(), quic_transport_seed_of(22));
  ASSERT_TRUE(made_server && client);
  std::optional<quic_transport> server(std::move(*made_server));
  ASSERT_TRUE(server->listen(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const auto addr = *server->local_endpoint();

  std::shared_ptr<quic_connection> accepted;
  std::atomic<bool> server_done{false};
  // Without the work guard, server_ioc.run() would return once the accept coroutine ended, and the
  // server would stop answering keep-alives.
  auto work = asio::make_work_guard(server_ioc);
  asio::co_spawn(server_ioc, [](quic_transport* t, std::shared_ptr<quic_connection>* out) -> asio::awaitable<void> {
    for (;;) {
      auto e = co_await t->next_listener_event();
      if (e.what != listener_event::kind::incoming) continue;
      auto c = co_await e.connection->complete(deadline_after(std::chrono::seconds(5)));
      if (c) *out = *c;
      co_return;
    }
  }(&*server, &accepted), [&](std::exception_ptr) { server_done = true; });
  std::thread server_thread([&] { server_ioc.run(); });

  auto conn = run_coro(client_ioc, client->dial(addr, deadline_after(5s)));
  ASSERT_TRUE(conn) << display_text(conn.error());
  // accepted is written on the server thread before its completion handler sets the atomic flag;
  // wait_until polls that flag without running either context.
  ASSERT_TRUE(testkit::wait_until([&] { return server_done.load(); }, 5s));

  // Past the idle timeout with nothing but keep-alives on the wire.
  auto idle = run_coro(client_ioc, (*conn)->accept_stream(deadline_after(quic_idle_timeout + 2s)), 20s);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code, errc::timeout);
  // A new stream still opens and takes data after the idle period, further proof that the
  // connection survived.
  auto s = run_coro(client_ioc, (*conn)->open_stream(deadline_after(1s)));
  ASSERT_TRUE(s);
  ASSERT_TRUE(run_coro(client_ioc, (*s)->write(pattern(10, 3), deadline_after(1s))));
  auto echo = run_coro(client_ioc, (*s)->read(16, deadline_after(300ms)));
  EXPECT_FALSE(echo);  // nobody answers, but the connection is alive
  EXPECT_EQ(echo.error().code, errc::timeout);

  // The server falls silent: the client's connection ends by idle timeout.
  work.reset();
  server_ioc.stop();
  server_thread.join();
  auto dead = run_coro(client_ioc, (*conn)->accept_stream(deadline_after(30s)), 40s);
  ASSERT_FALSE(dead);
  // The error names the idle timeout instead of the 30 s deadline, so the connection ended on its
  // own.
  EXPECT_EQ(display_text(dead.error()), "transport i/o error: connection idle timeout");
  // Once the thread is joined, the server's context is restarted so that poll() can run, on this
  // thread, the handlers posted while the accepted connection and the server are destroyed.
  server_ioc.restart();
  accepted.reset();
  server.reset();
  server_ioc.poll();
}

}  // namespace
}  // namespace cvn::transport
