#pragma once
// Multiaddrs in their text form: "/" protocol ["/" value] repeated, such as
// /ip4/192.0.2.7/udp/4001/quic-v1/p2p/12D3KooW... No I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/transport/peer_id.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::transport {

// Bounds the parser; real addresses are well under 300 bytes.
inline constexpr std::size_t max_multiaddr_text_bytes = 1024;

enum class multiaddr_errc {
  empty = 1,          // no component at all
  too_long,           // over max_multiaddr_text_bytes
  no_leading_slash,   // the text does not start with "/"
  unknown_protocol,   // a protocol name we do not know
  missing_value,      // a protocol that takes a value has none
  invalid_value,      // a value that is not of its protocol's form
};

constexpr std::string_view display_text(multiaddr_errc e) noexcept {
  switch (e) {
    case multiaddr_errc::empty: return "empty multiaddr";
    case multiaddr_errc::too_long: return "multiaddr is too long";
    case multiaddr_errc::no_leading_slash: return "multiaddr must start with /";
    case multiaddr_errc::unknown_protocol: return "unknown protocol";
    case multiaddr_errc::missing_value: return "missing value for protocol";
    case multiaddr_errc::invalid_value: return "invalid value for protocol";
  }
  return "unknown multiaddr error";
}

struct multiaddr_error {
  multiaddr_errc code;
  std::string protocol;  // the protocol concerned, where there is one
  std::string text() const;  // "unknown protocol `ip5`" and the like
};

struct multiaddr_component {
  std::string protocol;  // "ip4", "udp", "quic-v1", "p2p", "p2p-circuit", ...
  std::string value;     // empty for protocols without a value
  std::optional<peer_id> peer;  // for p2p: the parsed peer id

  friend bool operator==(const multiaddr_component& a, const multiaddr_component& b) {
    return a.protocol == b.protocol && a.value == b.value;
  }
};

class multiaddr {
 public:
  static result<multiaddr, multiaddr_error> parse(std::string_view text);
  explicit multiaddr(std::vector<multiaddr_component> components) : components_(std::move(components)) {}

  const std::vector<multiaddr_component>& components() const noexcept { return components_; }
  std::string to_string() const;

  // The UDP endpoint of /ip4|ip6/<address>/udp/<port>/quic-v1, optionally
  // followed by /p2p/<peer id>: the addresses the QUIC transport dials.
  std::optional<asio::ip::udp::endpoint> quic_endpoint() const;

  friend bool operator==(const multiaddr&, const multiaddr&) = default;

 private:
  std::vector<multiaddr_component> components_;
};

// "/ip4/<address>/udp/<port>/quic-v1" (or ip6): how listeners advertise.
std::string quic_multiaddr_text(const asio::ip::udp::endpoint& ep);

}  // namespace cvn::transport
