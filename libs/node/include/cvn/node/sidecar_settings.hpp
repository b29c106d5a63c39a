#pragma once
// The checks that decide whether the node may use an externally run engine
// server named by CVN_LLAMACPP_URL and CVN_LLAMACPP_TOKEN.

#include <optional>
#include <string>
#include <string_view>

#include "cvn/node/node_error.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

inline constexpr std::string_view sidecar_url_env = "CVN_LLAMACPP_URL";
inline constexpr std::string_view sidecar_token_env = "CVN_LLAMACPP_TOKEN";

// The two variables as the process sees them; a value that is not valid
// UTF-8 counts as absent.
struct sidecar_env {
  std::optional<std::string> url;
  std::optional<std::string> token;
};

sidecar_env read_sidecar_env();

// The engine server address and bearer token, once checked.
struct sidecar_endpoint {
  std::string url;
  std::string token;
};

// True when `url` is plain HTTP to this machine: the scheme exactly "http",
// no user info, the host exactly "127.0.0.1" or "localhost", an optional
// decimal port up to 65535, then nothing or a path, query or fragment. The
// URL is parsed rather than prefix-matched, so "http://127.0.0.1:1@host/"
// (user info that hides another host) is refused.
bool is_loopback_sidecar_url(std::string_view url);

// The engine runtime choice's checks, in order: the mock runtime flag
// (mock_runtime_unavailable); exactly one variable set
// (sidecar_misconfigured); a URL that is not loopback
// (sidecar_url_not_loopback). Neither variable set gives no endpoint.
result<std::optional<sidecar_endpoint>, node_error> check_sidecar_settings(bool mock_runtime_requested,
                                                                           const sidecar_env& env);

}  // namespace cvn::node
