/*
 * Parses and checks relay admission tickets of the form base64url(payload), a full stop,
 * base64url(signature). parse_relay_ticket bounds the size, splits at the first full stop and
 * decodes both segments. It reads the payload strictly through read_ticket, then requires the
 * payload to equal render_relay_ticket's canonical bytes, the nonce to be 32 lowercase hex
 * characters and the lifetime to be exactly relay_ticket_ttl_seconds. It returns the ticket with
 * the decoded signature bytes, and relay_ticket_expiry gives expires_at plus the grace period.
 */
#include "cvn/eligibility/relay_ticket.hpp"

#include <nlohmann/json.hpp>

#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"
#include "cvn/types/json_reader.hpp"

namespace cvn::eligibility {
namespace {

constexpr std::string_view ticket_record_name = "RelayAdmissionTicket";

// Maps a position in relay_ticket_fields to the member it fills, so index i must name the same
// member as relay_ticket_fields[i]. The array form relies on this order to place its positional
// values, and any index from five up yields null.
std::string* field_of(relay_admission_ticket& t, std::size_t i) noexcept {
  switch (i) {
    case 0: return &t.installation_id;
    case 1: return &t.peer_id;
    case 2: return &t.issued_at;
    case 3: return &t.expires_at;
    case 4: return &t.nonce;
    default: return nullptr;
  }
}

// Like read_record, but a member of any other name is refused: the payload
// must hold exactly the five members.
result<relay_admission_ticket, json_error> read_ticket(std::string_view payload) {
  json_reader r(payload);
  relay_admission_ticket t;
  const std::string expected = "struct " + std::string(ticket_record_name);
  const json_token tok = r.peek();
  if (tok == json_token::object) {
    if (auto e = r.enter_object(expected); !e) return unexpected(std::move(e).error());
    // Bit i records that relay_ticket_fields[i] has been read; the bit serves both the duplicate
    // check and the final check for absent members.
    unsigned seen = 0;
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return unexpected(std::move(key).error());
      // An empty key result means the object has closed.
      if (!*key) break;
      std::size_t i = 0;
      while (i < relay_ticket_fields.size() && relay_ticket_fields[i] != **key) ++i;
      if (i == relay_ticket_fields.size()) {
        // A member name outside the record's closed set: the reader has no
        // code of its own for it, and a name outside a closed vocabulary is
        // what unknown_variant means.
        return unexpected(r.error_here(
            json_errc::unknown_variant,
            "unknown field `" + std::string(**key) + "`, expected " + expected_names(relay_ticket_fields)));
      }
      if (seen & (1u << i)) return unexpected(r.error_here(duplicate_field_error(relay_ticket_fields[i])));
      seen |= 1u << i;
      auto value = r.read_string();
      if (!value) return unexpected(std::move(value).error());
      *field_of(t, i) = std::move(*value);
    }
    // Members are checked in field order, so when several are missing, the first one in
    // relay_ticket_fields is reported.
    for (std::size_t i = 0; i < relay_ticket_fields.size(); ++i) {
      if (!(seen & (1u << i))) return unexpected(r.error_here(missing_field_error(relay_ticket_fields[i])));
    }
  } else if (tok == json_token::array) {
    if (auto e = r.enter_array(expected); !e) return unexpected(std::move(e).error());
    bool first = true;
    // Exactly five elements are read by position; running out at element i reports an invalid
    // length of i, so ["a","b"] reports 2.
    for (std::size_t i = 0; i < relay_ticket_fields.size(); ++i) {
      auto more = r.next_element(first);
      if (!more) return unexpected(std::move(more).error());
      if (!*more) {
        return unexpected(r.error_here(
            invalid_length_error(i, struct_with_elements(ticket_record_name, relay_ticket_fields.size()))));
      }
      auto value = r.read_string();
      if (!value) return unexpected(std::move(value).error());
      *field_of(t, i) = std::move(*value);
    }
    // A sixth element is refused as trailing characters rather than read.
    auto more = r.next_element(first);
    if (!more) return unexpected(std::move(more).error());
    if (*more) return unexpected(r.error_here(json_errc::trailing_characters, "trailing characters"));
  } else {
    return unexpected(r.type_error_here(expected));
  }
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return t;
}

result<identity::date_time, ticket_error> parse_time(const std::string& text) {
  auto t = identity::parse_rfc3339(text);
  if (!t) {
    return unexpected(
        ticket_error{ticket_errc::bad_timestamp, text + ": " + std::string(identity::display_text(t.error()))});
  }
  return *t;
}

}  // namespace

// Starts from the code's display text and appends the byte count, TTL or detail text for the codes
// that carry one; the remaining codes print the display text alone.
std::string describe(const ticket_error& e) {
  std::string out(display_text(e.code));
  switch (e.code) {
    case ticket_errc::too_large:
      out += std::to_string(e.number) + " bytes; the frozen bound is " + std::to_string(max_relay_ticket_bytes);
      break;
    case ticket_errc::payload_not_base64url:
    case ticket_errc::signature_not_base64url:
    case ticket_errc::not_strict_json:
    case ticket_errc::bad_timestamp:
      out += e.detail;
      break;
    case ticket_errc::wrong_ttl:
      out += std::to_string(e.number) + "s; the frozen TTL is exactly " + std::to_string(relay_ticket_ttl_seconds) +
             "s";
      break;
    case ticket_errc::no_separator:
    case ticket_errc::not_canonical:
    case ticket_errc::bad_nonce:
    case ticket_errc::render_failed:
      break;
  }
  return out;
}

result<std::string, ticket_error> render_relay_ticket(const relay_admission_ticket& ticket) {
  // nlohmann::json keeps object members sorted by key, so the insertion order here does not affect
  // the rendered bytes.
  nlohmann::json obj = nlohmann::json::object();
  obj["installation_id"] = ticket.installation_id;
  obj["peer_id"] = ticket.peer_id;
  obj["issued_at"] = ticket.issued_at;
  obj["expires_at"] = ticket.expires_at;
  obj["nonce"] = ticket.nonce;
  auto bytes = canonical_json(obj);
  if (!bytes) return unexpected(ticket_error{ticket_errc::render_failed});
  return std::move(*bytes);
}

// Exactly 32 characters drawn from 0-9 and a-f pass; upper-case hex or any other length fails.
bool is_hex32_lower(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

result<parsed_relay_ticket, ticket_error> parse_relay_ticket(std::string_view token) {
  // The bound applies to the encoded token before any decoding, and the error carries the token's
  // length in its number.
  if (token.size() > max_relay_ticket_bytes)
    return unexpected(ticket_error{ticket_errc::too_large, {}, static_cast<std::int64_t>(token.size())});
  // Only the first full stop splits the token; any later full stop stays in the signature segment
  // and goes to the base64 decoder.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return unexpected(ticket_error{ticket_errc::no_separator});

  auto payload = base64_decode(token.substr(0, dot), base64_alphabet::url_safe, base64_padding::none);
  if (!payload) return unexpected(ticket_error{ticket_errc::payload_not_base64url, describe(payload.error())});
  auto signature = base64_decode(token.substr(dot + 1), base64_alphabet::url_safe, base64_padding::none);
  if (!signature)
    return unexpected(ticket_error{ticket_errc::signature_not_base64url, describe(signature.error())});

  // The view borrows payload's bytes without copying and is valid only while payload lives.
  const std::string_view payload_text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto ticket = read_ticket(payload_text);
  if (!ticket) return unexpected(ticket_error{ticket_errc::not_strict_json, ticket.error().text()});

  // Only the canonical bytes are accepted, so that every holder of the
  // ticket presents the very bytes the hub signed.
  auto canonical = render_relay_ticket(*ticket);
  if (!canonical) return unexpected(std::move(canonical).error());
  if (*canonical != payload_text) return unexpected(ticket_error{ticket_errc::not_canonical});

  if (!is_hex32_lower(ticket->nonce)) return unexpected(ticket_error{ticket_errc::bad_nonce});
  auto issued = parse_time(ticket->issued_at);
  if (!issued) return unexpected(std::move(issued).error());
  auto expires = parse_time(ticket->expires_at);
  if (!expires) return unexpected(std::move(expires).error());
  // expires_at must lie exactly the frozen TTL in whole seconds after issued_at; any other
  // difference is reported with the measured value.
  const std::int64_t ttl = identity::whole_seconds_between(*issued, *expires);
  if (ttl != relay_ticket_ttl_seconds) return unexpected(ticket_error{ticket_errc::wrong_ttl, {}, ttl});

  // The signature is returned as decoded bytes; this function never checks it against a key.
  return parsed_relay_ticket{std::move(*ticket), std::move(*signature)};
}

result<identity::date_time, ticket_error> relay_ticket_expiry(const relay_admission_ticket& ticket) {
  auto expires = parse_time(ticket.expires_at);
  if (!expires) return unexpected(std::move(expires).error());
  // add_seconds can fail, and that failure is reported as a bad timestamp naming the original
  // expires_at text.
  auto end = identity::add_seconds(*expires, relay_ticket_grace_seconds);
  if (!end) {
    return unexpected(ticket_error{ticket_errc::bad_timestamp,
                                   ticket.expires_at + ": " + std::string(identity::display_text(end.error()))});
  }
  return *end;
}

}  // namespace cvn::eligibility
