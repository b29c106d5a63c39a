#pragma once
// One parsed peer address: direct (any multiaddr that is not a circuit form)
// or a circuit through a relay. No I/O here.

#include <optional>
#include <string_view>
#include <variant>

#include "cvn/transport/multiaddr.hpp"
#include "cvn/transport/peer_id.hpp"
#include "cvn/transport/transport_error.hpp"

namespace cvn::transport {

struct direct_candidate {
  multiaddr address;
};

struct circuit_candidate {
  multiaddr relay_addr;                 // ends in /p2p/<relay peer id>
  std::optional<peer_id> destination;  // present when the text ends in /p2p-circuit/p2p/<id>
};

using dial_candidate = std::variant<direct_candidate, circuit_candidate>;

// "invalid candidate multiaddr" when the text does not parse; "invalid
// circuit multiaddr" when /p2p-circuit does not follow a /p2p/ component.
transport_result<dial_candidate> parse_dial_candidate(std::string_view text);

// The peer id of the first /p2p/ component of a relay's address.
transport_result<peer_id> relay_peer_id_from_addr(const multiaddr& relay_addr);

}  // namespace cvn::transport
