#pragma once
// Holding a reservation on a circuit relay, in one call: how a hosting node
// that peers cannot dial directly stays reachable through a relay.
//
// reserve_via_relay does the whole set-up in its fixed order: parse the
// relay's address (which names the relay's peer id with /p2p/), dial the
// relay over QUIC and check that it proves that id, present the relay
// admission ticket (when the backend's ticket source has one and the relay
// knows the protocol), make the reservation (HOP RESERVE), and start the
// keeper, which renews the reservation, presents the ticket again in time,
// and turns every circuit the relay opens into a peer session in the
// relayed-session queue. What comes back is the relay_client: the address
// to advertise, the queue to serve, and the reservation's state.
//
// The owner (hosting) keeps the client while it wants the reservation and
// releases it to give the reservation up. A lost reservation (the relay
// closed the connection, a renewal or re-admission failed) is never
// re-made here: the client's state reads 0 from then on, the loss handler
// hears why, and the owner reserves again with a new call.

#include <cstdint>
#include <optional>
#include <string>

#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/peer_id.hpp"
#include "cvn/transport/relay_circuit.hpp"
#include "cvn/transport/relay_reservation.hpp"

namespace cvn::transport {

inline constexpr std::string_view relay_address_context = "invalid relay multiaddr";
// Reaching the relay and admission share one budget; the reservation gets
// a fresh one once the relay has proved its id.
inline constexpr std::chrono::seconds relay_dial_budget{10};
inline constexpr std::chrono::seconds relay_reserve_budget{15};

// What a successful reservation leaves to its owner: the relay's address in
// canonical text (its /p2p/ component included), the record shared with the
// keeper, the receiving end of the relayed-session queue, the keeper itself
// and this node's own peer id. Releasing it releases the queue (later sends
// fail) and cancels the keeper; sessions already handed out live on. Its
// reads are safe from any thread; `sessions` is read by one task.
struct relay_client {
  std::string relay_addr;
  std::shared_ptr<reservation_state> shared_state;
  relayed_session_receiver sessions;
  reservation_keeper keeper;
  peer_id local_peer;

  // The reservation's state byte: 1 while held, 0 once given up.
  std::uint8_t held() const { return shared_state->read_held(); }
  // Why the keeper gave the reservation up; nothing while it is held.
  std::optional<transport_error> lost_reason() const { return shared_state->read_loss(); }
  // The address peers reach this node at through the relay, to advertise:
  // relay_addr + "/p2p-circuit/p2p/" + local_peer.
  std::string relayed_listen_addr() const;
};

// The whole reservation set-up on a connection of its own to the relay at
// `relay_address`. Reaching the relay and admission must end within
// relay_dial_budget, the reservation within relay_reserve_budget after
// that. The keeper runs on the caller's executor and tells `on_lost` (may
// be empty) once, with the reason, when it gives the reservation up.
// Failures close the relay connection and leave nothing running; their
// texts are the transport's ("invalid relay multiaddr: …", "circuit relay
// address: …", "circuit relay dial: …", a relay peer id mismatch, the
// admission's and the reservation's refusals, a timeout).
asio::awaitable<transport_result<relay_client>> reserve_via_relay(libp2p_backend backend, std::string relay_address,
                                                                  reservation_loss_handler on_lost = {});

}  // namespace cvn::transport
