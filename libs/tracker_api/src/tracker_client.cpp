/*
 * Talks to the hub over HTTP through one shared client that holds the base URL, the node identity,
 * an HTTP client resolving names over DNS-over-HTTPS, and an optional session token behind a
 * reader/writer mutex. Signed calls first build an Authorization token by signing the method,
 * path, timestamp, nonce and body digest, then send it with the current session token; unsigned
 * calls send only the body. Every reply passes through decode_hub_response, which parses the body
 * and maps failures to network, http, api or invalid-response errors. open_hub_client builds the
 * client from an identity source, then loads a saved session token from the data directory.
 */
#include "cvn/tracker_api/tracker_client.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/outbound_url.hpp"
#include "cvn/identity/envelope.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/http_status.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/random.hpp"
#include "cvn/types/text.hpp"

namespace cvn::tracker_api {
namespace {

using nlohmann::json;

// Matches "GET" in any letter case, since OR-ing 0x20 lowers ASCII capitals: "get" and "GeT"
// match. The length is checked first, so "GETS" does not match.
bool is_get(std::string_view method) {
  return method.size() == 3 && (method[0] | 0x20) == 'g' && (method[1] | 0x20) == 'e' &&
         (method[2] | 0x20) == 't';
}

}  // namespace

tracker_client::tracker_client(std::string base_url, node_identity identity, dns::http_client http)
    : base_url_(std::move(base_url)), identity_(std::move(identity)), http_(std::move(http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void tracker_client::set_session_token(std::string token) {
  // Writers take the exclusive lock and readers take shared locks, so the token can be replaced
  // while requests on other threads are reading it.
  std::unique_lock lock(session_mutex_);
  session_ = std::move(token);
}

void tracker_client::clear_session_token() {
  std::unique_lock lock(session_mutex_);
  session_.reset();
}

bool tracker_client::has_session_token() const {
  std::shared_lock lock(session_mutex_);
  return session_.has_value();
}

std::string tracker_client::session_token() const {
  std::shared_lock lock(session_mutex_);
  // With no token this gives an empty string, and signed requests still send the session header,
  // carrying that empty value.
  return session_.value_or(std::string());
}

result<std::string, tracker_error> tracker_client::sign_hub_request(std::string_view method,
                                                                    std::string_view path,
                                                                    const json& body) const {
  // GET signs an empty body. Other methods hash the same compact serialization that
  // send_signed_json puts on the wire, so the digest matches the bytes actually sent.
  const std::string body_bytes = is_get(method) ? std::string() : compact_json(body);
  const std::string body_digest = "sha256:" + sha256_hex(body_bytes);
  const std::string ts = identity::now_rfc3339();
  // Each token gets its own random nonce; if the random source fails, no token is built.
  auto nonce = random_hex(16);
  if (!nonce) return unexpected(tracker_error::invalid_response("random source"));
  const std::string installation_id = identity::installation_id_for_key(identity_->public_key());
  const std::string message =
      identity::envelope_payload(installation_id, method, path, ts, *nonce, body_digest);
  auto signature = identity_->sign(message);
  if (!signature) return unexpected(tracker_error::invalid_response("signature"));

  json token = {{"installationId", installation_id},
                {"method", std::string(method)},
                {"path", std::string(path)},
                {"ts", ts},
                {"nonce", *nonce},
                {"bodyDigest", body_digest},
                {"signature", base64_encode(*signature, base64_alphabet::standard, true)}};
  // The token is the canonical JSON of the signed fields plus the padded standard-alphabet
  // signature, sent as unpadded URL-safe base64.
  auto canonical = identity::canonical_json_opt(token);
  if (!canonical) return unexpected(tracker_error::invalid_response("canonical json"));
  return base64_encode(*canonical, base64_alphabet::url_safe, false);
}

result<json, tracker_error> tracker_client::send(dns::http_request req, std::string_view path) const {
  // Every request method funnels through here, so all replies are decoded one way.
  return decode_hub_response(http_.send(req), path);
}

result<json, tracker_error> tracker_client::send_signed_json(std::string_view method,
                                                             std::string_view path,
                                                             const json& body) const {
  // The token is computed before the request is built, so a signing failure returns without any
  // network call.
  auto token = sign_hub_request(method, path, body);
  if (!token) return unexpected(std::move(token).error());
  dns::http_request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.body = compact_json(body);
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", std::string(authorization_scheme) + *token},
                 {std::string(session_header), session_token()}};
  return send(std::move(req), path);
}

// The HTTP method is always GET, while signing_method is the method named in the signature.
// Without a signing method no Authorization or session header is sent.
result<json, tracker_error> tracker_client::get_signed_json(
    std::string_view path, std::optional<std::string_view> signing_method) const {
  dns::http_request req;
  req.method = "GET";
  req.url = base_url_ + std::string(path);
  if (signing_method) {
    // The query is cut off before signing: "/api/v1/peers?profile_id=x&limit=10" is signed as
    // "/api/v1/peers".
    const std::string_view signed_path = path.substr(0, path.find('?'));
    auto token = sign_hub_request(*signing_method, signed_path, json(nullptr));
    if (!token) return unexpected(std::move(token).error());
    req.headers = {{"Authorization", std::string(authorization_scheme) + *token},
                   {std::string(session_header), session_token()}};
  }
  return send(std::move(req), path);
}

result<json, tracker_error> tracker_client::post_unsigned_json(std::string_view path,
                                                               const json& body) const {
  dns::http_request req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.body = compact_json(body);
  req.headers = {{"Content-Type", "application/json"}};
  return send(std::move(req), path);
}

// Checks run in this order. A transport failure becomes a network error. The body must then be
// exactly one JSON value at any status, or the error names the path, status and body size. A
// success status returns the value. Otherwise an object holding "error" becomes an api error, and
// anything else a bare http error.
result<json, tracker_error> decode_hub_response(
    const result<dns::http_response, dns::http_error>& outcome, std::string_view path) {
  if (!outcome) return unexpected(tracker_error::network(outcome.error().text));
  const auto& res = *outcome;
  json_reader reader(res.body);
  auto value = reader.read_value();
  result<void, json_error> end;
  // finish runs only when a value was read, so err below picks whichever step failed.
  if (value) end = reader.finish();
  if (!value || !end) {
    const json_error& err = value ? end.error() : value.error();
    return unexpected(tracker_error::invalid_response(
        std::string(path) + ": HTTP " + std::to_string(res.status) + ", unparseable body (" +
        std::to_string(res.body.size()) + " bytes): " + err.text()));
  }
  const auto status = static_cast<std::uint16_t>(res.status);
  if (is_http_success(res.status)) return std::move(*value);
  if (value->is_object() && value->contains("error")) {
    const json& e = (*value)["error"];
    // These defaults hold when a field is absent or of the wrong type; for example
    // {"error":"busy"} gives code "unknown", an empty message and retryable false.
    std::string code = "unknown";
    std::string message;
    bool retryable = false;
    if (e.is_object()) {
      if (auto it = e.find("code"); it != e.end() && it->is_string()) code = it->get<std::string>();
      if (auto it = e.find("message"); it != e.end() && it->is_string()) message = it->get<std::string>();
      if (auto it = e.find("retryable"); it != e.end() && it->is_boolean()) retryable = it->get<bool>();
    }
    return unexpected(tracker_error::api(status, std::move(code), std::move(message), retryable));
  }
  return unexpected(tracker_error::http(status));
}

result<std::shared_ptr<tracker_client>, std::string> new_tracker_client(std::string_view base_url,
                                                                        node_identity identity) {
  // Slashes are trimmed before the check, so the URL that is checked is the one that gets stored.
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto checked = dns::check_outbound_url(base); !checked) {
    switch (checked.error()) {
      case dns::outbound_url_errc::not_http: return unexpected("hub address is not an http(s) URL: " + base);
      case dns::outbound_url_errc::plain_http_off_machine:
        return unexpected(dns::https_only_text("hub address") + ": " + base);
    }
  }
  auto http = dns::install_doh_resolver(dns::http_client::builder())
                  .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(hub_request_timeout))
                  .build();
  return std::make_shared<tracker_client>(std::move(base), std::move(identity), std::move(http));
}

// Identity errors are passed on unchanged. A session.token file is optional: if it is missing,
// unreadable, blank or not valid UTF-8, the client is returned without a token rather than
// failing.
result<std::shared_ptr<tracker_client>, std::string> open_hub_client(
    std::string_view base_url, const std::filesystem::path& data_dir, const identity_source& identity) {
  auto id = identity();
  if (!id) return unexpected(std::move(id).error());
  auto client = new_tracker_client(base_url, std::move(*id));
  if (!client) return client;
  std::ifstream in(data_dir / "session.token", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, while a read error leaves neither good nor eof, so only text
    // read in full is used.
    if (in.good() || in.eof()) {
      const std::string_view token = cvn::trim_ascii_space(text);
      // Surrounding ASCII spaces are trimmed away, but the UTF-8 check runs on the whole untrimmed
      // text.
      if (!token.empty() && cvn::is_valid_utf8(text)) (*client)->set_session_token(std::string(token));
    }
  }
  return client;
}

// Artifact downloads get a client separate from the hub's, with its own timeout, redirect limit
// and body piece size.
artifact_client make_artifact_client(std::filesystem::path data_dir) {
  return {std::move(data_dir),
          dns::install_doh_resolver(dns::http_client::builder())
              .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(artifact_request_timeout))
              .follow_redirects(artifact_max_redirects)
              .body_piece_bytes(artifact_body_piece_bytes)
              .build()};
}

}  // namespace cvn::tracker_api
