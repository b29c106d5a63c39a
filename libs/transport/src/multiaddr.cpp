/*
 * Parses and prints textual multiaddrs against a fixed protocol table, checking each value by its
 * kind. It also converts between a QUIC multiaddr and a UDP endpoint. Parsing walks the text one
 * slash-separated segment at a time: a protocol name, then a value when the table says the
 * protocol takes one. The ipfs alias is stored as p2p.
 */
#include "cvn/transport/multiaddr.hpp"

#include <array>
#include <cctype>
#include <charconv>

namespace cvn::transport {
namespace {

// What follows a protocol name and how it is checked; none means no value segment is read.
enum class value_kind { none, ip4, ip6, port, peer, name };

struct protocol_info {
  std::string_view name;
  value_kind kind;
};

// Any name not in this table is an unknown-protocol error; lookup is a linear scan by exact name.
constexpr std::array protocols{
    protocol_info{"ip4", value_kind::ip4},       protocol_info{"ip6", value_kind::ip6},
    protocol_info{"tcp", value_kind::port},      protocol_info{"udp", value_kind::port},
    protocol_info{"dns", value_kind::name},      protocol_info{"dns4", value_kind::name},
    protocol_info{"dns6", value_kind::name},     protocol_info{"dnsaddr", value_kind::name},
    protocol_info{"quic", value_kind::none},     protocol_info{"quic-v1", value_kind::none},
    protocol_info{"p2p", value_kind::peer},      protocol_info{"ipfs", value_kind::peer},
    protocol_info{"p2p-circuit", value_kind::none}, protocol_info{"ws", value_kind::none},
    protocol_info{"wss", value_kind::none},      protocol_info{"tls", value_kind::none},
    protocol_info{"webtransport", value_kind::none}, protocol_info{"webrtc-direct", value_kind::none},
    protocol_info{"webrtc", value_kind::none},   protocol_info{"http", value_kind::none},
    protocol_info{"https", value_kind::none},
};

const protocol_info* find_protocol(std::string_view name) {
  for (const auto& p : protocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Digits only, at most five, and no more than 65535. "65536" fails the range test, and "80a" fails
// because from_chars stops before the letter.
bool valid_port(std::string_view v) {
  if (v.empty() || v.size() > 5) return false;
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  return ec == std::errc() && ptr == v.data() + v.size() && port <= 65535;
}

// Between 1 and 253 characters of letters, digits, '-', '.' and '_'; the label structure is not
// checked.
bool valid_name(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace

// The code's display text, followed by the protocol in backticks when there is one.
std::string multiaddr_error::text() const {
  std::string out(display_text(code));
  if (!protocol.empty()) out += " `" + protocol + "`";
  return out;
}

result<multiaddr, multiaddr_error> multiaddr::parse(std::string_view text) {
  // The length limit is checked before anything else, so oversized text is never scanned.
  if (text.size() > max_multiaddr_text_bytes) return unexpected(multiaddr_error{multiaddr_errc::too_long, {}});
  if (text.empty() || text == "/") return unexpected(multiaddr_error{multiaddr_errc::empty, {}});
  if (text.front() != '/') return unexpected(multiaddr_error{multiaddr_errc::no_leading_slash, {}});
  std::vector<multiaddr_component> out;
  std::size_t pos = 1;
  // Returns the segment from pos up to the next slash or the end, then moves pos past that slash;
  // it returns nullopt once pos is past the end. For "/udp/9" it yields "udp" and then "9",
  // leaving pos at 7, which is beyond the length of 6, so the loop ends.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    const auto end = std::min(text.find('/', pos), text.size());
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    // The loop condition keeps pos at or below the size, so next_part always returns a value here.
    auto name = *next_part();
    if (name.empty()) {
      // A single trailing slash is tolerated, as other implementations do.
      if (pos > text.size() && !out.empty()) break;
      return unexpected(multiaddr_error{multiaddr_errc::unknown_protocol, std::string(name)});
    }
    const auto* info = find_protocol(name);
    if (!info) return unexpected(multiaddr_error{multiaddr_errc::unknown_protocol, std::string(name)});
    // Storing ipfs as p2p lets later code match "p2p" alone for both spellings.
    multiaddr_component c{info->name == "ipfs" ? "p2p" : std::string(info->name), {}, std::nullopt};
    if (info->kind != value_kind::none) {
      auto value = next_part();
      // Both "/udp", where the text ends after the name, and "/udp/", where the value is empty,
      // give missing_value.
      if (!value || value->empty()) return unexpected(multiaddr_error{multiaddr_errc::missing_value, c.protocol});
      c.value = std::string(*value);
      bool ok = true;
      boost::system::error_code ec;
      switch (info->kind) {
        case value_kind::ip4:
          asio::ip::make_address_v4(c.value, ec);
          ok = !ec;
          break;
        case value_kind::ip6:
          asio::ip::make_address_v6(c.value, ec);
          ok = !ec;
          break;
        case value_kind::port: ok = valid_port(c.value); break;
        case value_kind::name: ok = valid_name(c.value); break;
        case value_kind::peer: {
          // The peer id is parsed once here and kept in `peer`, so later users read it without
          // parsing again.
          auto id = peer_id::from_text(c.value);
          ok = id.has_value();
          if (ok) c.peer = std::move(*id);
          break;
        }
        case value_kind::none: break;
      }
      if (!ok) return unexpected(multiaddr_error{multiaddr_errc::invalid_value, c.protocol});
    }
    out.push_back(std::move(c));
  }
  return multiaddr(std::move(out));
}

// Rebuilds the text from the components, so ipfs prints as p2p and a tolerated trailing slash is
// dropped.
std::string multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += "/" + c.protocol;
    if (!c.value.empty()) out += "/" + c.value;
  }
  return out;
}

std::optional<asio::ip::udp::endpoint> multiaddr::quic_endpoint() const {
  const auto& c = components_;
  // Accepts ip4 or ip6, then udp, then quic-v1, with an optional trailing /p2p. The size test
  // comes first, so the indexing is within range.
  const bool shape = (c.size() == 3 || (c.size() == 4 && c[3].protocol == "p2p")) &&
                     (c[0].protocol == "ip4" || c[0].protocol == "ip6") && c[1].protocol == "udp" &&
                     c[2].protocol == "quic-v1";
  if (!shape) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(c[0].value, ec);
  if (ec) return std::nullopt;
  // For components produced by parse, valid_port has already limited the port to digits no greater
  // than 65535.
  return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(std::stoul(c[1].value)));
}

// The reverse of quic_endpoint, without a /p2p suffix; an ip6 address is written without brackets.
std::string quic_multiaddr_text(const asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  return std::string("/") + (a.is_v4() ? "ip4" : "ip6") + "/" + a.to_string() + "/udp/" + std::to_string(ep.port()) +
         "/quic-v1";
}

}  // namespace cvn::transport
