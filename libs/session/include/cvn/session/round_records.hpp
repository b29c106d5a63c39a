#pragma once
// The records of the verification rounds of a cooperative session: the
// requester's window proposal and commit, the verifier's signed result,
// rejection frame and round cancel. Writing and the lenient readers follow
// the rules stated in opening_records.hpp. The window proposal and the
// result have strict readers instead: the value must be an object holding
// every member and nothing else, checked in that order.
//
// Pure functions, no I/O; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/peer_error_code.hpp"
#include "cvn/types/result.hpp"

namespace cvn::session {

// Members below are in declared order.

// One round's window of drafted tokens, signed by the requester. Wire
// order: deadline_ms, generation_params_hash, nonce, parent_prefix_hash,
// profile_id, proposer_id, protocol_version, round, sender, seq,
// session_id, signature, window_tokens.
struct draft_window_proposal {
  std::string session_id;
  std::string protocol_version;
  std::uint64_t seq = 0;
  std::uint64_t round = 0;
  std::string profile_id;
  std::string parent_prefix_hash;  // the committed prefix the window continues
  std::string generation_params_hash;
  std::vector<std::uint32_t> window_tokens;
  std::string proposer_id;  // the requester's peer id text
  std::string nonce;        // 32 lowercase hex digits, fresh for every record
  std::uint32_t deadline_ms = 0;
  std::string sender;
  std::string signature;

  friend bool operator==(const draft_window_proposal&, const draft_window_proposal&) = default;
};

// The verifier's signed answer to an admitted window. Wire order:
// accepted_prefix_len, correction, divergence_point, new_prefix_hash,
// nonce_echo, protocol_version, round, sender, seq, session_id, signature,
// verify_pass_ms. Both optional members are always written, as null when
// absent, and are signed that way.
struct verify_drafts_result {
  std::string session_id;
  std::string protocol_version;
  std::uint64_t seq = 0;
  std::uint64_t round = 0;
  std::uint32_t accepted_prefix_len = 0;
  std::optional<std::uint32_t> divergence_point;  // == accepted_prefix_len unless the whole window is accepted
  std::optional<std::uint32_t> correction;        // the engine's token after the accepted prefix
  std::string new_prefix_hash;
  std::uint32_t verify_pass_ms = 0;
  std::string nonce_echo;  // the answered window's nonce
  std::string sender;
  std::string signature;

  friend bool operator==(const verify_drafts_result&, const verify_drafts_result&) = default;
};

// The requester's commit of a round's accepted tokens (not signed). Wire
// order: accepted_token_ids, generation_params_hash, new_prefix_hash,
// previous_prefix_hash, profile_id, round, sender, session_id.
struct wire_prefix_commit {
  std::string session_id;
  std::uint64_t round = 0;
  std::string previous_prefix_hash;
  std::vector<std::uint32_t> accepted_token_ids;
  std::string new_prefix_hash;
  std::string profile_id;
  std::string generation_params_hash;
  std::string sender;

  friend bool operator==(const wire_prefix_commit&, const wire_prefix_commit&) = default;
};

// A refused window (or a commit that does not read). Wire order: code,
// prefix_hash, round, session_id. The verifier always writes its committed
// prefix hash; the round is absent when the window did not read.
struct rejection_frame {
  std::string session_id;
  peer_error_code code = peer_error_code::bad_frame;
  std::optional<std::uint64_t> round;
  std::optional<std::string> prefix_hash;

  friend bool operator==(const rejection_frame&, const rejection_frame&) = default;
};

// A window or commit that does not fit the committed prefix. Wire order:
// reason, round, session_id.
struct cancel_round_frame {
  std::string session_id;
  std::uint64_t round = 0;
  prefix_mismatch reason = prefix_mismatch::parent_mismatch;

  friend bool operator==(const cancel_round_frame&, const cancel_round_frame&) = default;
};

// Writers. They cannot fail.
nlohmann::json draft_window_value(const draft_window_proposal& p);
nlohmann::json verify_result_value(const verify_drafts_result& r);
nlohmann::json prefix_commit_value(const wire_prefix_commit& c);
nlohmann::json rejection_frame_value(const rejection_frame& f);
nlohmann::json cancel_round_value(const cancel_round_frame& f);

// Why a strict reader refused a value: checked in this order, the first
// failure wins.
enum class strict_read_errc {
  not_an_object = 1,  // the value is not a JSON object
  missing_member,     // the first absent member in declared order
  foreign_member,     // the first member the record does not have, in byte order of the names
  bad_value,          // a member whose value does not read by its type
};

struct strict_read_error {
  strict_read_errc code = strict_read_errc::not_an_object;
  std::string member;  // missing_member, foreign_member, bad_value
  json_error value;    // bad_value: the reader's error for that member
};

// "not an object", "missing member `x`", "foreign member `x`" or
// "bad value for `x`: <reader text>".
std::string describe(const strict_read_error& e);

result<draft_window_proposal, strict_read_error> read_draft_window(const nlohmann::json& v);
result<verify_drafts_result, strict_read_error> read_verify_result(const nlohmann::json& v);

// Lenient readers. The commit refuses a member it does not have; the
// rejection and cancel frames skip one. A rejection frame's `round` and
// `prefix_hash` read as absent when missing or null.
result<wire_prefix_commit, json_error> read_prefix_commit(const nlohmann::json& v);
result<rejection_frame, json_error> read_rejection_frame(const nlohmann::json& v);
result<cancel_round_frame, json_error> read_cancel_round(const nlohmann::json& v);

// How the verifier tells a round frame apart: an object with a member
// `window_tokens` is a window, else one with `accepted_token_ids` a commit.
enum class round_frame_kind { window, commit, other };
round_frame_kind match_draft_window_field(const nlohmann::json& v);

// How the requester tells the reply to a window apart: `nonce_echo` makes a
// result (even beside `code`), else `code` a rejection, else `reason` a
// cancel.
enum class window_reply_kind { result, rejection, cancel, other };
window_reply_kind classify_window_reply(const nlohmann::json& v);

}  // namespace cvn::session
