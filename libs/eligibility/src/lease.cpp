/*
 * Decodes, renders and verifies the hub's eligibility lease. decode_lease_token splits the token,
 * base64url-decodes both segments, reads the payload with decode_lease, and replaces
 * issuer_signature with the token's signature re-encoded as padded standard base64. verify_lease
 * rebuilds the signed bytes with lease_canonical_json, checks them against that signature, then
 * checks the profile id and the times. The field enum ties every step to the single name table in
 * the header.
 */
#include "cvn/eligibility/lease.hpp"

#include "cvn/identity/timestamp.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"

namespace cvn::eligibility {
namespace {

constexpr std::string_view lease_record_name = "EligibilityLease";
constexpr std::string_view profile_id_prefix = "cvn1:";
// The five-character prefix plus 64 hex digits.
constexpr std::size_t profile_id_size = 69;

enum field : std::size_t {
  f_peer_id,
  f_installation_id,
  f_model_profile_id,
  f_issued_at,
  f_expires_at,
  f_lease_expires_at,
  f_can_host,
  f_can_consume,
  f_slots,
  f_verified_capacity,
  f_queue_weight,
  f_audit_epoch,
  f_challenge_id,
  f_nonce,
  f_issuer_signature,
};
// The enumerators index eligibility_lease_fields, in its order: the one
// place the wire names are written, for reading and for signing.
static_assert(f_issuer_signature + 1 == eligibility_lease_fields.size());

// The mask sets the bits of queue_weight and issuer_signature, the two members that may be absent.
// When they are missing, their values come from the struct's initializers: 1 and empty.
constexpr record_shape lease_shape{
    lease_record_name, eligibility_lease_fields,
    (std::uint64_t{1} << f_queue_weight) | (std::uint64_t{1} << f_issuer_signature),
    eligibility_lease_fields.size() - 1};

// The first attempt takes the usual unpadded form; the second accepts
// canonical padding. The second attempt's failure is the one reported.
result<std::vector<std::uint8_t>, base64_error> decode_segment(std::string_view segment) {
  if (auto unpadded = base64_decode(segment, base64_alphabet::url_safe, base64_padding::none))
    return unpadded;
  return base64_decode(segment, base64_alphabet::url_safe, base64_padding::required);
}

// The length is checked before the prefix and digits, so a prefix followed by 63 or 65 digits
// fails at once. Uppercase hex digits are refused.
bool is_profile_id(std::string_view id) noexcept {
  if (id.size() != profile_id_size || id.substr(0, profile_id_prefix.size()) != profile_id_prefix)
    return false;
  for (char c : id.substr(profile_id_prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Copies a successful reading into out, or passes the reader's error along and leaves out as it
// was.
template <class T>
result<void, json_error> assign(result<T, json_error> r, T& out) {
  if (!r) return unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

// Narrows the 64-bit reading into a byte-wide field. On failure, out is left unchanged.
result<void, json_error> assign_u8(result<std::uint64_t, json_error> r, std::uint8_t& out) {
  if (!r) return unexpected(std::move(r).error());
  out = static_cast<std::uint8_t>(*r);
  return {};
}

}  // namespace

// Texts that carry a cause get it appended after the code's text. The two time errors are spelled
// out in seconds, for example "lease expired 1s beyond the skew allowance" or "expires_at exceeds
// lease_expires_at + 60s by 5s".
std::string describe(const lease_error& e) {
  std::string out(display_text(e.code));
  switch (e.code) {
    case lease_errc::malformed_wire_lease:
    case lease_errc::invalid_profile_id:
    case lease_errc::bad_timestamp:
      out += e.detail;
      break;
    case lease_errc::signature_invalid:
      break;
    case lease_errc::expired:
      out += std::to_string(e.seconds) + "s beyond the skew allowance";
      break;
    case lease_errc::expires_beyond_lease:
      out += std::to_string(lease_extension_allowance_seconds) + "s by " + std::to_string(e.seconds) + "s";
      break;
  }
  return out;
}

result<eligibility_lease, json_error> decode_lease(std::string_view payload) {
  json_reader r(payload);
  eligibility_lease lease;
  // Given a member's index, reads that member into the matching lease field with the reader
  // matching its type. read_record is handed this function together with lease_shape.
  auto read_field = [&](std::size_t i) -> result<void, json_error> {
    switch (static_cast<field>(i)) {
      case f_peer_id: return assign(r.read_string(), lease.peer_id);
      case f_installation_id: return assign(r.read_string(), lease.installation_id);
      case f_model_profile_id: return assign(r.read_string(), lease.model_profile_id);
      case f_issued_at: return assign(r.read_string(), lease.issued_at);
      case f_expires_at: return assign(r.read_string(), lease.expires_at);
      case f_lease_expires_at: return assign(r.read_string(), lease.lease_expires_at);
      case f_can_host: return assign(r.read_bool(), lease.can_host);
      case f_can_consume: return assign(r.read_bool(), lease.can_consume);
      case f_slots: return assign_u8(r.read_unsigned(8), lease.slots);
      case f_verified_capacity: return assign(read_enum<capacity_class>(r), lease.verified_capacity);
      case f_queue_weight: return assign_u8(r.read_unsigned(8), lease.queue_weight);
      case f_audit_epoch: return assign(r.read_u64(), lease.audit_epoch);
      case f_challenge_id: return assign(r.read_string(), lease.challenge_id);
      case f_nonce: return assign(r.read_string(), lease.nonce);
      case f_issuer_signature: return assign(r.read_string(), lease.issuer_signature);
    }
    return {};
  };
  if (auto e = read_record(r, lease_shape, read_field); !e) return unexpected(std::move(e).error());
  // The record is read first, then finish must also succeed before the lease is returned.
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return lease;
}

// Only the first '.' splits the token, so any later dot becomes part of the signature segment.
// Each failure's detail is prefixed with "payload: ", "signature: " or "json: " to name the stage
// that failed.
result<eligibility_lease, lease_error> decode_lease_token(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos)
    return unexpected(lease_error{lease_errc::malformed_wire_lease, "missing '.' separator"});
  auto payload = decode_segment(token.substr(0, dot));
  if (!payload)
    return unexpected(lease_error{lease_errc::malformed_wire_lease, "payload: " + describe(payload.error())});
  auto signature = decode_segment(token.substr(dot + 1));
  if (!signature)
    return unexpected(
        lease_error{lease_errc::malformed_wire_lease, "signature: " + describe(signature.error())});
  auto lease = decode_lease(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!lease)
    return unexpected(lease_error{lease_errc::malformed_wire_lease, "json: " + lease.error().text()});
  // The signature covers the canonical form, so the payload's own copy of it
  // means nothing; the token's segment is the signature.
  lease->issuer_signature = base64_encode(*signature, base64_alphabet::standard, true);
  return std::move(*lease);
}

// issuer_signature is never written into the signed form. Leaving out a queue_weight of 1 means a
// lease that omits it and one that states 1 sign the same bytes.
std::string lease_canonical_json(const eligibility_lease& lease) {
  nlohmann::json obj = nlohmann::json::object();
  auto member = [&](field f) -> nlohmann::json& { return obj[std::string(eligibility_lease_fields[f])]; };
  member(f_peer_id) = lease.peer_id;
  member(f_installation_id) = lease.installation_id;
  member(f_model_profile_id) = lease.model_profile_id;
  member(f_issued_at) = lease.issued_at;
  member(f_expires_at) = lease.expires_at;
  member(f_lease_expires_at) = lease.lease_expires_at;
  member(f_can_host) = lease.can_host;
  member(f_can_consume) = lease.can_consume;
  // Widens the byte-wide slots to a 64-bit integer so it is written as a JSON number.
  member(f_slots) = std::uint64_t{lease.slots};
  member(f_verified_capacity) = std::string(cvn::wire_name(lease.verified_capacity));
  if (lease.queue_weight != 1) member(f_queue_weight) = std::uint64_t{lease.queue_weight};
  member(f_audit_epoch) = lease.audit_epoch;
  member(f_challenge_id) = lease.challenge_id;
  member(f_nonce) = lease.nonce;
  return canonical_json_float_free(obj);
}

result<void, lease_error> verify_lease(const eligibility_lease& lease, const identity::verifying_key& hub_key,
                                       std::string_view now) {
  // Rebuilds the signed bytes from the lease's fields, so any changed member makes the signature
  // check fail.
  const std::string signed_bytes = lease_canonical_json(lease);
  auto sig = base64_decode(lease.issuer_signature, base64_alphabet::standard, base64_padding::required);
  // A signature that does not decode, has the wrong length or does not verify gets the same error,
  // with no detail.
  if (!sig || sig->size() != identity::ed25519_signature_size || !hub_key.verify(signed_bytes, *sig))
    return unexpected(lease_error{lease_errc::signature_invalid});

  if (!is_profile_id(lease.model_profile_id))
    return unexpected(lease_error{lease_errc::invalid_profile_id, lease.model_profile_id});

  // expires_at is parsed before now, so when both are bad, the lease's text is the one reported.
  // issued_at is never parsed.
  auto expires = identity::parse_rfc3339(lease.expires_at);
  if (!expires) return unexpected(lease_error{lease_errc::bad_timestamp, lease.expires_at});
  auto current = identity::parse_rfc3339(now);
  if (!current) return unexpected(lease_error{lease_errc::bad_timestamp, std::string(now)});
  // Counts the seconds from expires_at to now. For example, expiry at 12:00:00 and now at 12:02:01
  // gives 121. That exceeds 120, so the lease is refused as expired by 1.
  const std::int64_t past_expiry = identity::whole_seconds_between(*expires, *current);
  if (past_expiry > lease_skew_allowance_seconds)
    return unexpected(lease_error{lease_errc::expired, {}, past_expiry - lease_skew_allowance_seconds});

  auto bound = identity::parse_rfc3339(lease.lease_expires_at);
  if (!bound) return unexpected(lease_error{lease_errc::bad_timestamp, lease.lease_expires_at});
  // Counts the seconds from lease_expires_at to expires_at. A value of 65 exceeds the 60-second
  // allowance and is reported as 5.
  const std::int64_t beyond = identity::whole_seconds_between(*bound, *expires);
  if (beyond > lease_extension_allowance_seconds)
    return unexpected(
        lease_error{lease_errc::expires_beyond_lease, {}, beyond - lease_extension_allowance_seconds});
  return {};
}

}  // namespace cvn::eligibility
