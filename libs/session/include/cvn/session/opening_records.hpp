#pragma once
// The records that open a cooperative verification session, as the
// requester and the verifier exchange them, one JSON object per frame:
// lease carrier, pin carrier, offer, and the verifier's accept or reject.
// The round records are in round_records.hpp.
//
// Writers build the record's JSON value; its compact rendering lists object
// members in ascending byte order of their names (the wire order), nested
// objects included, an absent optional value as null. Readers take the JSON
// value of a received frame and return the record or a json_error in the
// reader's usual terms (missing field, unknown field, invalid type, invalid
// value, invalid length, unknown variant). They are lenient:
//   - an object's members are read by type; a member the record does not
//     have is skipped, except by the lease carrier and the pin carrier,
//     which refuse it;
//   - a JSON array holding the values in declared order, exactly one per
//     member, reads too (only an offer can reach its reader that way: the
//     others are recognised by their member names first);
//   - an enumerated member is its text, or an object whose one member is
//     named by the text and holds null.
// Values that read but break a rule of form or of the session (hex forms,
// the protocol id, budgets, signatures) are left to the rule books.
//
// Pure functions, no I/O; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::session {

// Members below are in declared order: the order of the array form.

// What the requester asks for. Wire order: budget, generation_params_hash,
// preset, profile_id, protocol_version, session_id, verifier_backend.
struct session_offer {
  std::string session_id;  // "vd-" and 32 lowercase hex digits, chosen by the requester
  std::string protocol_version;
  execution_preset preset = execution_preset::fast;
  session_budget budget;
  engine_backend verifier_backend = engine_backend::cpu;
  std::string profile_id;
  std::string generation_params_hash;

  friend bool operator==(const session_offer&, const session_offer&) = default;
};

// The verifier's yes. Wire order: budget, engine, preset, protocol_version,
// session_id.
struct session_accept {
  std::string session_id;
  std::string protocol_version;
  execution_preset preset = execution_preset::fast;
  session_budget budget;  // what the verifier grants, each member at most the offer's
  engine_disclosure engine;

  friend bool operator==(const session_accept&, const session_accept&) = default;
};

// The verifier's no. Wire order: protocol_version, reason, session_id.
struct session_reject {
  std::string session_id;
  std::string protocol_version;
  session_reject_reason reason = session_reject_reason::preset_unavailable;

  friend bool operator==(const session_reject&, const session_reject&) = default;
};

// The requester's eligibility lease token as the hub issued it.
struct wire_session_lease {
  std::string lease;

  friend bool operator==(const wire_session_lease&, const wire_session_lease&) = default;
};

// The signed prompt that the verifier pins for the session. Wire order:
// deadline_ms, generation_params_hash, nonce, pin_commitment, profile_id,
// prompt_tokens, protocol_version, round, sender, seq, session_id,
// signature.
struct wire_pin_carrier {
  std::string session_id;
  std::string protocol_version;
  std::uint64_t seq = 0;    // 1 from a well-behaved requester
  std::uint32_t round = 0;  // 0: the round that opens the session
  std::string profile_id;
  std::string generation_params_hash;
  std::vector<std::uint32_t> prompt_tokens;
  std::string pin_commitment;
  std::string nonce;
  std::uint32_t deadline_ms = 0;
  std::string sender;     // the requester's sender id (signing.hpp)
  std::string signature;  // standard padded base64, 88 characters

  friend bool operator==(const wire_pin_carrier&, const wire_pin_carrier&) = default;
};

// Writers. They cannot fail.
nlohmann::json session_offer_value(const session_offer& offer);
nlohmann::json session_accept_value(const session_accept& accept);
nlohmann::json session_reject_value(const session_reject& reject);
nlohmann::json session_lease_value(const wire_session_lease& lease);
nlohmann::json pin_carrier_value(const wire_pin_carrier& carrier);

// Readers.
result<session_offer, json_error> read_session_offer(const nlohmann::json& v);
result<session_accept, json_error> read_session_accept(const nlohmann::json& v);
result<session_reject, json_error> read_session_reject(const nlohmann::json& v);
result<session_budget, json_error> read_session_budget(const nlohmann::json& v);
result<engine_disclosure, json_error> read_engine_disclosure(const nlohmann::json& v);
result<wire_session_lease, json_error> read_session_lease(const nlohmann::json& v);
result<wire_pin_carrier, json_error> read_pin_carrier(const nlohmann::json& v);

// A pin carrier's compact JSON with its members in declared order (not
// wire order): what the requester measures against max_record_bytes before
// it sends its carrier.
std::string write_pin_carrier(const wire_pin_carrier& carrier);

// Any JSON value's compact text in wire order: how a received pin carrier
// or window is measured against max_record_bytes.
std::string verify_drafts_to_json(const nlohmann::json& v);

// How the verifier tells the frames that open a session apart. A lease
// carrier is an object with a member `lease`; a pin carrier an object with
// both `pin_commitment` and `prompt_tokens`.
bool match_lease_field(const nlohmann::json& v);
bool match_pin_field(const nlohmann::json& v);

// How the requester tells the first reply to its offer apart: an object
// with a member `engine` is an accept (even when it also has `reason`),
// otherwise one with `reason` a reject.
enum class offer_reply_kind { accept, reject, other };
offer_reply_kind classify_offer_reply(const nlohmann::json& v);

}  // namespace cvn::session
