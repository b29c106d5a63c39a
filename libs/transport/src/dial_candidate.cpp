/*
 * Sorts a candidate multiaddr into a direct address or a circuit-relay one, and finds a relay
 * address's peer id.
 */
#include "cvn/transport/dial_candidate.hpp"

namespace cvn::transport {

transport_result<dial_candidate> parse_dial_candidate(std::string_view text) {
  auto addr = multiaddr::parse(text);
  if (!addr) return unexpected(protocol_error("invalid candidate multiaddr", addr.error().text()));
  auto parts = addr->components();
  std::optional<peer_id> destination;
  const auto n = parts.size();
  // A trailing /p2p after /p2p-circuit names the destination and is removed. For example,
  // /…/p2p/R/p2p-circuit/p2p/D gives destination D, and the relay address ends in /p2p/R.
  if (n >= 2 && parts[n - 1].protocol == "p2p" && parts[n - 2].protocol == "p2p-circuit") {
    destination = parts[n - 1].peer;
    parts.pop_back();
  }
  if (!parts.empty() && parts.back().protocol == "p2p-circuit") {
    // The relay part must end with /p2p/<relay id>, so a bare /p2p-circuit, or one after another
    // protocol, fails.
    if (parts.size() < 2 || parts[parts.size() - 2].protocol != "p2p")
      return unexpected(protocol_error("invalid circuit multiaddr",
                                       "a /p2p-circuit address must follow a /p2p/<relay-peer-id>"));
    parts.pop_back();
    return dial_candidate(circuit_candidate{multiaddr(std::move(parts)), std::move(destination)});
  }
  // Anything not ending in /p2p-circuit counts as direct; connect_direct later rejects shapes that
  // quic_endpoint does not accept.
  return dial_candidate(direct_candidate{std::move(*addr)});
}

transport_result<peer_id> relay_peer_id_from_addr(const multiaddr& relay_addr) {
  // The first /p2p component wins; parse stores a peer for every /p2p component it accepts.
  for (const auto& c : relay_addr.components())
    if (c.protocol == "p2p" && c.peer) return *c.peer;
  return unexpected(
      protocol_error("circuit relay address", "relay multiaddr must carry a /p2p/<relay-peer-id> suffix"));
}

}  // namespace cvn::transport
