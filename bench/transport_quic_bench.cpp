// Peer transport on loopback: the throughput of 256 KiB frames on one
// session, and the time from a fresh dial to the answer of a first frame
// (handshake, stream open, one round trip). Both ends run on one
// io_context thread, as a node's peer traffic would on one core.
#include <benchmark/benchmark.h>

#include "cvn/testkit/run_until.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/multiaddr.hpp"

namespace {

using namespace cvn;
using namespace cvn::transport;
using namespace std::chrono_literals;

identity::ed25519_seed seed_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return s;
}

constexpr std::size_t frame_bytes = 256 * 1024;

// A listener that serves every incoming connection: each frame read is
// answered with a small frame.
struct echo_server {
  explicit echo_server(asio::io_context& ioc) : backend(seed_of(1)) {
    transport.emplace(std::move(*new_quic_transport(backend, ioc.get_executor())));
    (void)transport->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    address = quic_multiaddr_text(*transport->local_endpoint());
    asio::co_spawn(ioc, accept_loop(&*transport), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> serve(std::shared_ptr<quic_connection> c) {
    peer_session s(c, peer_id::from_ed25519_key(c->remote_identity_key()));
    for (;;) {
      auto f = co_await s.read_frame(10s);
      if (!f) co_return;
      if (!co_await s.write_frame_bytes("{}", 10s)) co_return;
    }
  }

  static asio::awaitable<void> accept_loop(quic_transport* t) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto e = co_await t->next_listener_event();
      if (e.what == listener_event::kind::closed) co_return;
      if (e.what != listener_event::kind::incoming) continue;
      auto c = co_await e.connection->complete(deadline_after(5s));
      if (c) asio::co_spawn(ex, serve(*c), [](std::exception_ptr) {});
    }
  }

  libp2p_backend backend;
  std::optional<quic_transport> transport;
  std::string address;
};

template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(ioc, store(std::move(a), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  testkit::run_until(ioc, [&] { return out.has_value(); }, 60s);
  return std::move(*out);
}

asio::awaitable<bool> send_frames(peer_session* s, std::string doc, int n) {
  // Writes n frames, then waits for the n answers: the peer has read them all.
  for (int i = 0; i < n; ++i)
    if (!co_await s->write_frame_bytes(doc, 10s)) co_return false;
  for (int i = 0; i < n; ++i)
    if (!co_await s->read_frame(10s)) co_return false;
  co_return true;
}

void BM_FrameThroughput(benchmark::State& state) {
  asio::io_context ioc;
  echo_server server(ioc);
  auto session = run(ioc, dial_direct(seed_of(2), server.address, server.backend.identity_keypair().public_key(), 5s));
  if (!session) {
    state.SkipWithError(display_text(session.error()).c_str());
    return;
  }
  const std::string doc = "\"" + std::string(frame_bytes - 2, 'x') + "\"";
  const int frames = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!run(ioc, send_frames(&*session, doc, frames))) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * frames * static_cast<std::int64_t>(frame_bytes));
}
BENCHMARK(BM_FrameThroughput)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<bool> dial_and_round_trip(std::string address, identity::ed25519_public_key key) {
  auto s = co_await dial_direct(seed_of(3), address, key, 5s);
  if (!s) co_return false;
  if (!co_await s->write_frame_bytes("{}", 5s)) co_return false;
  co_return (co_await s->read_frame(5s)).has_value();
}

void BM_HandshakeAndRoundTrip(benchmark::State& state) {
  asio::io_context ioc;
  echo_server server(ioc);
  const auto key = server.backend.identity_keypair().public_key();
  for (auto _ : state) {
    if (!run(ioc, dial_and_round_trip(server.address, key))) {
      state.SkipWithError("dial failed");
      return;
    }
  }
}
BENCHMARK(BM_HandshakeAndRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
