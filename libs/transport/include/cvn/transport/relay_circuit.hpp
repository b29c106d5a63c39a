#pragma once
// Circuits through a relay, both ways. Inbound: while the node holds a
// reservation, the relay opens a stream to it per circuit and announces the
// circuit with STOP CONNECT; the STOP handler answers and queues the stream
// as a peer session for the serving side. Outbound: the circuit dial
// connects to a relay over QUIC, checks the relay's peer id, presents the
// admission ticket and asks for a circuit with HOP CONNECT; after STATUS 100
// the very stream carries our frames.
//
// Neither end of a circuit proves the other's identity: the remote peer id
// of an inbound session is what the relay claims in STOP CONNECT.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cvn/types/bounded_queue.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/transport/peer_session.hpp"
#include "cvn/transport/relay_admission.hpp"
#include "cvn/transport/relay_reservation.hpp"

namespace cvn::transport {

inline constexpr std::string_view relay_stop_context = "circuit relay stop";
inline constexpr std::string_view relay_hop_context = "circuit relay hop";
inline constexpr std::string_view relay_dial_context = "circuit relay dial";
inline constexpr std::string_view relay_peer_mismatch_text = "relay peer id does not match the /p2p/ address suffix";

// The whole STOP exchange of one inbound circuit must end within this.
inline constexpr std::chrono::seconds relay_stop_budget{10};
inline constexpr std::size_t relayed_session_queue_capacity = 16;

// A circuit through a relay to a destination: the stream, and the bytes the
// relay exchange read past its last message (the first bytes of the peer
// conversation).
struct relayed_circuit {
  std::unique_ptr<peer_stream> stream;
  std::vector<std::byte> unconsumed;
};

// The relayed-session queue. Copies of a sender are further sending ends
// (the keeper's and one per STOP handler); the queue ends for the receiver
// once every copy is gone. The receiving end is read by the serving side's
// relay accept loop only; releasing it releases the sessions still queued
// and makes every later send fail.
using relayed_session_sender = bounded_queue_sender<peer_session>;
using relayed_session_receiver = bounded_queue_receiver<peer_session>;

inline std::pair<relayed_session_sender, relayed_session_receiver> make_relayed_session_queue(
    asio::any_io_executor ex, std::size_t capacity = relayed_session_queue_capacity) {
  return make_bounded_queue<peer_session>(std::move(ex), capacity);
}

// The STOP exchange on a stream the relay opened, bounded by `deadline`:
// negotiates the STOP protocol, reads CONNECT, answers STATUS 100 and makes
// the session (remote peer: the CONNECT's source; initial bytes: whatever
// arrived behind the CONNECT). The circuit's limit is not enforced.
asio::awaitable<transport_result<peer_session>> accept_relayed_circuit(std::unique_ptr<peer_stream> stream,
                                                                       steady_deadline deadline);

// One inbound circuit: accept_relayed_circuit within relay_stop_budget, then
// the session into the queue. Failures end it silently; the relay sees the
// stream closed.
asio::awaitable<void> relay_stop_handler(std::unique_ptr<peer_stream> stream, relayed_session_sender queue);

// The keeper's inbound handler: spawns one relay_stop_handler task on `ex`
// per stream, each with its own copy of `queue`. `fault` (may be empty)
// learns an exception that escaped a handler.
inbound_circuit_handler relay_stop_handlers(asio::any_io_executor ex, relayed_session_sender queue,
                                            std::function<void(std::exception_ptr)> fault = {});

// Admission (when a ticket is available), then HOP CONNECT to `destination`
// on a new stream of an established relay connection whose peer id the
// caller has checked. Everything waits at most until `deadline`.
asio::awaitable<transport_result<relayed_circuit>> open_relay_circuit(std::shared_ptr<relay_connection> connection,
                                                                      peer_id destination, relay_ticket_source tickets,
                                                                      steady_deadline deadline);

// The whole circuit dial on a QUIC connection of its own: connects to
// relay_addr, refuses a relay that proves another peer id than the address's
// /p2p/ component before any stream is opened, then open_relay_circuit. The
// relay connection lives as long as the returned stream.
asio::awaitable<transport_result<relayed_circuit>> circuit_relay_dial(libp2p_backend backend, multiaddr relay_addr,
                                                                      peer_id destination, relay_ticket_source tickets,
                                                                      steady_deadline deadline);

}  // namespace cvn::transport
