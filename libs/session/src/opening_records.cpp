/*
 * Writes and reads the records that open a session: offer, accept, reject, budget, engine
 * disclosure, lease and pin carrier. Each reader gives read_parsed_record a field table and a
 * callback that switches on the field's index to store that member, and done then turns the read's
 * outcome into the record or its error. The offer, accept, reject, budget and disclosure readers
 * skip unknown members, while the lease and pin carrier readers refuse them. The match and
 * classify functions tell records apart only by which members are present, and write_pin_carrier
 * builds the pin carrier's text by hand in a fixed member order.
 */
#include "cvn/session/opening_records.hpp"

#include <array>
#include <string_view>

#include "cvn/types/json_fields.hpp"
#include "cvn/types/json_writer.hpp"
#include "record_fields.hpp"

namespace cvn::session {

namespace {

using json = nlohmann::json;
using namespace detail;

// Declared order: the order of the array form and of missing-field checks.
constexpr std::array<std::string_view, 7> offer_fields = {
    "session_id", "protocol_version", "preset", "budget", "verifier_backend", "profile_id", "generation_params_hash"};
constexpr std::array<std::string_view, 5> accept_fields = {"session_id", "protocol_version", "preset", "budget",
                                                           "engine"};
constexpr std::array<std::string_view, 3> reject_fields = {"session_id", "protocol_version", "reason"};
constexpr std::array<std::string_view, 3> budget_fields = {"max_endpoints", "max_endpoint_seconds",
                                                           "max_output_tokens"};
constexpr std::array<std::string_view, 3> disclosure_fields = {"backend", "batch_verify", "batch_window_max"};
constexpr std::array<std::string_view, 1> lease_fields = {"lease"};
constexpr std::array<std::string_view, 12> pin_fields = {
    "session_id",    "protocol_version", "seq",   "round",       "profile_id", "generation_params_hash",
    "prompt_tokens", "pin_commitment",   "nonce", "deadline_ms", "sender",     "signature"};

// Both rule sets accept the array form, whose positions follow each field table. They differ only
// on unknown members: skipping ignores them, and refusing fails the read.
constexpr parsed_record_rules skipping{.array_form = true, .unknown = unknown_members::skip};
constexpr parsed_record_rules refusing{.array_form = true, .unknown = unknown_members::refuse};

// On a failed read the error is forwarded and the partly filled value is dropped, so a caller
// never sees a half-read record.
template <class T>
result<T, json_error> done(read_result r, T value) {
  if (!r) return unexpected(std::move(r).error());
  return value;
}

// Adapts read_session_budget to the callback's read_result shape, so a nested budget is read by
// the budget's own rules and its error passes up unchanged. `out` is written only on success.
read_result put_budget(const json& v, session_budget& out) {
  auto b = read_session_budget(v);
  if (!b) return unexpected(std::move(b).error());
  out = *b;
  return {};
}

// The same adapter for the engine disclosure nested in an accept.
read_result put_disclosure(const json& v, engine_disclosure& out) {
  auto d = read_engine_disclosure(v);
  if (!d) return unexpected(std::move(d).error());
  out = *d;
  return {};
}

}  // namespace

// nlohmann::json's default object keeps members sorted by key, so the order of these calls does
// not set the order of the members in the value.
json session_offer_value(const session_offer& offer) {
  json v = json::object();
  map_put_str(v, "session_id", offer.session_id);
  map_put_str(v, "protocol_version", offer.protocol_version);
  map_put_preset(v, offer.preset);
  budget_value(v, offer.budget);
  map_put_backend(v, "verifier_backend", offer.verifier_backend);
  map_put_str(v, "profile_id", offer.profile_id);
  map_put_str(v, "generation_params_hash", offer.generation_params_hash);
  return v;
}

json session_accept_value(const session_accept& accept) {
  json v = json::object();
  map_put_str(v, "session_id", accept.session_id);
  map_put_str(v, "protocol_version", accept.protocol_version);
  map_put_preset(v, accept.preset);
  budget_value(v, accept.budget);
  verifier_value(v, accept.engine);
  return v;
}

// The reason is written as its wire_name text, not as a number.
json session_reject_value(const session_reject& reject) {
  json v = json::object();
  map_put_str(v, "session_id", reject.session_id);
  map_put_str(v, "protocol_version", reject.protocol_version);
  map_put_str(v, "reason", wire_name(reject.reason));
  return v;
}

json session_lease_value(const wire_session_lease& lease) {
  json v = json::object();
  map_put_str(v, "lease", lease.lease);
  return v;
}

// Round and deadline_ms are written as 32-bit values and seq as 64-bit. Because this is a json
// object, its members come out sorted by key, unlike the fixed order of write_pin_carrier.
json pin_carrier_value(const wire_pin_carrier& c) {
  json v = json::object();
  map_put_str(v, "session_id", c.session_id);
  map_put_str(v, "protocol_version", c.protocol_version);
  map_put_u64(v, "seq", c.seq);
  map_put_u32(v, "round", c.round);
  map_put_str(v, "profile_id", c.profile_id);
  map_put_str(v, "generation_params_hash", c.generation_params_hash);
  map_put_u32_list(v, "prompt_tokens", c.prompt_tokens);
  map_put_str(v, "pin_commitment", c.pin_commitment);
  map_put_str(v, "nonce", c.nonce);
  map_put_u32(v, "deadline_ms", c.deadline_ms);
  map_put_str(v, "sender", c.sender);
  map_put_str(v, "signature", c.signature);
  return v;
}

// The callback's index follows offer_fields, and the default arm serves the last entry (index 6).
// A field added to the table needs its case added here in the same position.
result<session_offer, json_error> read_session_offer(const json& v) {
  session_offer o;
  auto r = read_parsed_record(v, "SessionOffer", offer_fields, skipping, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, o.session_id);
      case 1: return put_string(m, o.protocol_version);
      case 2: return put_enum(m, o.preset);
      case 3: return put_budget(m, o.budget);
      case 4: return put_enum(m, o.verifier_backend);
      case 5: return put_string(m, o.profile_id);
      default: return put_string(m, o.generation_params_hash);
    }
  });
  return done(std::move(r), std::move(o));
}

result<session_accept, json_error> read_session_accept(const json& v) {
  session_accept a;
  auto r = read_parsed_record(v, "SessionAccept", accept_fields, skipping, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, a.session_id);
      case 1: return put_string(m, a.protocol_version);
      case 2: return put_enum(m, a.preset);
      case 3: return put_budget(m, a.budget);
      default: return put_disclosure(m, a.engine);
    }
  });
  return done(std::move(r), std::move(a));
}

result<session_reject, json_error> read_session_reject(const json& v) {
  session_reject j;
  auto r = read_parsed_record(v, "SessionReject", reject_fields, skipping, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, j.session_id);
      case 1: return put_string(m, j.protocol_version);
      default: return put_enum(m, j.reason);
    }
  });
  return done(std::move(r), std::move(j));
}

// Each budget member is read through put_unsigned at the width of its own type.
result<session_budget, json_error> read_session_budget(const json& v) {
  session_budget b;
  auto r = read_parsed_record(v, "SessionBudget", budget_fields, skipping, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_unsigned(m, b.max_endpoints);
      case 1: return put_unsigned(m, b.max_endpoint_seconds);
      default: return put_unsigned(m, b.max_output_tokens);
    }
  });
  return done(std::move(r), b);
}

result<engine_disclosure, json_error> read_engine_disclosure(const json& v) {
  engine_disclosure d;
  auto r = read_parsed_record(v, "EngineDisclosure", disclosure_fields, skipping, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_enum(m, d.backend);
      case 1: return put_bool(m, d.batch_verify);
      default: return put_unsigned(m, d.batch_window_max);
    }
  });
  return done(std::move(r), d);
}

// A lease has one field, so the callback ignores the index. Under the refusing rules, any member
// other than lease fails the read.
result<wire_session_lease, json_error> read_session_lease(const json& v) {
  wire_session_lease l;
  auto r = read_parsed_record(v, "WireSessionLease", lease_fields, refusing,
                              [&](std::size_t, const json& m) { return put_string(m, l.lease); });
  return done(std::move(r), std::move(l));
}

// An unknown member fails the read. Prompt tokens go through put_tokens, so the list holds only
// the elements actually present. The default arm is index 11, the signature.
result<wire_pin_carrier, json_error> read_pin_carrier(const json& v) {
  wire_pin_carrier c;
  auto r = read_parsed_record(v, "WirePinCarrier", pin_fields, refusing, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return put_string(m, c.session_id);
      case 1: return put_string(m, c.protocol_version);
      case 2: return put_unsigned(m, c.seq);
      case 3: return put_unsigned(m, c.round);
      case 4: return put_string(m, c.profile_id);
      case 5: return put_string(m, c.generation_params_hash);
      case 6: return put_tokens(m, c.prompt_tokens);
      case 7: return put_string(m, c.pin_commitment);
      case 8: return put_string(m, c.nonce);
      case 9: return put_unsigned(m, c.deadline_ms);
      case 10: return put_string(m, c.sender);
      default: return put_string(m, c.signature);
    }
  });
  return done(std::move(r), std::move(c));
}

// Members appear in pin_fields order, and `key` writes a comma before every key except the first.
// The 128 bytes are only a starting capacity, and longer token lists grow the string. Every
// number, including the 32-bit round, deadline and tokens, is written through append_json_u64.
std::string write_pin_carrier(const wire_pin_carrier& c) {
  std::string out;
  out.reserve(128);
  const auto key = [&](std::string_view name, bool first = false) {
    if (!first) out += ',';
    append_json_string(out, name);
    out += ':';
  };
  out += '{';
  key("session_id", true);
  append_json_string(out, c.session_id);
  key("protocol_version");
  append_json_string(out, c.protocol_version);
  key("seq");
  append_json_u64(out, c.seq);
  key("round");
  append_json_u64(out, c.round);
  key("profile_id");
  append_json_string(out, c.profile_id);
  key("generation_params_hash");
  append_json_string(out, c.generation_params_hash);
  key("prompt_tokens");
  out += '[';
  for (std::size_t i = 0; i < c.prompt_tokens.size(); ++i) {
    if (i) out += ',';
    append_json_u64(out, c.prompt_tokens[i]);
  }
  out += ']';
  key("pin_commitment");
  append_json_string(out, c.pin_commitment);
  key("nonce");
  append_json_string(out, c.nonce);
  key("deadline_ms");
  append_json_u64(out, c.deadline_ms);
  key("sender");
  append_json_string(out, c.sender);
  key("signature");
  append_json_string(out, c.signature);
  out += '}';
  return out;
}

// Writes any json value as compact text, not only a verify result.
std::string verify_drafts_to_json(const json& v) {
  std::string out;
  out.reserve(128);
  append_compact_json(out, v);
  return out;
}

// Any object with a lease member matches, whatever else it holds; has_member makes every
// non-object fail.
bool match_lease_field(const json& v) { return has_member(v, "lease"); }

// Both members must be present, so an object with only one of them is not taken as a pin carrier.
bool match_pin_field(const json& v) { return has_member(v, "pin_commitment") && has_member(v, "prompt_tokens"); }

// engine is tested first, so an object holding both engine and reason is classed as an accept.
// Anything else, including a non-object, is other.
offer_reply_kind classify_offer_reply(const json& v) {
  if (has_member(v, "engine")) return offer_reply_kind::accept;
  if (has_member(v, "reason")) return offer_reply_kind::reject;
  return offer_reply_kind::other;
}

}  // namespace cvn::session
