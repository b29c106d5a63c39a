#pragma once
// The eligibility lease: the hub's signed statement that one peer may host
// and/or consume one model profile until a given time. A requester presents
// it as a token of two base64url segments, payload "." signature; the serving
// node decodes the token, verifies it against the hub's key and the current
// time, and then compares profile, peer and consume right itself.
//
// Pure functions of their arguments: no clock, file or network is read here.
// The caller supplies the hub key and "now" (as RFC 3339 text from the node's
// clock). Any thread may call them at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/identity/ed25519.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn::eligibility {

// The capacity class the hub verified for a peer.
enum class capacity_class { cpu, gpu_entry, gpu_mid, gpu_high };

inline constexpr std::array<std::string_view, 4> capacity_class_names = {"cpu", "gpu_entry", "gpu_mid",
                                                                         "gpu_high"};

constexpr std::string_view wire_name(capacity_class c) noexcept {
  return capacity_class_names[static_cast<std::size_t>(c)];
}

// Reads the name as a JSON string, or as an object with one member so named
// holding null; anything else fails with the shared enumeration texts.
result<capacity_class, json_error> visit_capacity_class(const nlohmann::json& v);

// A lease as the hub issued it. Texts are kept exactly as read.
struct eligibility_lease {
  std::string peer_id;           // PeerIdText of the holder
  std::string installation_id;   // InstallationId of the holder
  std::string model_profile_id;  // "cvn1:" and 64 lowercase hex digits when valid
  std::string issued_at;         // RFC 3339; signed, never checked here
  std::string expires_at;        // RFC 3339
  std::string lease_expires_at;  // RFC 3339; bounds expires_at
  bool can_host = false;
  bool can_consume = false;
  std::uint8_t slots = 0;
  capacity_class verified_capacity = capacity_class::cpu;
  std::uint8_t queue_weight = 1;
  std::uint64_t audit_epoch = 0;
  std::string challenge_id;
  std::string nonce;
  // The hub's 64-byte signature in standard base64 with padding (88
  // characters). decode_lease_token always fills it from the token.
  std::string issuer_signature;

  friend bool operator==(const eligibility_lease&, const eligibility_lease&) = default;
};

// Declaration order: the array form's order and the order in which a missing
// member is reported.
inline constexpr std::array<std::string_view, 15> eligibility_lease_fields = {
    "peer_id",   "installation_id",   "model_profile_id", "issued_at",    "expires_at",
    "lease_expires_at", "can_host",    "can_consume",      "slots",        "verified_capacity",
    "queue_weight", "audit_epoch",    "challenge_id",     "nonce",        "issuer_signature"};

// How far a lease may be past expires_at before it is refused (clock skew),
// and how far expires_at may lie past lease_expires_at.
inline constexpr std::int64_t lease_skew_allowance_seconds = 120;
inline constexpr std::int64_t lease_extension_allowance_seconds = 60;

enum class lease_errc {
  malformed_wire_lease = 1,
  signature_invalid,
  invalid_profile_id,
  expired,
  expires_beyond_lease,
  bad_timestamp,
};

constexpr std::string_view display_text(lease_errc e) noexcept {
  switch (e) {
    case lease_errc::malformed_wire_lease: return "malformed wire lease: ";
    case lease_errc::signature_invalid: return "lease signature invalid";
    case lease_errc::invalid_profile_id: return "invalid model profile id: ";
    case lease_errc::expired: return "lease expired ";
    case lease_errc::expires_beyond_lease: return "expires_at exceeds lease_expires_at + ";
    case lease_errc::bad_timestamp: return "unparseable RFC 3339 timestamp: ";
  }
  return "unknown error";
}

// `detail` is the cause of a malformed lease, the offending profile id or
// the offending time text; `seconds` the excess of expired and
// expires_beyond_lease.
struct lease_error {
  lease_errc code;
  std::string detail{};
  std::int64_t seconds = 0;

  friend bool operator==(const lease_error&, const lease_error&) = default;
};

// The full text, e.g. "lease expired 1s beyond the skew allowance".
std::string describe(const lease_error& e);

// Splits the token at its first ".", decodes both segments as base64url
// (unpadded, else padded), reads the payload and puts the token's signature
// into issuer_signature. Verifies nothing. Fails only with
// malformed_wire_lease.
result<eligibility_lease, lease_error> decode_lease_token(std::string_view token);

// Reads one lease document: object form (unknown members skipped) or array
// form. An absent queue_weight is 1, an absent issuer_signature empty; a
// member present as null fails.
result<eligibility_lease, json_error> decode_lease(std::string_view payload);

// The signed form: canonical JSON of every member but issuer_signature, with
// queue_weight left out when it is 1.
std::string lease_canonical_json(const eligibility_lease& lease);

// Signature under `hub_key`, then the profile id's form, then expiry against
// `now` (with the skew allowance), then expires_at against lease_expires_at.
// The first failure is returned.
result<void, lease_error> verify_lease(const eligibility_lease& lease, const identity::verifying_key& hub_key,
                                       std::string_view now);

}  // namespace cvn::eligibility
