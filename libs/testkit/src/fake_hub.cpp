/*
 * Stands in for the hub over HTTP in tests. scripted_http_server passes each request to handle(),
 * which strips the path prefix and checks any CVN1 authorization token against the node key. That
 * key is either fixed at construction or looked up among the keys added by trust_node_key.
 * handle() also flags reused nonces, logs the request, and dispatches on method plus path to a
 * route registered with on(). A request with no route gets a 404 JSON error. mutex_ guards the
 * routes, trusted keys, nonces and log that handle() shares with the public methods.
 * signed_catalog signs catalog JSON with the hub key, which is fixed unless the options supply
 * one.
 */
#include "cvn/testkit/fake_hub.hpp"

#include <strings.h>

#include "cvn/identity/envelope.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;

// The authorization value is this scheme followed by a base64url token, without padding, whose
// text is a canonical JSON object.
constexpr std::string_view scheme = "CVN1 ";

// The default hub key comes from the seed A0, A1, A2 and so on, so catalog signatures are
// identical on every run.
identity::key_pair fixed_hub_key() {
  identity::ed25519_seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
  return identity::key_pair::from_seed(seed);
}

// Accepts only 0-9 and a-f, so "AB" fails. The empty string passes here, but the nonce check also
// demands 32 characters.
bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Returns an empty string when the request passes, otherwise a short name for the first failed
// check. The checks run in this order: scheme, base64url, exactly seven string members, canonical
// text, method, path, body digest, installation id from node_key, a 32-character lowercase hex
// nonce, an RFC 3339 timestamp, and a 64-byte signature over the envelope payload. The last check
// is an x-cvn-session header in any letter case. Nonce reuse is left to handle().
std::string verify_signed_request(const recorded_request& r, const identity::verifying_key& node_key,
                                  std::string_view path_prefix) {
  const std::string auth = r.header("authorization");
  if (!auth.starts_with(scheme)) return "authorization scheme";
  auto raw = base64_decode(std::string_view(auth).substr(scheme.size()), base64_alphabet::url_safe,
                           base64_padding::none);
  if (!raw) return "token is not base64url without padding";
  const std::string text(raw->begin(), raw->end());
  // With exceptions off, malformed JSON yields a discarded value, which the is_object test
  // rejects.
  json token = json::parse(text, nullptr, false);
  if (!token.is_object() || token.size() != 7) return "token is not an object of seven members";
  for (const char* k : {"installationId", "method", "path", "ts", "nonce", "bodyDigest", "signature"}) {
    if (!token.contains(k) || !token[k].is_string()) return std::string("token member ") + k;
  }
  auto canonical = canonical_json(token);
  // The token must match its own canonical re-serialisation byte for byte, so any other spelling
  // of the same object fails.
  if (!canonical || *canonical != text) return "token is not canonical JSON";
  auto get = [&](const char* k) { return token[k].get<std::string>(); };
  if (get("method") != r.method) return "method";
  // The query is dropped and the prefix removed: target "/v1/nodes?x=1" with prefix "/v1" must
  // carry the token path "/nodes".
  std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
  if (!path.starts_with(path_prefix)) return "path prefix";
  path.remove_prefix(path_prefix.size());
  if (get("path") != path) return "path";
  const bool is_get = r.method == "GET";
  // A GET is digested as an empty body whatever arrived; other methods digest the body exactly as
  // received.
  if (get("bodyDigest") != "sha256:" + sha256_hex(is_get ? std::string_view{} : std::string_view(r.body)))
    return "body digest";
  if (get("installationId") != identity::installation_id_for_key(node_key.bytes())) return "installation id";
  const std::string nonce = get("nonce");
  if (nonce.size() != 32 || !lower_hex(nonce)) return "nonce";
  if (!identity::parse_rfc3339(get("ts"))) return "ts";
  auto sig = base64_decode(get("signature"), base64_alphabet::standard, base64_padding::required);
  if (!sig || sig->size() != 64) return "signature encoding";
  const std::string message = identity::envelope_payload(get("installationId"), get("method"), get("path"),
                                                         get("ts"), nonce, get("bodyDigest"));
  if (!node_key.verify(message, *sig)) return "signature";
  bool session = false;
  for (const auto& [k, v] : r.headers) {
    // Header names compare case-insensitively. The length test stops strncasecmp from accepting a
    // longer name that starts with "x-cvn-session".
    if (k.size() == 13 && ::strncasecmp(k.c_str(), "x-cvn-session", 13) == 0) session = true;
  }
  if (!session) return "session header missing";
  return {};
}

// Fixes the node key and keeps the default hub key and port 0, delegating to the general
// constructor.
fake_hub::fake_hub(identity::verifying_key node_key, std::string path_prefix)
    : fake_hub(std::optional<identity::verifying_key>(std::move(node_key)),
               fake_hub_options{std::move(path_prefix), std::nullopt, 0}) {}

// Without a node_key, requests are checked against the keys from trust_node_key, selected by the
// token's installationId.
fake_hub::fake_hub(std::optional<identity::verifying_key> node_key, fake_hub_options options)
    : node_key_(std::move(node_key)),
      prefix_(std::move(options.path_prefix)),
      hub_key_(options.hub_key ? std::move(*options.hub_key) : fixed_hub_key()) {
  server_ = std::make_unique<scripted_http_server>([this](const recorded_request& r) { return handle(r); },
                                                   options.port);
}

// The server goes first, so that handle() is not left running on the routes, keys and log that it
// reads.
fake_hub::~fake_hub() { server_.reset(); }

// Registering the same method and path again replaces the earlier route.
void fake_hub::on(const std::string& method, const std::string& path, route_fn fn) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(fn);
}

void fake_hub::trust_node_key(const identity::verifying_key& key) {
  std::lock_guard lock(mutex_);
  // Keyed by installation id, so trusting a key with the same id again replaces the stored key.
  trusted_keys_.insert_or_assign(identity::installation_id_for_key(key.bytes()), key);
}

std::string fake_hub::base_url() const { return server_->base_url(); }

std::vector<hub_request> fake_hub::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::string fake_hub::hub_key_hex() const {
  const auto& pk = hub_key_.public_key();
  // The hex of the hub's public key, with CRLF appended.
  return to_hex(std::span<const std::uint8_t>(pk)) + "\r\n";
}

// The signature covers the canonical JSON of exactly these three members. The answer adds it as a
// fourth member, "signature", in standard base64 with padding.
json fake_hub::signed_catalog(std::uint64_t version, const std::string& generated_at,
                              const json& profiles) const {
  json signed_part = {{"catalogVersion", version}, {"generatedAt", generated_at}, {"profiles", profiles}};
  auto bytes = canonical_json(signed_part);
  // A profile list with a float cannot be signed; the answer then carries a
  // signature over nothing, which no client may accept.
  auto sig = hub_key_.sign(bytes ? *bytes : std::string());
  json answer = signed_part;
  answer["signature"] = base64_encode(*sig, base64_alphabet::standard, true);
  return answer;
}

scripted_reply fake_hub::json_reply(int status, const nlohmann::json& body) {
  scripted_reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

scripted_reply fake_hub::error_reply(int status, const std::string& code, const std::string& message,
                                     bool retryable) {
  return json_reply(status, {{"error", {{"code", code}, {"message", message}, {"retryable", retryable}}}});
}

// Reads only the installationId from the token and leaves all signature checks to
// verify_signed_request. Called from handle() with mutex_ held; the returned pointer points into
// trusted_keys_.
const identity::verifying_key* fake_hub::trusted_key_for(const recorded_request& r) const {
  const std::string auth = r.header("authorization");
  if (!auth.starts_with(scheme)) return nullptr;
  auto raw = base64_decode(std::string_view(auth).substr(scheme.size()), base64_alphabet::url_safe,
                           base64_padding::none);
  if (!raw) return nullptr;
  const json token = json::parse(std::string(raw->begin(), raw->end()), nullptr, false);
  if (!token.is_object() || !token.contains("installationId") || !token["installationId"].is_string()) {
    return nullptr;
  }
  auto it = trusted_keys_.find(token["installationId"].get<std::string>());
  return it == trusted_keys_.end() ? nullptr : &it->second;
}

// Builds the hub_request seen by routes and the log: the path without query or prefix, the query,
// and the presence of authorization and session headers. Verification runs only when an
// authorization header is present, so an unsigned request reaches its route with an empty
// verify_error.
scripted_reply fake_hub::handle(const recorded_request& r) {
  hub_request h;
  h.raw = r;
  const auto q = r.target.find('?');
  h.path = r.target.substr(0, q);
  // The prefix is stripped only when present; a path without it stays whole and is routed as is.
  if (h.path.starts_with(prefix_)) h.path.erase(0, prefix_.size());
  h.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  for (const auto& [k, v] : r.headers) {
    if (::strcasecmp(k.c_str(), "authorization") == 0) h.has_authorization = true;
    if (::strcasecmp(k.c_str(), "x-cvn-session") == 0) {
      h.has_session_header = true;
      h.session = v;
    }
  }
  route_fn fn;
  {
    std::lock_guard lock(mutex_);
    if (h.has_authorization) {
      // A fixed node key wins; trusted keys are consulted only when none was given.
      const identity::verifying_key* key = node_key_ ? &*node_key_ : trusted_key_for(r);
      h.verify_error = key ? verify_signed_request(r, *key, prefix_) : std::string("no node key");
      if (h.verify_error.empty()) {
        // Decoding and parsing again cannot fail here, because verify_signed_request just did both
        // successfully.
        auto token = base64_decode(std::string_view(r.header("authorization")).substr(scheme.size()),
                                   base64_alphabet::url_safe, base64_padding::none);
        h.token = json::parse(std::string(token->begin(), token->end()));
        // Every accepted nonce is kept for the hub's lifetime. A repeat is logged with "nonce
        // reused" but is still routed, and the route decides what to do with it.
        if (!nonces_.insert(h.token["nonce"].get<std::string>()).second) h.verify_error = "nonce reused";
      }
    }
    // Every request is logged, including failed ones, before routing.
    log_.push_back(h);
    if (auto it = routes_.find({r.method, h.path}); it != routes_.end()) fn = it->second;
  }
  // The route runs after the lock is released, so it may call on(), requests() or trust_node_key
  // without deadlocking on the non-recursive mutex.
  if (!fn) return error_reply(404, "not_found", "no route " + h.path, false);
  return fn(h);
}

}  // namespace cvn::testkit
