// Peer addresses from arbitrary text, as the hub's roster hands them over:
// multiaddrs, peer ids, dial candidates and the address rules. A multiaddr
// that parses writes back to text that parses to the same components; a
// peer id reads back from its own text and bytes; a circuit candidate's
// relay part names a relay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cvn/transport/address_rules.hpp"
#include "cvn/transport/dial_candidate.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/transport/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::transport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)is_relay_circuit_addr(text);
  (void)is_direct_quic_address(text);
  (void)is_dialable_address(text);

  if (auto addr = multiaddr::parse(text)) {
    const auto written = addr->to_string();
    auto again = multiaddr::parse(written);
    if (!again || !(*again == *addr) || again->to_string() != written) std::abort();
    (void)addr->quic_endpoint();
    (void)relay_peer_id_from_addr(*addr);
  }

  if (auto candidate = parse_dial_candidate(text)) {
    if (const auto* circuit = std::get_if<circuit_candidate>(&*candidate)) {
      if (!relay_peer_id_from_addr(circuit->relay_addr)) std::abort();
    }
  }

  if (auto id = peer_id::from_text(text)) {
    auto from_text = peer_id::from_text(id->to_text());
    auto from_bytes = peer_id::from_bytes(id->bytes());
    if (!from_text || !(*from_text == *id) || !from_bytes || !(*from_bytes == *id)) std::abort();
  }
  (void)peer_id::from_bytes(std::span(data, size));
  return 0;
}
