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

// How a fake hub is set up beyond the node key.
struct fake_hub_options {
  // The hub answers under this path (a hub behind a prefix); routes and the
  // recorded `path` are given without it.
  std::string path_prefix;
  // The key that signs the hub's documents; none: a fixed test key.
  std::optional<identity::key_pair> hub_key;
  // The port on 127.0.0.1; 0: a free one.
  std::uint16_t port = 0;
};

// The hub, on 127.0.0.1, for tests and the local stand-in hub: routes by
// method and path (query cut), verifies every request that carries an
// Authorization header against the node key (the one it was built with, else
// the key trusted for the token's installation id), records all of them.
// Unrouted requests get 404 with the hub's error object.
class fake_hub {
 public:
  using route_fn = std::function<scripted_reply(const hub_request&)>;

  explicit fake_hub(identity::verifying_key node_key, std::string path_prefix = {});
  // Without a node key, a signed request is recorded with the verify_error
  // "no node key".
  fake_hub(std::optional<identity::verifying_key> node_key, fake_hub_options options);
  ~fake_hub();

  void on(const std::string& method, const std::string& path, route_fn fn);
  // A hub built without a node key verifies later requests of this key's
  // installation with it (as a hub learns a device's key at enrollment).
  // Routes may call it.
  void trust_node_key(const identity::verifying_key& key);
  std::string base_url() const;
  std::vector<hub_request> requests() const;

  const identity::key_pair& hub_key() const noexcept { return hub_key_; }
  // The hub key as the program pins it: 64 hex digits and a line end.
  std::string hub_key_hex() const;

  // A catalog answer signed with the hub key: catalogVersion, generatedAt
  // and profiles, plus `signature` over their canonical JSON.
  nlohmann::json signed_catalog(std::uint64_t version, const std::string& generated_at,
                                const nlohmann::json& profiles) const;

  // A reply with a JSON body.
  static scripted_reply json_reply(int status, const nlohmann::json& body);
  // An error reply in the hub's form {"error":{code,message,retryable}}.
  static scripted_reply error_reply(int status, const std::string& code, const std::string& message,
                                    bool retryable);

 private:
  scripted_reply handle(const recorded_request& r);
  // The trusted key of the installation that signed `r`; called with mutex_ held.
  const identity::verifying_key* trusted_key_for(const recorded_request& r) const;

  std::optional<identity::verifying_key> node_key_;
  std::map<std::string, identity::verifying_key> trusted_keys_;  // by installation id; guarded by mutex_
  std::string prefix_;
  identity::key_pair hub_key_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, route_fn> routes_;
  std::vector<hub_request> log_;
  std::set<std::string> nonces_;
  std::unique_ptr<scripted_http_server> server_;
};

}  // namespace cvn::testkit
