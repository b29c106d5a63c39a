#pragma once
// The client of the hub's HTTP API. Every call but the device code start and
// the catalog is signed with the node's Ed25519 key ("CVN1 " authorization)
// and carries the hub session token in X-CVN-Session.
//
// A client is shared (std::shared_ptr) by the tasks that use it; its methods
// block for one whole exchange (at most 15 s), so callers run them on the
// blocking pool (cvn::run_blocking). The session token is the only mutable
// state; it is a credential and never logged.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/dns/http_client.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/tracker_api/tracker_error.hpp"
#include "cvn/types/result.hpp"

namespace cvn::tracker_api {

constexpr std::string_view api_prefix = "/api/v1";
constexpr std::chrono::seconds hub_request_timeout{15};
constexpr std::chrono::seconds artifact_request_timeout{600};
constexpr unsigned artifact_max_redirects = 10;
// A model file is handed on in pieces of this size: each piece is one
// progress event for the page, so a file of 4 GB makes some 30 000 of them
// rather than a quarter million, and a slow link of 100 kB/s still moves
// the bar about once a second.
constexpr std::size_t artifact_body_piece_bytes = 128 * 1024;
constexpr std::string_view authorization_scheme = "CVN1 ";
constexpr std::string_view session_header = "X-CVN-Session";

using node_identity = std::shared_ptr<const identity::key_pair>;

class tracker_client {
 public:
  // `http` must already carry its resolver and time limit.
  tracker_client(std::string base_url, node_identity identity, dns::http_client http);

  const std::string& base_url() const noexcept { return base_url_; }
  // The node's public key, which names it to the hub (installation id) and
  // to peers (peer id).
  const identity::ed25519_public_key& public_key() const noexcept { return identity_->public_key(); }

  void set_session_token(std::string token);
  void clear_session_token();
  bool has_session_token() const;

  // The authorization token of one request: a fresh time and nonce each call.
  // For "GET" (any case) the body is not hashed.
  result<std::string, tracker_error> sign_hub_request(std::string_view method, std::string_view path,
                                                      const nlohmann::json& body) const;

  // A signed request with a JSON body. `path` begins with api_prefix.
  result<nlohmann::json, tracker_error> send_signed_json(std::string_view method, std::string_view path,
                                                         const nlohmann::json& body) const;

  // A GET. With a signing method the path before any "?" is signed and both
  // headers are sent; without one, neither header.
  result<nlohmann::json, tracker_error> get_signed_json(
      std::string_view path, std::optional<std::string_view> signing_method) const;

  // A POST with a JSON body and neither header (the device code start).
  result<nlohmann::json, tracker_error> post_unsigned_json(std::string_view path,
                                                           const nlohmann::json& body) const;

 private:
  result<nlohmann::json, tracker_error> send(dns::http_request req, std::string_view path) const;
  std::string session_token() const;

  std::string base_url_;
  node_identity identity_;
  dns::http_client http_;
  mutable std::shared_mutex session_mutex_;
  std::optional<std::string> session_;
};

// Builds a client for `base_url` (trailing "/" removed) with a fresh
// DNS-over-HTTPS resolver and the 15 s limit. Plain http is refused unless
// the host is a loopback address (dns::check_outbound_url): signed requests
// and the session token never travel in clear text over a network.
result<std::shared_ptr<tracker_client>, std::string> new_tracker_client(std::string_view base_url,
                                                                        node_identity identity);

// The shared constructor of the program's commands: the node identity from
// `identity_source` (its error text is returned unchanged), then a new
// client, then the session token from `session.token` in the data directory
// (trimmed; a missing, unreadable, non-UTF-8 or blank file means none).
using identity_source = std::function<result<node_identity, std::string>()>;
result<std::shared_ptr<tracker_client>, std::string> open_hub_client(
    std::string_view base_url, const std::filesystem::path& data_dir, const identity_source& identity);

// Turns one exchange into the hub's JSON answer or a tracker_error. `path` is
// named in the text of an unparseable body.
result<nlohmann::json, tracker_error> decode_hub_response(
    const result<dns::http_response, dns::http_error>& outcome, std::string_view path);

// The client of model file transfers: the data directory and an HTTP client
// with its own resolver and the 600 s limit for the whole transfer. It
// follows redirects (a model hub's file address commonly answers with one to
// its storage), each hop resolved by its own resolver.
struct artifact_client {
  std::filesystem::path data_dir;
  dns::http_client http;
};
artifact_client make_artifact_client(std::filesystem::path data_dir);

}  // namespace cvn::tracker_api
