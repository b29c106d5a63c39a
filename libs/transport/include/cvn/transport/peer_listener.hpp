#pragma once
// The node's direct QUIC listening endpoint, as hosting opens it: a QUIC
// transport of the backend's identity bound to one socket address, its
// listener task, and the first listen address the task reported. Whoever
// holds the peer_listener hands `events` to the serving side's accept loop
// and decides, through `task`, when the listener ends: releasing the handle
// leaves the task (and its UDP socket) running; task.stop() ends both.

#include <chrono>
#include <string>

#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/listener_task.hpp"

namespace cvn::transport {

// The limit of each wait for the listener's next event before its first
// listen address.
inline constexpr std::chrono::seconds listen_address_wait{10};

struct peer_listener {
  listener_task_handle task;
  listener_receiver events;   // the rest of the listener's items, for the accept loop
  std::string first_address;  // the first listen address as the transport reported it
};

// Binds `bind_address` ("ip:port", or "[ipv6]:port"; any interface may be
// named) with a fresh QUIC transport of the backend's key pair, starts the
// listener task on the caller's executor and waits for the first listen
// address (each wait at most `address_wait`; other items before it are
// dropped). Failures: "invalid bind address: …", "multiaddr: …",
// "libp2p listen: …" (all errc::io), the session closed (the task ended
// first) or a timeout; after the task started, a failure stops it. The
// backend is not changed.
asio::awaitable<transport_result<peer_listener>> listen(
    libp2p_backend backend, std::string bind_address,
    std::chrono::steady_clock::duration address_wait = listen_address_wait);

// The first listen address among the listener's items: other items are
// dropped, and each starts a new wait of at most `wait`. A closed queue
// (the task ended) is errc::session_closed; a wait that passes is a timeout.
asio::awaitable<transport_result<std::string>> first_listen_address(
    listener_receiver& events, std::chrono::steady_clock::duration wait);

}  // namespace cvn::transport
