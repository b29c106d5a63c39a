/*
 * Builds the canonical JSON text of a request envelope from six string fields, and wraps
 * canonical_json as an optional that drops the error. The tests show the members written in sorted
 * key order with no whitespace.
 */
#include "cvn/identity/envelope.hpp"

#include "cvn/types/canonical_json.hpp"

namespace cvn::identity {

std::string envelope_payload(std::string_view installation_id, std::string_view method,
                             std::string_view path, std::string_view ts, std::string_view nonce,
                             std::string_view body_digest) {
  nlohmann::json obj = nlohmann::json::object();
  obj[std::string(envelope_installation_id_key)] = std::string(installation_id);
  obj[std::string(envelope_method_key)] = std::string(method);
  obj[std::string(envelope_path_key)] = std::string(path);
  obj[std::string(envelope_ts_key)] = std::string(ts);
  obj[std::string(envelope_nonce_key)] = std::string(nonce);
  obj[std::string(envelope_body_digest_key)] = std::string(body_digest);
  // Every member holds a string, so no number reaches the float-free encoder.
  return canonical_json_float_free(obj);
}

std::optional<std::string> canonical_json_opt(const nlohmann::json& value) {
  auto bytes = canonical_json(value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace cvn::identity
