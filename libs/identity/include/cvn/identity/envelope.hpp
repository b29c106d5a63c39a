#pragma once
// The signed hub-request envelope: the six texts that tie one request to the
// installation that sends it. The hub client builds one per request, signs
// envelope_payload's bytes with the node's key and sends envelope and
// signature in the request's authorization header.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cvn::identity {

// Member names as they travel; canonical order sorts them as bodyDigest,
// installationId, method, nonce, path, ts.
inline constexpr std::string_view envelope_installation_id_key = "installationId";
inline constexpr std::string_view envelope_method_key = "method";
inline constexpr std::string_view envelope_path_key = "path";
inline constexpr std::string_view envelope_ts_key = "ts";
inline constexpr std::string_view envelope_nonce_key = "nonce";
inline constexpr std::string_view envelope_body_digest_key = "bodyDigest";

// The canonical JSON of the envelope object, each argument kept exactly as
// given (no trimming, no case change). Cannot fail: the object holds only
// strings.
std::string envelope_payload(std::string_view installation_id, std::string_view method,
                             std::string_view path, std::string_view ts, std::string_view nonce,
                             std::string_view body_digest);

// Canonical JSON of any value, or nothing when the canonical writer refuses
// it (a floating-point number somewhere in it).
std::optional<std::string> canonical_json_opt(const nlohmann::json& value);

}  // namespace cvn::identity
