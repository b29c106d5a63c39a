#pragma once
// The verifier's rule book for one cooperative session: the session record,
// the checks of the pin carrier that opens a session, the admission of each
// drafted window, the commit that advances the committed prefix, and the
// expiry of a window the requester never commits. Nothing here sends,
// receives or records events: every operation takes a decoded frame or
// record and the times it needs, and returns an outcome (a rejection or a
// cancel frame ready to send) that the verifier's loop acts on.
//
// A verify_session is owned by the one task that serves its stream; it is
// never shared and takes no lock. Times are Unix milliseconds from the
// caller's wall clock.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/identity/ed25519.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::session {

// Where a session stands in its current round.
enum class session_phase : std::uint8_t {
  idle = 0,       // no window
  admitting = 1,  // only while admit_window runs
  admitted = 2,   // a window admitted, not yet verified
  verified = 3,   // verified and answered; the verifier's loop sets it
  committed = 4,  // the round's commit applied
};

// The admitted window that has not been committed yet.
struct open_window {
  std::string nonce;
  std::string parent_prefix_hash;
  std::vector<std::uint32_t> window_tokens;
  std::optional<verify_drafts_result> result;  // stored by the verifier's loop once verified
};

// The two texts a session can fail with; once set, every later window and
// commit is refused "cancelled_by_peer".
inline constexpr std::string_view failure_profile_mismatch = "profile_mismatch";
inline constexpr std::string_view failure_commit_mismatch = "commit_mismatch";

struct verify_session {
  generation_params params;  // kept for the engine
  std::string session_id;
  std::string profile_id;
  std::string generation_params_hash;
  std::string requester_installation_id;  // sender id of the requester's key: the only accepted commit sender
  std::string requester_peer_id;          // windows from any other peer are refused
  std::string verifier_installation_id;   // this node's sender id, written into its results
  std::string prefix_hash;                // the committed prefix
  std::optional<open_window> window;
  std::uint64_t window_round = 0;
  std::uint64_t window_deadline_ms = 0;
  std::optional<std::string> failure_reason;
  std::uint32_t batch_window_max = 0;  // as disclosed, 1..32
  // The new prefix hash of each of the newest committed rounds, with their
  // arrival order; at most committed_round_memory of them.
  std::map<std::uint64_t, std::string> committed_rounds;
  std::deque<std::uint64_t> committed_order;
  std::unordered_set<std::string> seen_nonces;
  std::unordered_map<std::string, std::uint64_t> last_seq_by_sender;
  std::unordered_map<std::string, std::uint32_t> mismatches_by_sender;
  identity::verifying_key requester_key;
  std::uint64_t last_committed_round = 0;  // rounds start at 1
  std::uint64_t last_admitted_round = 0;
  session_budget budget;
  std::uint64_t committed_tokens = 0;
  std::uint64_t spent_ms = 0;  // the verifier's loop adds the elapsed time
  std::uint64_t expires_at_ms = 0;
  session_phase phase = session_phase::idle;
  std::uint64_t result_seq = 1;  // the `seq` of the next result; the loop raises it per result built
};

struct verify_session_open {
  generation_params params;
  std::string session_id;
  std::string profile_id;
  std::string generation_params_hash;
  std::string prefix_hash;  // the starting committed prefix, normally empty_prefix_hash
  std::string verifier_installation_id;
  std::uint32_t batch_window_max = 0;
  identity::verifying_key requester_key;
  session_budget budget;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t first_result_seq = 1;
};

// Checks the starting prefix hash, the disclosed window limit (1..32) and
// the budget (every member at least 1), in that order.
result<verify_session, session_record_error> new_verify_session(verify_session_open open);

struct window_admitted {
  std::uint64_t round = 0;
  std::uint64_t deadline_at_ms = 0;

  friend bool operator==(const window_admitted&, const window_admitted&) = default;
};
using window_admission = std::variant<window_admitted, rejection_frame, cancel_round_frame>;

// Admits one received window frame or says how to refuse it. `arrival_ms`
// starts the window's deadline; `now_ms` is checked against the deadlines;
// `peer_id` is the stream's authenticated peer. Every rejection carries the
// session's own id and committed prefix hash, and the proposal's round once
// the proposal has read.
window_admission admit_window(verify_session& s, const nlohmann::json& frame, std::uint64_t arrival_ms,
                              std::uint64_t now_ms, std::string_view peer_id);

struct commit_applied {
  std::uint64_t round = 0;

  friend bool operator==(const commit_applied&, const commit_applied&) = default;
};
// A repeat of a commit already applied, with the same new prefix hash:
// nothing to answer.
struct commit_duplicate {
  friend bool operator==(const commit_duplicate&, const commit_duplicate&) = default;
};
using commit_outcome = std::variant<commit_applied, commit_duplicate, rejection_frame, cancel_round_frame>;

// Applies a commit that has read and passed check_prefix_commit_form.
commit_outcome apply_commit(verify_session& s, const wire_prefix_commit& commit);

// Drops a window still open 250 ms after its deadline; true when it did.
bool expire_window(verify_session& s, std::uint64_t now_ms);

// Drops the open window and returns to idle.
void clear_window(verify_session& s);

// What the session learned before it opened (the pin carrier), so that no
// window can reuse it.
struct session_snapshot {
  std::optional<std::uint64_t> expires_at_ms{};
  std::optional<std::uint64_t> committed_tokens{};
  std::optional<std::uint64_t> spent_ms{};
  std::optional<std::uint64_t> last_admitted_round{};
  std::vector<std::pair<std::string, std::uint64_t>> sender_seqs{};
  std::vector<std::string> nonces{};
  bool profile_mismatch = false;
};
void apply_session_snapshot(verify_session& s, const session_snapshot& snapshot);

// The commit's profile id and three hashes have their forms, tested in the
// order profile_id, previous_prefix_hash, new_prefix_hash,
// generation_params_hash.
bool check_prefix_commit_form(const wire_prefix_commit& commit);

// The prompt a session pins once its pin carrier is admitted.
struct pinned_prompt {
  std::string session_id;
  std::vector<std::uint32_t> prompt_tokens;
  std::string nonce;
  std::string sender;
  std::uint64_t seq = 0;
  std::uint64_t deadline_at_ms = 0;

  friend bool operator==(const pinned_prompt&, const pinned_prompt&) = default;
};

// Why a pin carrier is refused without a SessionReject: its form or its
// signature. The names are the texts the caller reports.
enum class pin_carrier_code {
  protocol_version,
  round_not_session_open,
  seq_baseline,
  empty_prompt_tokens,
  params_hash_form,
  commitment_form,
  sender_not_authenticated_peer,
  bad_signature,
};

constexpr std::string_view display_text(pin_carrier_code c) noexcept {
  switch (c) {
    case pin_carrier_code::protocol_version: return "protocol_version";
    case pin_carrier_code::round_not_session_open: return "round_not_session_open";
    case pin_carrier_code::seq_baseline: return "seq_baseline";
    case pin_carrier_code::empty_prompt_tokens: return "empty_prompt_tokens";
    case pin_carrier_code::params_hash_form: return "params_hash_form";
    case pin_carrier_code::commitment_form: return "commitment_form";
    case pin_carrier_code::sender_not_authenticated_peer: return "sender_not_authenticated_peer";
    case pin_carrier_code::bad_signature: return "bad_signature";
  }
  return "bad_frame";
}

// The carrier's deadline had passed when it was checked.
struct pin_carrier_expired {
  friend bool operator==(const pin_carrier_expired&, const pin_carrier_expired&) = default;
};

// Refused by form or signature (code), refused with a SessionReject for the
// requester (reason), or too late.
using pin_carrier_refusal = std::variant<pin_carrier_code, session_reject_reason, pin_carrier_expired>;

struct pin_carrier_check {
  std::string_view peer_id;  // the stream's authenticated peer
  const identity::verifying_key& requester_key;
  std::string_view profile_id;              // this node's
  std::string_view generation_params_hash;  // this node's
  bool carriage_refused = false;
  std::optional<std::uint64_t> prompt_token_limit;
  std::uint64_t arrival_ms = 0;
  std::uint64_t now_ms = 0;
};

// Checks, in order: form, that the key is the stream's peer, the signature,
// content carriage, profile, parameters hash, commitment, prompt length,
// deadline.
result<pinned_prompt, pin_carrier_refusal> validate_pin_carrier(const wire_pin_carrier& carrier,
                                                                const pin_carrier_check& check);

}  // namespace cvn::session
