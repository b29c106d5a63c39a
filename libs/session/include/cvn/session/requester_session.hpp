#pragma once
// The requester's rule book for one cooperative session: the session record,
// the window in flight, and whether the verifier's answer to it may be
// believed. Only an answer that passes every check moves the committed
// prefix forward. Also the check that an accept answers the offer, and the
// per-verifier tracker of measured round times.
//
// A requester_session is owned by the one task that runs its rounds; it is
// never shared and takes no lock. Nothing here sends, receives or records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/identity/ed25519.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/types/result.hpp"

namespace cvn::session {

// What the requester remembers of the proposal it sent.
struct pending_proposal {
  std::string nonce;
  std::string profile_id;
  std::string parent_prefix_hash;
  std::vector<std::uint32_t> window_tokens;
  std::uint64_t round = 0;
  std::uint64_t seq = 0;
};

inline constexpr std::string_view failure_verify_result_violation = "verify_result_violation";

struct requester_session {
  std::optional<std::uint64_t> last_result_seq;
  std::optional<std::uint64_t> last_verified_round;
  std::string session_id;
  std::string profile_id;
  std::string generation_params_hash;
  std::string verifier_installation_id;  // sender id of the verifier's key
  std::string verifier_peer_id;
  std::string prefix_hash;  // the committed prefix, from empty_prefix_hash on
  std::optional<pending_proposal> pending;
  std::optional<std::string> failure_reason;     // failure_verify_result_violation once failed, for good
  std::unordered_set<std::string> spent_nonces;  // answered or abandoned proposals
  std::unordered_map<std::string, std::uint32_t> violations_by_peer;
  identity::verifying_key verifier_key;
};

enum class requester_session_errc { bad_profile_id = 1, bad_params_hash };

constexpr std::string_view display_text(requester_session_errc e) noexcept {
  switch (e) {
    case requester_session_errc::bad_profile_id: return "profile id must be cvn1:<64 hex>";
    case requester_session_errc::bad_params_hash: return "generation-params hash must be 64 lowercase hex chars";
  }
  return "invalid session";
}

// The profile id must be "cvn1:" and 64 lowercase hex digits, then the
// parameters hash 64 lowercase hex digits.
result<requester_session, requester_session_errc> new_requester_session(std::string session_id, std::string profile_id,
                                                                        std::string generation_params_hash,
                                                                        const identity::verifying_key& verifier_key);

// The proposal does not belong to the session: `member` names the first
// member that differs ("session_id", "profile_id",
// "generation_params_hash"), or is empty when the session has failed.
struct proposal_refusal {
  std::string_view member;

  friend bool operator==(const proposal_refusal&, const proposal_refusal&) = default;
};

// Makes the proposal the pending one; one still pending is abandoned first.
result<void, proposal_refusal> register_proposal(requester_session& s, const draft_window_proposal& proposal);

// Gives up the pending proposal, whose nonce is spent from then on; true
// when there was one.
bool abandon_proposal(requester_session& s);

// What is wrong with a result, in the order the checks meet it.
enum class result_violation_kind {
  unreadable,
  bad_signature,
  wrong_peer,
  nonce_mismatch,
  field_mismatch,  // `field` names it: "session_id", "protocol_version", "round" or "seq"
  overlong_acceptance,
  divergence_inconsistent,
  prefix_hash_mismatch,
};

struct result_violation {
  result_violation_kind kind = result_violation_kind::unreadable;
  std::string_view field;

  friend bool operator==(const result_violation&, const result_violation&) = default;
};

enum class ignored_reason { unsolicited, spent_nonce, session_failed };

struct accepted_result {
  std::vector<std::uint32_t> accepted_tokens;
  friend bool operator==(const accepted_result&, const accepted_result&) = default;
};
// The first violation from a verifier: the proposal stays pending.
struct violating_result {
  result_violation violation;
  friend bool operator==(const violating_result&, const violating_result&) = default;
};
// The second: the session has failed for good.
struct fatal_result {
  result_violation violation;
  friend bool operator==(const fatal_result&, const fatal_result&) = default;
};
struct ignored_result {
  ignored_reason reason = ignored_reason::unsolicited;
  friend bool operator==(const ignored_result&, const ignored_result&) = default;
};
using result_check = std::variant<accepted_result, violating_result, fatal_result, ignored_result>;

// Checks a received result frame against the pending proposal. `peer_id`
// is the stream's authenticated peer. Only an accepted result changes the
// pending proposal, the last result seq and the committed prefix.
result_check check_verify_result(requester_session& s, const nlohmann::json& frame, std::string_view peer_id);

// True when the accept echoes the offer's session, protocol and preset,
// discloses a usable engine (batch verify, 1..32, the asked backend) and
// grants no budget member above the offer's.
bool accept_matches_offer(const session_offer& offer, const session_accept& accept);

// Measured verification round times per verifier, as a moving average.
struct verify_time_entry {
  bool seen = false;
  double average_ms = 0;
  double weight = 0.25;
  std::uint32_t lie_count = 0;
};

struct verify_time_tracker {
  double weight = 0.25;
  std::map<std::string, verify_time_entry, std::less<>> entries;
};

inline verify_time_tracker new_verify_time_tracker(double weight = 0.25) { return {weight, {}}; }

// The peer's entry, added unseen with the tracker's weight on first use.
verify_time_entry& verify_time_entry_of(verify_time_tracker& t, std::string_view peer_id);

// The first measurement is taken as it is; later ones move the average by
// the entry's weight.
void observe_verify_time(verify_time_tracker& t, std::string_view peer_id, std::uint64_t measured_ms);

}  // namespace cvn::session
