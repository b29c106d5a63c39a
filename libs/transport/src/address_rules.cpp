/*
 * Classifies multiaddr text: relay circuit, unspecified host, direct QUIC (ends in the QUIC v1
 * suffix), or dialable (direct QUIC or circuit, never unspecified), and picks the first or every
 * qualifying address from a list.
 */
#include "cvn/transport/address_rules.hpp"

#include "cvn/types/asio.hpp"

namespace cvn::transport {

bool is_relay_circuit_addr(std::string_view text) { return text.find(circuit_marker) != std::string_view::npos; }

bool names_unspecified_address(std::string_view text) {
  // Walk "/name/value" pairs by component, so that 10.0.0.0 or an address
  // merely containing "0.0.0.0" is not mistaken for the unspecified one.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = std::min(text.find('/', pos), text.size());
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "ip4" && parts[i + 1] == "0.0.0.0") return true;
    if (parts[i] == "ip6") {
      boost::system::error_code ec;
      // Text that does not parse as IPv6 sets ec and is skipped; any spelling of "::" counts as
      // unspecified.
      const auto a = asio::ip::make_address_v6(std::string(parts[i + 1]), ec);
      if (!ec && a.is_unspecified()) return true;
    }
  }
  return false;
}

namespace {
bool ends_with_quic_v1(std::string_view text) { return text.ends_with(quic_v1_suffix); }
}  // namespace

bool is_direct_quic_address(std::string_view text) {
  return ends_with_quic_v1(text) && !names_unspecified_address(text);
}

bool is_dialable_address(std::string_view text) {
  // A circuit address qualifies even without the QUIC suffix.
  return !names_unspecified_address(text) && (ends_with_quic_v1(text) || is_relay_circuit_addr(text));
}

std::optional<std::string> first_quic_address(std::span<const std::string> addresses) {
  for (const auto& a : addresses)
    if (is_direct_quic_address(a)) return a;
  return std::nullopt;
}

std::optional<std::string> first_dialable_address(std::optional<std::string> fallback,
                                                  std::span<const std::string> addresses) {
  // A present fallback is returned unchecked, before any address is examined.
  if (fallback) return fallback;
  for (const auto& a : addresses)
    if (is_dialable_address(a)) return a;
  return std::nullopt;
}

std::vector<std::string> dialable_addresses(std::span<const std::string> addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses)
    if (is_dialable_address(a)) out.push_back(a);
  return out;
}

}  // namespace cvn::transport
