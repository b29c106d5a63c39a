#pragma once
// Reaching one peer at one direct QUIC address: connect, check that the peer
// proved the expected identity, open one bidirectional stream and hand it
// back as a session. No protocol negotiation: the first bytes are frames.
// Each attempt makes its own transport; nothing is pooled or reused.

#include <chrono>
#include <string>

#include "cvn/identity/ed25519.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/peer_id.hpp"
#include "cvn/transport/peer_session.hpp"

namespace cvn::transport {

inline constexpr std::string_view peer_id_mismatch_text =
    "quic peer id does not match the expected ADR-020 derivation";

// One direct attempt. `timeout` bounds the connection and then, afresh once
// the connection is up and verified, the opening of the stream. Runs in the
// caller's task; the session's stream keeps its connection alive.
//
// A peer that refuses a connection (a standard libp2p peer over its limit of
// new connections per host, say) decides only after its side of the
// handshake and then closes at once, a millisecond or two after the dial has
// its session. The dial does not wait for such a close: the session's first
// read or write fails with the peer's reason (its CONNECTION_CLOSE), which
// the caller reports as it reports any session that fails.
asio::awaitable<transport_result<peer_session>> connect_direct(libp2p_backend backend, std::string address,
                                                               peer_id expected_peer,
                                                               std::chrono::steady_clock::duration timeout);

// connect_direct with a handle made from `identity` and the expected peer
// derived from the peer's Ed25519 public key.
asio::awaitable<transport_result<peer_session>> dial_direct(identity::ed25519_seed identity, std::string address,
                                                            identity::ed25519_public_key expected_server_key,
                                                            std::chrono::steady_clock::duration timeout);

}  // namespace cvn::transport
