#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/identity/ed25519.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::testkit {

// One request as the fake hub saw it, with the verdict on its signature.
struct hub_request {
  recorded_request raw;
  std::string path;   // target before any "?", without the hub's path prefix
  std::string query;  // after the "?", or ""
  bool has_authorization = false;
  bool has_session_header = false;
  std::string session;      // X-CVN-Session's value
  std::string verify_error; // "" when signed and every check passed
  nlohmann::json token;     // the decoded authorization token object
};

// Checks one signed hub request against the node's key: the "CVN1 " token
// decodes to the canonical JSON of its seven members; method, path (query
// cut), body digest (empty body for GET) and installation id match; the
// Ed25519 signature covers the envelope; the nonce is 32 hex digits; the
// session header is present (possibly empty). Returns "" or what failed.
// `path_prefix` is the path of the hub's base address, which is not signed.
std::string verify_signed_request(const recorded_request& r, const identity::verifying_key& node_key,
                                  std::string_view path_prefix = {});

// The hub, on 127.0.0.1, for tests: routes by method and path (query cut),
// verifies every request that carries an Authorization header, records all
// of them. Unrouted requests get 404 with the hub's error object. Holds a
// hub signing key of its own (fixed seed) for signed documents.
class fake_hub {
 public:
  using route_fn = std::function<scripted_reply(const hub_request&)>;

  // `path_prefix`: the hub answers under this path (a hub behind a prefix);
  // routes and the recorded `path` are given without it.
  explicit fake_hub(identity::verifying_key node_key, std::string path_prefix = {});
  ~fake_hub();

  void on(const std::string& method, const std::string& path, route_fn fn);
  std::string base_url() const;
  std::vector<hub_request> requests() const;

  const identity::key_pair& hub_key() const noexcept { return hub_key_; }

  // A reply with a JSON body.
  static scripted_reply json_reply(int status, const nlohmann::json& body);
  // An error reply in the hub's form {"error":{code,message,retryable}}.
  static scripted_reply error_reply(int status, const std::string& code, const std::string& message,
                                    bool retryable);

 private:
  scripted_reply handle(const recorded_request& r);

  identity::verifying_key node_key_;
  std::string prefix_;
  identity::key_pair hub_key_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, route_fn> routes_;
  std::vector<hub_request> log_;
  std::set<std::string> nonces_;
  std::unique_ptr<scripted_http_server> server_;
};

}  // namespace cvn::testkit
