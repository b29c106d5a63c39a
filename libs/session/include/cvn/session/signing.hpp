#pragma once
// Signing and checking the three signed session records (the pin carrier,
// the window proposal, the result), and the two digests both peers must
// compute alike: the pin commitment over the prompt tokens and the
// generation parameters hash.
//
// The signed bytes of a record are the canonical JSON of its JSON object
// (every member present, an absent optional value as null) without the
// member `signature`; nothing else is added. The signature is pure Ed25519
// (RFC 8032) in standard base64 with its "=" padding: 88 characters.
//
// Pure functions; any thread at the same time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/identity/ed25519.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/types/canonical_json.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::session {

enum class signed_message_kind { pin_carrier, verify_drafts, verify_drafts_result };

// The label that names the record in failure texts; it never travels.
constexpr std::string_view kind_label(signed_message_kind k) noexcept {
  switch (k) {
    case signed_message_kind::pin_carrier: return "pin_carrier";
    case signed_message_kind::verify_drafts: return "verify_drafts";
    case signed_message_kind::verify_drafts_result: return "verify_drafts_result";
  }
  return "unknown";
}

// Checks run in this order; the first failure is the one returned.
enum class signature_errc {
  sender_mismatch = 1,  // `sender` is not the sender id of the session's key
  not_an_object,        // the message is not a JSON object
  canonical,            // canonical JSON refused the signing text
  not_base64,           // not standard base64 with canonical padding
  not_64_bytes,         // decodes, but not to 64 bytes
  bad_signature,        // Ed25519 verification failed
  signing_failed,       // the crypto library refused to sign (never for a valid key)
};

struct signature_error {
  signature_errc code = signature_errc::bad_signature;
  signed_message_kind kind = signed_message_kind::pin_carrier;
  canonical_json_error canonical{};  // for `canonical`

  friend bool operator==(const signature_error&, const signature_error&) = default;
};

// "{label} sender is not the authenticated session key", "{label} payload
// rejected by canonical JSON: {error}", "{label} signature is not valid
// base64", "{label} signature is not 64 bytes", "bad_signature"; a value
// that is not an object gives the canonical text around "signed family
// messages must be JSON objects".
std::string display_text(const signature_error& e);

// The `sender` of a signed record: the lowercase hex SHA-256 of the 32-byte
// public key, 64 characters.
std::string sender_id_for_key(std::span<const std::uint8_t, identity::ed25519_public_key_size> key);

// The canonical JSON of `message` without its member `signature`, null
// members kept. The error's kind is left for the caller to set.
result<std::string, signature_error> signing_text(nlohmann::json message);

result<std::string, signature_error> pin_carrier_signing_text(const wire_pin_carrier& carrier);
result<std::string, signature_error> verify_drafts_signing_text(const draft_window_proposal& proposal);
result<std::string, signature_error> verify_drafts_result_signing_text(const verify_drafts_result& result);

// The 88-character signature text over the record's signing text; the
// record's own `signature` is ignored. The caller stores it in `signature`.
result<std::string, signature_error> sign_pin_carrier(const wire_pin_carrier& carrier, const identity::key_pair& keys);
result<std::string, signature_error> sign_verify_drafts(const draft_window_proposal& proposal,
                                                        const identity::key_pair& keys);
result<std::string, signature_error> sign_verify_drafts_result(const verify_drafts_result& result,
                                                               const identity::key_pair& keys);

// Checks a received record against the key of the peer the session is
// authenticated with: sender, signing text, base64, length, Ed25519.
result<void, signature_error> verify_pin_carrier_signature(const wire_pin_carrier& carrier,
                                                           const identity::verifying_key& key);
result<void, signature_error> verify_verify_drafts_signature(const draft_window_proposal& proposal,
                                                             const identity::verifying_key& key);
result<void, signature_error> verify_verify_drafts_result_signature(const verify_drafts_result& result,
                                                                    const identity::verifying_key& key);

// Lowercase hex SHA-256 over the token ids, each as 4 bytes little-endian,
// with no separator and no count. An empty list hashes the empty input.
std::string compute_pin_commitment(std::span<const std::uint32_t> tokens);

// The four sampling values a session agrees on.
struct generation_params {
  std::optional<std::uint64_t> seed;
  float temperature = 0;
  float top_p = 1;
  std::uint32_t top_k = 0;

  friend bool operator==(const generation_params&, const generation_params&) = default;
};

// Lowercase hex SHA-256 of the canonical JSON of {seed (or null),
// temperature, top_k, top_p}, the two floats written as integers. A
// temperature, then a top_p, that is not finite, has a fraction or lies
// outside the signed 64-bit range is refused (not_integral) and nothing is
// hashed: floats never reach a digest.
result<std::string, generation_params_error> compute_generation_params_hash(const generation_params& params);

}  // namespace cvn::session
