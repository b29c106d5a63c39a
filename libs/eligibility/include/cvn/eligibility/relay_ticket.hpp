#pragma once
// The relay admission ticket: the hub's permit for this node to reserve a
// slot on a circuit relay. The node never makes or signs one; it checks that
// a ticket from the hub has exactly the agreed form before keeping or
// presenting it, and computes when it runs out. The signature is returned
// unchecked: the relay checks it.
//
// Pure functions; no clock is read. Any thread may call them at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/identity/timestamp.hpp"
#include "cvn/types/result.hpp"

namespace cvn::eligibility {

struct relay_admission_ticket {
  std::string installation_id;  // InstallationId of the admitted node
  std::string peer_id;          // PeerIdText of the admitted node
  std::string issued_at;        // RFC 3339
  std::string expires_at;       // RFC 3339, exactly relay_ticket_ttl_seconds after issued_at
  std::string nonce;            // 32 lowercase hex digits

  friend bool operator==(const relay_admission_ticket&, const relay_admission_ticket&) = default;
};

// Declaration order: the array form's order and the order in which a missing
// member is reported.
inline constexpr std::array<std::string_view, 5> relay_ticket_fields = {
    "installation_id", "peer_id", "issued_at", "expires_at", "nonce"};

inline constexpr std::size_t max_relay_ticket_bytes = 1024;
inline constexpr std::int64_t relay_ticket_ttl_seconds = 600;
// The transport keeps using a ticket this long after its expires_at.
inline constexpr std::int64_t relay_ticket_grace_seconds = 120;

enum class ticket_errc {
  too_large = 1,           // number: the token's length
  no_separator,
  payload_not_base64url,   // detail: the base64 decoder's message
  signature_not_base64url, // detail: the base64 decoder's message
  not_strict_json,         // detail: the JSON reader's message with its position
  not_canonical,
  bad_nonce,
  bad_timestamp,           // detail: "<time text>: <parser message>"
  wrong_ttl,               // number: the whole seconds from issued_at to expires_at
  render_failed,
};

constexpr std::string_view display_text(ticket_errc e) noexcept {
  switch (e) {
    case ticket_errc::too_large: return "serialized ticket is ";
    case ticket_errc::no_separator: return "expected exactly two base64url segments separated by '.'";
    case ticket_errc::payload_not_base64url: return "payload is not base64url: ";
    case ticket_errc::signature_not_base64url: return "signature is not base64url: ";
    case ticket_errc::not_strict_json: return "strict canonical-JSON parse failed (exact field set): ";
    case ticket_errc::not_canonical: return "payload is not the canonical JSON encoding of the ticket";
    case ticket_errc::bad_nonce: return "nonce must be 32 lowercase hex chars";
    case ticket_errc::bad_timestamp: return "unparseable RFC-3339 timestamp ";
    case ticket_errc::wrong_ttl: return "expires_at \u2212 issued_at is ";
    case ticket_errc::render_failed: return "canonical JSON render failed";
  }
  return "unknown error";
}

struct ticket_error {
  ticket_errc code;
  std::string detail{};
  std::int64_t number = 0;

  friend bool operator==(const ticket_error&, const ticket_error&) = default;
};

// The full text, e.g. "expires_at − issued_at is 601s; the frozen TTL is
// exactly 600s" (U+2212 between the names).
std::string describe(const ticket_error& e);

// The canonical JSON of the five members: the only payload accepted.
result<std::string, ticket_error> render_relay_ticket(const relay_admission_ticket& ticket);

struct parsed_relay_ticket {
  relay_admission_ticket ticket;
  std::vector<std::uint8_t> signature;  // any length, possibly empty; not checked here
};

// Size, split at the first ".", strict unpadded base64url of both segments,
// the exact member set, byte-for-byte canonical payload, nonce form, both
// times, and a lifetime of exactly 600 whole seconds; the first failure is
// returned. Does not compare the ticket with the current time.
result<parsed_relay_ticket, ticket_error> parse_relay_ticket(std::string_view token);

// Exactly 32 characters, each 0-9 or a-f.
bool is_hex32_lower(std::string_view text) noexcept;

// expires_at plus the 120 s grace, keeping its offset. Fails when expires_at
// does not parse or the result would pass the year 9999.
result<identity::date_time, ticket_error> relay_ticket_expiry(const relay_admission_ticket& ticket);

}  // namespace cvn::eligibility
