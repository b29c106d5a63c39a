#include "cvn/transport/relay_circuit.hpp"

#include "cvn/transport/dial_candidate.hpp"
#include "cvn/transport/relay_message.hpp"
#include "relay_dial.hpp"

namespace cvn::transport {

asio::awaitable<transport_result<peer_session>> accept_relayed_circuit(std::unique_ptr<peer_stream> stream,
                                                                       steady_deadline deadline) {
  relay_stream relay(std::move(stream));
  if (auto n = co_await multistream_select_inbound(relay, deadline, std::string(relay_stop_protocol)); !n)
    co_return unexpected(n.error());
  auto body = co_await relay.read_message(deadline, max_relay_message_bytes);
  if (!body) co_return unexpected(body.error());
  auto message = decode_stop_message(*body);
  if (!message) co_return unexpected(message.error());
  const auto* connect = std::get_if<stop_connect>(&*message);
  if (!connect)
    co_return unexpected(protocol_error(relay_stop_context, "unexpected stop message " + debug_text(*message)));
  const auto src = std::span(reinterpret_cast<const std::uint8_t*>(connect->src.data()), connect->src.size());
  auto source = peer_id::from_bytes(src);
  if (!source)
    co_return unexpected(
        protocol_error(relay_stop_context, "circuit source peer id does not parse: " + source.error().text()));
  // The answer leaves the sending direction open: the stream goes on
  // carrying the circuit.
  auto answer = encode_length_prefixed(encode_stop_message(stop_status{relay_status::ok}));
  if (auto w = co_await relay.write(std::move(answer), deadline); !w) co_return unexpected(w.error());
  auto [s, rest] = std::move(relay).into_parts();
  co_return new_peer_session(std::move(s), std::move(*source), std::move(rest));
}

asio::awaitable<void> relay_stop_handler(std::unique_ptr<peer_stream> stream, relayed_session_sender queue) {
  auto session = co_await accept_relayed_circuit(std::move(stream), deadline_after(relay_stop_budget));
  // A failed exchange or a queue nobody reads any more releases the stream;
  // nothing is reported.
  if (session) co_await queue.send(std::move(*session));
}

inbound_circuit_handler relay_stop_handlers(asio::any_io_executor ex, relayed_session_sender queue,
                                            std::function<void(std::exception_ptr)> fault) {
  return [ex = std::move(ex), queue = std::move(queue), fault = std::move(fault)](std::unique_ptr<peer_stream> stream) {
    // The handler's own failures are values it drops; only a fault escapes,
    // and it ends that one circuit, never the others.
    asio::co_spawn(ex, relay_stop_handler(std::move(stream), queue), [fault](std::exception_ptr e) {
      if (e && fault) fault(e);
    });
  };
}

asio::awaitable<transport_result<relayed_circuit>> open_relay_circuit(std::shared_ptr<relay_connection> connection,
                                                                      peer_id destination, relay_ticket_source tickets,
                                                                      steady_deadline deadline) {
  // Admission failures end the dial before any HOP stream is opened; a relay
  // that does not know admission, or no ticket, lets it go on.
  if (auto admitted = co_await relay_admission(connection, std::move(tickets), deadline); !admitted)
    co_return unexpected(admitted.error());

  auto stream = co_await open_relay_stream(std::move(connection), deadline);
  if (!stream) co_return unexpected(stream.error());
  auto negotiated = co_await multistream_select_outbound(*stream, deadline, std::string(relay_hop_protocol),
                                                         multistream_mode::strict);
  if (!negotiated) co_return unexpected(negotiated.error());

  // Built outside the co_await: GCC 12 destroys a message temporary made
  // inside a co_await expression twice.
  const auto& id = destination.bytes();
  const hop_message connect = hop_connect{
      relay_bytes(reinterpret_cast<const std::byte*>(id.data()), reinterpret_cast<const std::byte*>(id.data()) + id.size())};
  auto request = encode_length_prefixed(encode_hop_message(connect));
  if (auto w = co_await stream->write(std::move(request), deadline); !w) co_return unexpected(w.error());

  auto body = co_await stream->read_message(deadline, max_relay_message_bytes);
  if (!body) co_return unexpected(body.error());
  auto message = decode_hop_message(*body);
  if (!message) co_return unexpected(message.error());
  const auto* status = std::get_if<hop_status>(&*message);
  if (!status)
    co_return unexpected(protocol_error(relay_hop_context, "unexpected hop message " + debug_text(*message)));
  if (status->code != relay_status::ok)
    co_return unexpected(
        protocol_error(relay_hop_context, "relay refused the circuit: " + relay_status_name(status->code)));
  // Any reservation or limit in the answer is ignored.
  auto [s, rest] = std::move(*stream).into_parts();
  co_return relayed_circuit{std::move(s), std::move(rest)};
}

asio::awaitable<transport_result<std::shared_ptr<relay_connection>>> dial_relay(libp2p_backend backend,
                                                                               multiaddr relay_addr,
                                                                               steady_deadline deadline) {
  auto relay_peer = relay_peer_id_from_addr(relay_addr);
  if (!relay_peer) co_return unexpected(relay_peer.error());

  auto ex = co_await asio::this_coro::executor;
  auto transport = new_quic_transport(backend, ex);
  if (!transport) co_return unexpected(protocol_error(relay_dial_context, transport.error().text));

  // Only ip4/ip6 + udp + quic-v1 with a real host and port can be dialled;
  // anything else is refused before a packet is sent.
  const auto remote = relay_addr.quic_endpoint();
  if (!remote || remote->port() == 0 || remote->address().is_unspecified())
    co_return unexpected(protocol_error(relay_dial_context, "Multiaddr is not supported: " + relay_addr.to_string()));

  auto conn = co_await transport->dial(*remote, deadline);
  if (!conn) {
    if (conn.error().code == errc::timeout) co_return unexpected(conn.error());
    co_return unexpected(protocol_error(relay_dial_context, conn.error().text));
  }
  if (peer_id::from_ed25519_key((*conn)->remote_identity_key()) != *relay_peer)
    co_return unexpected(handshake_error(std::string(relay_peer_mismatch_text)));
  co_return relay_connection_over(std::move(*conn));
}

asio::awaitable<transport_result<relayed_circuit>> circuit_relay_dial(libp2p_backend backend, multiaddr relay_addr,
                                                                      peer_id destination, relay_ticket_source tickets,
                                                                      steady_deadline deadline) {
  auto relay = co_await dial_relay(std::move(backend), std::move(relay_addr), deadline);
  if (!relay) co_return unexpected(relay.error());
  auto circuit = co_await open_relay_circuit(*relay, std::move(destination), std::move(tickets), deadline);
  // The connection now carries the circuit only: whatever stream the relay
  // opens on it (its connection checks) is refused, not left unanswered.
  if (circuit) (*relay)->stop_accepting();
  co_return circuit;
}

}  // namespace cvn::transport
