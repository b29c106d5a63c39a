/*
 * Holds a node's backend state behind a shared_ptr, so copies of a libp2p_backend share it. That
 * state includes a relay ticket source that can be swapped at any time under ticket_lock.
 */
#include "cvn/transport/libp2p_backend.hpp"

namespace cvn::transport {
namespace {
const relay_ticket_source& default_ticket_source() {
  // A single static source that never yields a ticket, shared by every backend that has not set
  // its own.
  static const relay_ticket_source none =
      std::make_shared<const std::function<std::optional<std::string>()>>([] { return std::optional<std::string>{}; });
  return none;
}
}  // namespace

libp2p_backend::libp2p_backend(const identity::ed25519_seed& seed) : state_(std::make_shared<state>(seed)) {
  state_->ticket = default_ticket_source();
}

relay_ticket_source libp2p_backend::ticket_source() const {
  std::lock_guard lock(state_->ticket_lock);
  // Returns a copy of the shared_ptr, so the caller can keep using the source after the lock is
  // dropped, even if it is replaced meanwhile.
  return state_->ticket;
}

void libp2p_backend::set_ticket_source(relay_ticket_source source) {
  relay_ticket_source previous;
  {
    std::lock_guard lock(state_->ticket_lock);
    previous = std::exchange(state_->ticket, std::move(source));
  }
  // `previous` is released here, outside the lock: its callable may hold
  // anything.
}

transport_result<quic_transport> new_quic_transport(const libp2p_backend& backend, asio::any_io_executor ex) {
  // Each call builds a new transport from the backend's identity key pair.
  return quic_transport::create(std::move(ex), backend.identity_keypair());
}

}  // namespace cvn::transport
