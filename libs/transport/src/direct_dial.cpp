#include "cvn/transport/direct_dial.hpp"

#include "cvn/identity/peer_id.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/transport/relay_wire.hpp"

namespace cvn::transport {

asio::awaitable<transport_result<peer_session>> connect_direct(libp2p_backend backend, std::string address,
                                                               peer_id expected_peer,
                                                               std::chrono::steady_clock::duration timeout) {
  auto addr = multiaddr::parse(address);
  if (!addr) co_return unexpected(protocol_error("invalid dial multiaddr", addr.error().text()));

  auto ex = co_await asio::this_coro::executor;
  auto transport = new_quic_transport(backend, ex);
  if (!transport) co_return unexpected(protocol_error("libp2p dial", transport.error().text));

  // The QUIC transport dials only ip4/ip6 + udp + quic-v1 (and a /p2p/
  // suffix); it refuses every other address before sending anything.
  auto remote = addr->quic_endpoint();
  if (!remote) co_return unexpected(protocol_error("libp2p dial", "Multiaddr is not supported: " + addr->to_string()));

  const auto connect_deadline = deadline_after(timeout);
  auto conn = co_await transport->dial(*remote, connect_deadline);
  if (!conn) {
    if (conn.error().code == errc::timeout) co_return unexpected(conn.error());
    co_return unexpected(protocol_error("libp2p dial", conn.error().text));
  }
  // Only the expected peer counts; a /p2p/ component in the address does not.
  if (peer_id::from_ed25519_key((*conn)->remote_identity_key()) != expected_peer)
    co_return unexpected(handshake_error(std::string(peer_id_mismatch_text)));
  auto stream = co_await (*conn)->open_stream(deadline_after(timeout));
  if (!stream) {
    if (stream.error().code == errc::timeout) co_return unexpected(stream.error());
    co_return unexpected(protocol_error("libp2p stream open", stream.error().text));
  }
  // The session is the one stream this side uses; any the peer opens (a
  // standard peer's connection checks) is refused rather than left
  // unanswered, which such a peer takes for a dead connection.
  (*conn)->stop_accepting(multistream_refusal((*conn)->get_executor()));
  co_return peer_session(std::move(*stream), std::move(expected_peer));
}

asio::awaitable<transport_result<peer_session>> dial_direct(identity::ed25519_seed identity, std::string address,
                                                            identity::ed25519_public_key expected_server_key,
                                                            std::chrono::steady_clock::duration timeout) {
  libp2p_backend backend(identity);
  auto expected = peer_id::from_text(identity::peer_id_for_key(expected_server_key));
  if (!expected)
    co_return unexpected(
        protocol_error("expected server key does not derive a valid peer id", expected.error().text()));
  co_return co_await connect_direct(std::move(backend), std::move(address), std::move(*expected), timeout);
}

}  // namespace cvn::transport
