/*
 * Signs and verifies three record kinds (pin carrier, draft window, verify result) over canonical
 * JSON of the record with its signature member removed, and computes the pin commitment and
 * generation parameters digests. Each kind's signing text comes from the record's JSON value
 * function through signing_text, and with_kind stamps the kind onto any error. Signing
 * base64-encodes the key pair's signature over that text. Verification checks in order that the
 * sender id matches the key, that the text built, and that the signature decodes, is 64 bytes and
 * verifies. A sender id is the SHA-256 hex of the raw public key.
 */
#include "cvn/session/signing.hpp"

#include <cmath>
#include <vector>

#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"
#include "token_bytes.hpp"

namespace cvn::session {

namespace {

using json = nlohmann::json;

constexpr std::string_view not_object_text = "signed family messages must be JSON objects";

// Builds an error with no canonical-JSON detail.
signature_error fail(signature_errc code, signed_message_kind kind) { return {code, kind, {}}; }

// signing_text leaves the kind empty, so the caller's kind is filled in here after the fact.
result<std::string, signature_error> with_kind(result<std::string, signature_error> text, signed_message_kind kind) {
  if (!text) text.error().kind = kind;
  return text;
}

// A text error passes through unchanged, having already been stamped by with_kind.
result<std::string, signature_error> sign_text(signed_message_kind kind, result<std::string, signature_error> text,
                                               const identity::key_pair& keys) {
  if (!text) return text;
  auto sig = keys.sign(*text);
  if (!sig) return unexpected(fail(signature_errc::signing_failed, kind));
  return base64_encode(*sig, base64_alphabet::standard, true);
}

// The checks every signed record shares, in their order; the first failure
// wins, so a wrong sender is reported even beside a wrong signature.
result<void, signature_error> verify_text(signed_message_kind kind, std::string_view sender, std::string_view signature,
                                          const result<std::string, signature_error>& text,
                                          const identity::verifying_key& key) {
  // The sender is compared before the text is looked at, so a wrong sender is reported even when
  // the payload cannot be canonicalised.
  if (sender != sender_id_for_key(key.bytes())) return unexpected(fail(signature_errc::sender_mismatch, kind));
  if (!text) return unexpected(text.error());
  // Padding is required when decoding, and the standard alphabet is used as in sign_text.
  auto bytes = base64_decode(signature, base64_alphabet::standard, base64_padding::required);
  if (!bytes) return unexpected(fail(signature_errc::not_base64, kind));
  // The length is checked before verifying, so a short signature reports not_64_bytes rather than
  // bad_signature.
  if (bytes->size() != identity::ed25519_signature_size) return unexpected(fail(signature_errc::not_64_bytes, kind));
  if (!key.verify(*text, *bytes)) return unexpected(fail(signature_errc::bad_signature, kind));
  return {};
}

// A float admitted into the parameters hash, as the integer it is.
std::optional<std::int64_t> integral(float f) {
  const double d = f;
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // [-2^63, 2^63): converting anything outside would be undefined, and
  // would change the value written.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);  // -0.0 becomes 0
}

}  // namespace

// Every code but bad_signature is prefixed with the message kind's label; bad_signature and the
// fallback for unknown codes are the bare text.
std::string display_text(const signature_error& e) {
  const std::string label(kind_label(e.kind));
  switch (e.code) {
    case signature_errc::sender_mismatch: return label + " sender is not the authenticated session key";
    case signature_errc::not_an_object:
      return label + " payload rejected by canonical JSON: " + std::string(not_object_text);
    case signature_errc::canonical: return label + " payload rejected by canonical JSON: " + display_text(e.canonical);
    case signature_errc::not_base64: return label + " signature is not valid base64";
    case signature_errc::not_64_bytes: return label + " signature is not 64 bytes";
    case signature_errc::bad_signature: return "bad_signature";
    case signature_errc::signing_failed:
      return label + " " + std::string(identity::display_text(identity::key_errc::signing_failed));
  }
  return "bad_signature";
}

// verify_text compares this value with a record's sender, and new_verify_session stores it as the
// requester's installation id.
std::string sender_id_for_key(std::span<const std::uint8_t, identity::ed25519_public_key_size> key) {
  return sha256_hex(std::span<const std::uint8_t>(key));
}

// The message is taken by value, so erasing the signature leaves the caller's object untouched;
// errors here carry an empty kind.
result<std::string, signature_error> signing_text(json message) {
  if (!message.is_object()) return unexpected(fail(signature_errc::not_an_object, {}));
  // The signature is left out whatever it holds; every other member, null
  // ones included, is signed.
  message.erase("signature");
  auto text = canonical_json(message);
  if (!text) return unexpected(signature_error{signature_errc::canonical, {}, std::move(text).error()});
  return std::move(*text);
}

result<std::string, signature_error> pin_carrier_signing_text(const wire_pin_carrier& carrier) {
  return with_kind(signing_text(pin_carrier_value(carrier)), signed_message_kind::pin_carrier);
}

// All window members except the signature enter the signed text.
result<std::string, signature_error> verify_drafts_signing_text(const draft_window_proposal& proposal) {
  return with_kind(signing_text(draft_window_value(proposal)), signed_message_kind::verify_drafts);
}

result<std::string, signature_error> verify_drafts_result_signing_text(const verify_drafts_result& result) {
  return with_kind(signing_text(verify_result_value(result)), signed_message_kind::verify_drafts_result);
}

// Because the signature member is erased first, the result does not depend on what the carrier's
// signature field already holds.
result<std::string, signature_error> sign_pin_carrier(const wire_pin_carrier& carrier, const identity::key_pair& keys) {
  return sign_text(signed_message_kind::pin_carrier, pin_carrier_signing_text(carrier), keys);
}

result<std::string, signature_error> sign_verify_drafts(const draft_window_proposal& proposal,
                                                        const identity::key_pair& keys) {
  return sign_text(signed_message_kind::verify_drafts, verify_drafts_signing_text(proposal), keys);
}

result<std::string, signature_error> sign_verify_drafts_result(const verify_drafts_result& result,
                                                               const identity::key_pair& keys) {
  return sign_text(signed_message_kind::verify_drafts_result, verify_drafts_result_signing_text(result), keys);
}

// The text is rebuilt from the received record itself, so any changed member alters the text and
// fails verification.
result<void, signature_error> verify_pin_carrier_signature(const wire_pin_carrier& carrier,
                                                           const identity::verifying_key& key) {
  return verify_text(signed_message_kind::pin_carrier, carrier.sender, carrier.signature,
                     pin_carrier_signing_text(carrier), key);
}

result<void, signature_error> verify_verify_drafts_signature(const draft_window_proposal& proposal,
                                                             const identity::verifying_key& key) {
  return verify_text(signed_message_kind::verify_drafts, proposal.sender, proposal.signature,
                     verify_drafts_signing_text(proposal), key);
}

result<void, signature_error> verify_verify_drafts_result_signature(const verify_drafts_result& result,
                                                                    const identity::verifying_key& key) {
  return verify_text(signed_message_kind::verify_drafts_result, result.sender, result.signature,
                     verify_drafts_result_signing_text(result), key);
}

// Each token becomes 4 little-endian bytes (258 gives 02 01 00 00), and the whole buffer is hashed
// in one call.
std::string compute_pin_commitment(std::span<const std::uint32_t> tokens) {
  std::vector<std::uint8_t> bytes;
  detail::append_tokens_le(bytes, tokens);
  return sha256_hex(bytes);
}

// temperature and top_p must be whole numbers; both refusals carry the same code, so the caller
// cannot tell which field failed. The four-member preimage is canonicalised and hashed, so 1.0 and
// 1 hash the same.
result<std::string, generation_params_error> compute_generation_params_hash(const generation_params& params) {
  const auto temperature = integral(params.temperature);
  if (!temperature) return unexpected(generation_params_error{generation_params_errc::not_integral, {}});
  const auto top_p = integral(params.top_p);
  if (!top_p) return unexpected(generation_params_error{generation_params_errc::not_integral, {}});
  json preimage = json::object();
  // An absent seed is written as null, so the seed member is always in the preimage.
  preimage["seed"] = params.seed ? json(*params.seed) : json(nullptr);
  preimage["temperature"] = *temperature;
  preimage["top_k"] = params.top_k;
  preimage["top_p"] = *top_p;
  auto text = canonical_json(preimage);
  if (!text) return unexpected(generation_params_error{generation_params_errc::canonical, std::move(text).error()});
  return sha256_hex(*text);
}

}  // namespace cvn::session
