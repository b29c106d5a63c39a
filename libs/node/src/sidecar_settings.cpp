#include "cvn/node/sidecar_settings.hpp"

#include <cstdint>
#include <cstdlib>

#include "cvn/types/text.hpp"

namespace cvn::node {
namespace {

constexpr std::uint32_t max_port = 65535;

std::optional<std::string> read_utf8_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence_length(s.substr(i));
    if (n == 0) return std::nullopt;
    i += n;
  }
  return std::string(s);
}

}  // namespace

sidecar_env read_sidecar_env() { return {read_utf8_env(sidecar_url_env), read_utf8_env(sidecar_token_env)}; }

bool is_loopback_sidecar_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  // Controls and spaces are not part of any URL; refusing them keeps the
  // HTTP client from reading something other than what was checked.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  const auto rest = url.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // user info
  const auto colon = authority.find(':');
  const auto host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  // After the host only the end, a path or a port may follow: a query or a
  // fragment right behind it is no base URL the engine client can extend.
  const auto after_host = rest.substr(host.size());
  if (!after_host.empty() && after_host.front() != '/' && after_host.front() != ':') return false;
  if (colon == std::string_view::npos) return true;
  const auto port = authority.substr(colon + 1);  // empty: the default port
  if (port.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= max_port;
}

result<std::optional<sidecar_endpoint>, node_error> check_sidecar_settings(bool mock_runtime_requested,
                                                                           const sidecar_env& env) {
  if (mock_runtime_requested) return unexpected(mock_runtime_unavailable());
  if (env.url.has_value() != env.token.has_value()) {
    return unexpected(sidecar_misconfigured("exactly one of the sidecar env vars is set"));
  }
  if (!env.url) return std::optional<sidecar_endpoint>{};
  if (!is_loopback_sidecar_url(*env.url)) return unexpected(sidecar_url_not_loopback(*env.url));
  return std::optional<sidecar_endpoint>(sidecar_endpoint{*env.url, *env.token});
}

}  // namespace cvn::node
