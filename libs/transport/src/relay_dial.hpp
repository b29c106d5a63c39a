#pragma once
// Reaching a relay: shared by the circuit dial and the reservation.

#include <memory>

#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/transport/relay_admission.hpp"

namespace cvn::transport {

// A QUIC connection of its own to the relay at `relay_addr`, made from a
// fresh transport of `backend`, within `deadline`. Fails before any packet
// for an address without /p2p/ or one QUIC cannot dial ("circuit relay
// dial"), and with errc::handshake for a relay that proves another peer id
// than the address names, before any stream is opened.
asio::awaitable<transport_result<std::shared_ptr<relay_connection>>> dial_relay(libp2p_backend backend,
                                                                               multiaddr relay_addr,
                                                                               steady_deadline deadline);

}  // namespace cvn::transport
