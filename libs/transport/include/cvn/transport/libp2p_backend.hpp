#pragma once
// The transport handle made from the node identity: the Ed25519 key pair with
// which every listener and dial authenticates, and the replaceable source of
// relay admission tickets. Copies share one ticket source; the key pair never
// changes, so any number of tasks may use a handle at once.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cvn/identity/ed25519.hpp"
#include "cvn/transport/quic_transport.hpp"

namespace cvn::transport {

// Returns the current relay admission ticket's text form as bytes, or
// nothing. Shared: a copy is another reference to the same callable. May be
// called from any thread, from several at once.
using relay_ticket_source = std::shared_ptr<const std::function<std::optional<std::string>()>>;

class libp2p_backend {
 public:
  // Derives the key pair from the identity's 32-byte seed (RFC 8032) and
  // installs the default ticket source, which always returns nothing.
  explicit libp2p_backend(const identity::ed25519_seed& seed);

  const identity::key_pair& identity_keypair() const noexcept { return state_->keys; }

  // A copy of the installed source, taken under the "relay ticket source
  // lock"; it keeps calling the callable that was installed when taken.
  relay_ticket_source ticket_source() const;
  // Installs `source` in place of the current one, under the same lock.
  void set_ticket_source(relay_ticket_source source);

 private:
  struct state {
    explicit state(const identity::ed25519_seed& seed) : keys(identity::key_pair::from_seed(seed)) {}
    identity::key_pair keys;
    std::mutex ticket_lock;  // guards ticket; held only to copy or replace it
    relay_ticket_source ticket;
  };
  std::shared_ptr<state> state_;
};

inline libp2p_backend libp2p_backend_new(const identity::ed25519_seed& seed) { return libp2p_backend(seed); }
inline relay_ticket_source relay_ticket_source_of(const libp2p_backend& b) { return b.ticket_source(); }
inline void set_relay_ticket_source(libp2p_backend& b, relay_ticket_source s) { b.set_ticket_source(std::move(s)); }

// A fresh QUIC transport with the backend's identity and the endpoint
// settings, with no listener and no dial yet.
transport_result<quic_transport> new_quic_transport(const libp2p_backend& backend, asio::any_io_executor ex);

}  // namespace cvn::transport
