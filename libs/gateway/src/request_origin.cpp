#include "cvn/gateway/request_origin.hpp"

#include <cctype>
#include <string>

namespace cvn::gateway {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host[:port]" ("[v6]:port" too); false when malformed.
bool split_authority(std::string_view authority, std::string& host, std::string& port) {
  if (authority.empty()) return false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = lower(authority.substr(0, close + 1));
    const auto rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  // An unbracketed host that still holds a colon, such as a bare IPv6 address, is refused by the
  // return below.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = lower(authority);
    return true;
  }
  host = lower(authority.substr(0, colon));
  port = std::string(authority.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

bool loopback_name(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

bool host_allowed(std::string_view value, std::uint16_t port) {
  std::string host, p;
  if (!split_authority(value, host, p)) return false;
  if (!loopback_name(host)) return false;
  // For port 8080, "localhost", "localhost:" and "localhost:8080" pass, but "localhost:08080" does
  // not, because the port is compared as text.
  return p.empty() || p == std::to_string(port);
}

bool origin_allowed(std::string_view value) {
  std::string_view rest;
  if (value.starts_with("http://")) rest = value.substr(7);
  else if (value.starts_with("https://")) rest = value.substr(8);
  else return false;  // "null" (sandboxed pages, file:) and other schemes
  if (rest.find('/') != std::string_view::npos) return false;
  std::string host, p;
  if (!split_authority(rest, host, p)) return false;
  return loopback_name(host);
}

}  // namespace cvn::gateway
