/*
 * Holds the verifier's state machine for one session. new_verify_session validates the opening and
 * builds the state; admit_window checks each proposed window and moves the phase from idle through
 * admitting to admitted, or back to the phase it had before. apply_commit advances the prefix hash
 * chain when a commit matches the open window's recorded result. expire_window and clear_window
 * drop a stale window. Replay guards (per-sender seq and seen nonces), a latched failure_reason
 * and a bounded memory of committed rounds are shared across these calls. validate_pin_carrier
 * separately checks the carrier that opens a session.
 */
#include "cvn/session/verify_session.hpp"

#include <algorithm>
#include <limits>

#include "cvn/identity/peer_id.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"

namespace cvn::session {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The rejection always carries the session's current prefix hash, not the one the peer proposed.
rejection_frame make_rejection(const verify_session& s, std::optional<std::uint64_t> round, peer_error_code code) {
  return {s.session_id, code, round, s.prefix_hash};
}

cancel_round_frame make_cancel(const verify_session& s, std::uint64_t round, prefix_mismatch reason) {
  return {s.session_id, round, reason};
}

// insert_or_assign lets a re-recorded round update its hash without a second order entry. Rounds
// past committed_round_memory are evicted oldest first, so a late duplicate of an evicted round is
// answered in apply_commit with a round_mismatch cancel rather than commit_duplicate.
void record_committed_round(verify_session& s, std::uint64_t round, const std::string& hash) {
  auto [it, inserted] = s.committed_rounds.insert_or_assign(round, hash);
  (void)it;
  if (inserted) s.committed_order.push_back(round);
  while (s.committed_rounds.size() > committed_round_memory) {
    s.committed_rounds.erase(s.committed_order.front());
    s.committed_order.pop_front();
  }
}

// Every check of a proposed window but its sender's peer id (size and form,
// signature, session, expiry, replays, profile, round and prefix, window
// size, budget, deadline), then what an admitted window records; the caller
// moves the session's phase around them.
window_admission check_window(verify_session& s, const nlohmann::json& frame, std::uint64_t arrival_ms,
                              std::uint64_t now_ms) {
  // Size is checked before parsing; the round is not yet known, so none is reported.
  if (verify_drafts_to_json(frame).size() > max_record_bytes) {
    return make_rejection(s, std::nullopt, peer_error_code::payload_too_large);
  }
  auto read = read_draft_window(frame);
  if (!read) return make_rejection(s, std::nullopt, peer_error_code::bad_frame);
  const draft_window_proposal& p = *read;
  // From here on, every rejection carries the proposal's round.
  const auto reject = [&](peer_error_code code) -> window_admission { return make_rejection(s, p.round, code); };

  if (p.protocol_version != protocol_id || !is_hash_hex(p.parent_prefix_hash) ||
      !is_hash_hex(p.generation_params_hash) || !is_profile_id(p.profile_id)) {
    return reject(peer_error_code::bad_frame);
  }
  // The signature is checked against the requester key before any comparison with session state.
  if (!verify_verify_drafts_signature(p, s.requester_key)) return reject(peer_error_code::bad_frame);
  if (p.session_id != s.session_id || p.generation_params_hash != s.generation_params_hash) {
    return reject(peer_error_code::bad_frame);
  }
  // Once a failure is latched, every later window is refused as cancelled_by_peer.
  if (s.failure_reason) return reject(peer_error_code::cancelled_by_peer);
  if (now_ms >= s.expires_at_ms) return reject(peer_error_code::expired_token);
  // seq must rise strictly per sender: after 5, a second 5 is a replay and 6 passes.
  if (auto last = s.last_seq_by_sender.find(p.sender); last != s.last_seq_by_sender.end() && p.seq <= last->second) {
    return reject(peer_error_code::replayed_request);
  }
  if (s.seen_nonces.contains(p.nonce)) return reject(peer_error_code::replayed_request);
  // This is the one refusal that changes state: the mismatch count rises and the failure is
  // latched, so later windows and commits are refused too.
  if (p.profile_id != s.profile_id) {
    ++s.mismatches_by_sender[p.sender];
    s.failure_reason = std::string(failure_profile_mismatch);
    return reject(peer_error_code::profile_mismatch);
  }
  // A stale round or a wrong parent gets a cancel frame rather than a rejection, and state is left
  // untouched.
  if (p.round <= s.last_admitted_round) return make_cancel(s, p.round, prefix_mismatch::round_mismatch);
  if (p.parent_prefix_hash != s.prefix_hash) return make_cancel(s, p.round, prefix_mismatch::parent_mismatch);
  // Only one window may be open; a second one is refused even when it is new.
  if (s.window) {
    return reject(p.nonce == s.window->nonce ? peer_error_code::replayed_request : peer_error_code::bad_frame);
  }
  // The limit is the smaller of the session's and the global cap: with batch_window_max 8 and
  // window_cap 16, nine tokens are refused.
  if (p.window_tokens.size() > std::min(s.batch_window_max, window_cap)) {
    return reject(peer_error_code::payload_too_large);
  }
  if (saturating_add(s.committed_tokens, p.window_tokens.size()) > s.budget.max_output_tokens) {
    return reject(peer_error_code::overloaded);
  }
  const std::uint64_t d = clamp_deadline_ms(p.deadline_ms);
  // A budget too large to count in milliseconds never runs out.
  if (s.budget.max_endpoint_seconds <= u64_max / 1000 &&
      s.budget.max_endpoint_seconds * 1000 < saturating_add(saturating_add(s.spent_ms, d), expiry_grace_ms)) {
    return reject(peer_error_code::overloaded);
  }
  // The deadline counts from arrival, so time lost before these checks still counts against it.
  const std::uint64_t deadline = saturating_add(arrival_ms, d);
  if (now_ms >= deadline) return reject(peer_error_code::deadline_exceeded);

  // The replay guards and round move forward only once every check has passed.
  s.last_seq_by_sender[p.sender] = p.seq;
  s.seen_nonces.insert(p.nonce);
  s.last_admitted_round = p.round;
  // The tokens are moved out of the read record; p is not read after this. The result slot starts
  // empty, and apply_commit accepts no commit until it is set.
  s.window = open_window{p.nonce, p.parent_prefix_hash, std::move(read->window_tokens), std::nullopt};
  s.window_round = p.round;
  s.window_deadline_ms = deadline;
  return window_admitted{p.round, deadline};
}

}  // namespace

// The prefix hash is validated by chaining it with no tokens, and any error is returned as is.
// batch_window_max must lie in [1, window_cap], and all three budget limits must be nonzero. Both
// requester ids are derived from the requester key.
result<verify_session, session_record_error> new_verify_session(verify_session_open open) {
  if (auto h = next_prefix_hash(open.prefix_hash, {}); !h) return unexpected(std::move(h).error());
  if (open.batch_window_max < 1 || open.batch_window_max > window_cap) {
    return unexpected(session_record_error{session_record_errc::engine_disclosure_invalid, {}});
  }
  if (open.budget.max_endpoints < 1 || open.budget.max_endpoint_seconds < 1 || open.budget.max_output_tokens < 1) {
    return unexpected(session_record_error{session_record_errc::budget_zero, {}});
  }
  const auto& key = open.requester_key.bytes();
  return verify_session{
      .params = open.params,
      .session_id = std::move(open.session_id),
      .profile_id = std::move(open.profile_id),
      .generation_params_hash = std::move(open.generation_params_hash),
      .requester_installation_id = sender_id_for_key(key),
      .requester_peer_id = identity::peer_id_for_key(key),
      .verifier_installation_id = std::move(open.verifier_installation_id),
      .prefix_hash = std::move(open.prefix_hash),
      .window = std::nullopt,
      .window_round = 0,
      .window_deadline_ms = 0,
      .failure_reason = std::nullopt,
      .batch_window_max = open.batch_window_max,
      .committed_rounds = {},
      .committed_order = {},
      .seen_nonces = {},
      .last_seq_by_sender = {},
      .mismatches_by_sender = {},
      .requester_key = open.requester_key,
      .last_committed_round = 0,
      .last_admitted_round = 0,
      .budget = open.budget,
      .committed_tokens = 0,
      .spent_ms = 0,
      .expires_at_ms = open.expires_at_ms,
      .phase = session_phase::idle,
      .result_seq = open.first_result_seq,
  };
}

// A committed phase returns to idle so the next window can be taken. Expiry runs before the peer
// check, so a stale window is cleared even on a call from a wrong peer.
window_admission admit_window(verify_session& s, const nlohmann::json& frame, std::uint64_t arrival_ms,
                              std::uint64_t now_ms, std::string_view peer_id) {
  if (s.phase == session_phase::committed) s.phase = session_phase::idle;
  expire_window(s, now_ms);
  // The one check that check_window leaves out.
  if (peer_id != s.requester_peer_id) return make_rejection(s, std::nullopt, peer_error_code::bad_frame);
  const session_phase before = s.phase;
  s.phase = session_phase::admitting;
  auto outcome = check_window(s, frame, arrival_ms, now_ms);
  // A refused window restores the phase from before the call.
  s.phase = std::holds_alternative<window_admitted>(outcome) ? session_phase::admitted : before;
  return outcome;
}

commit_outcome apply_commit(verify_session& s, const wire_prefix_commit& c) {
  const auto reject = [&](peer_error_code code) -> commit_outcome { return make_rejection(s, c.round, code); };
  if (s.failure_reason) return reject(peer_error_code::cancelled_by_peer);
  if (c.session_id != s.session_id || c.generation_params_hash != s.generation_params_hash) {
    return reject(peer_error_code::bad_frame);
  }
  if (c.sender != s.requester_installation_id) return reject(peer_error_code::bad_frame);
  if (c.profile_id != s.profile_id) {
    ++s.mismatches_by_sender[c.sender];
    s.failure_reason = std::string(failure_profile_mismatch);
    return reject(peer_error_code::profile_mismatch);
  }
  if (c.round <= s.last_committed_round) {
    // A re-sent commit for a remembered round with the same new hash is a harmless duplicate; any
    // other commit at or below the last committed round is cancelled.
    if (auto it = s.committed_rounds.find(c.round); it != s.committed_rounds.end() && it->second == c.new_prefix_hash) {
      return commit_duplicate{};
    }
    return make_cancel(s, c.round, prefix_mismatch::round_mismatch);
  }
  // With no open window, a round not beyond the last admitted one cannot be committed.
  if (!s.window && c.round <= s.last_admitted_round) return make_cancel(s, c.round, prefix_mismatch::round_mismatch);
  if (c.previous_prefix_hash != s.prefix_hash) return make_cancel(s, c.round, prefix_mismatch::parent_mismatch);

  // A match needs an open window of this round holding a result, a commit that agrees with its
  // tokens and result, and a chained hash equal to the commit's new_prefix_hash.
  const bool matches = s.window && s.window_round == c.round && s.window->result &&
                       commit_matches_result(c, s.window->window_tokens, *s.window->result);
  const auto chained = next_prefix_hash(s.prefix_hash, c.accepted_token_ids);
  if (matches && chained && *chained == c.new_prefix_hash) {
    s.last_committed_round = c.round;
    s.prefix_hash = c.new_prefix_hash;
    // The budget counts accepted tokens, not the size of the window.
    s.committed_tokens = saturating_add(s.committed_tokens, c.accepted_token_ids.size());
    record_committed_round(s, c.round, c.new_prefix_hash);
    s.window.reset();
    s.phase = session_phase::committed;
    return commit_applied{c.round};
  }
  // The counter is shared with profile mismatches: a sender's first commit mismatch only clears
  // the window, and a second latches commit_mismatch. The prefix hash stays where it was.
  if (++s.mismatches_by_sender[c.sender] >= 2) s.failure_reason = std::string(failure_commit_mismatch);
  clear_window(s);
  return make_cancel(s, c.round, prefix_mismatch::commit_mismatch);
}

// Only a window waiting in the admitted or verified phase can expire, and only once its deadline
// plus the grace has passed; true means it was cleared.
bool expire_window(verify_session& s, std::uint64_t now_ms) {
  const bool waiting = s.phase == session_phase::admitted || s.phase == session_phase::verified;
  if (!waiting || !s.window || now_ms < saturating_add(s.window_deadline_ms, expiry_grace_ms)) return false;
  clear_window(s);
  return true;
}

// Round counters are left alone, so the dropped window's round cannot be admitted again.
void clear_window(verify_session& s) {
  s.window.reset();
  s.phase = session_phase::idle;
}

// Only fields the snapshot holds overwrite the session, and a false profile_mismatch never clears
// a latched failure. Sender seqs overwrite per sender, even to a lower value, while nonces are
// only added.
void apply_session_snapshot(verify_session& s, const session_snapshot& snapshot) {
  if (snapshot.profile_mismatch) s.failure_reason = std::string(failure_profile_mismatch);
  if (snapshot.expires_at_ms) s.expires_at_ms = *snapshot.expires_at_ms;
  if (snapshot.committed_tokens) s.committed_tokens = *snapshot.committed_tokens;
  if (snapshot.spent_ms) s.spent_ms = *snapshot.spent_ms;
  if (snapshot.last_admitted_round) s.last_admitted_round = *snapshot.last_admitted_round;
  for (const auto& [sender, seq] : snapshot.sender_seqs) s.last_seq_by_sender[sender] = seq;
  for (const auto& nonce : snapshot.nonces) s.seen_nonces.insert(nonce);
}

// Checks form only; nothing here is compared with session state.
bool check_prefix_commit_form(const wire_prefix_commit& c) {
  return is_profile_id(c.profile_id) && is_hash_hex(c.previous_prefix_hash) && is_hash_hex(c.new_prefix_hash) &&
         is_hash_hex(c.generation_params_hash);
}

// Checks run in order: form, the key belongs to the authenticated peer, the signature, agreement
// with the session (profile, params, pin commitment, prompt size), and finally the deadline. The
// deadline returned is absolute, counted from arrival.
result<pinned_prompt, pin_carrier_refusal> validate_pin_carrier(const wire_pin_carrier& c,
                                                                const pin_carrier_check& check) {
  const auto refuse = [](auto why) { return unexpected(pin_carrier_refusal(why)); };
  if (c.protocol_version != protocol_id) return refuse(pin_carrier_code::protocol_version);
  // Only round 0 opens a session, and seq 0 is refused.
  if (c.round != 0) return refuse(pin_carrier_code::round_not_session_open);
  if (c.seq == 0) return refuse(pin_carrier_code::seq_baseline);
  if (c.prompt_tokens.empty()) return refuse(pin_carrier_code::empty_prompt_tokens);
  if (!is_hash_hex(c.generation_params_hash)) return refuse(pin_carrier_code::params_hash_form);
  if (!is_hash_hex(c.pin_commitment)) return refuse(pin_carrier_code::commitment_form);
  if (identity::peer_id_for_key(check.requester_key.bytes()) != check.peer_id) {
    return refuse(pin_carrier_code::sender_not_authenticated_peer);
  }
  if (!verify_pin_carrier_signature(c, check.requester_key)) return refuse(pin_carrier_code::bad_signature);
  if (check.carriage_refused) return refuse(session_reject_reason::content_carriage_refused);
  if (c.profile_id != check.profile_id) return refuse(session_reject_reason::profile_mismatch);
  if (c.generation_params_hash != check.generation_params_hash) return refuse(session_reject_reason::params_mismatch);
  // The commitment is recomputed from the carried tokens, so a carrier whose tokens differ from
  // its commitment is refused.
  if (c.pin_commitment != compute_pin_commitment(c.prompt_tokens)) return refuse(session_reject_reason::pin_mismatch);
  if (check.prompt_token_limit && c.prompt_tokens.size() > *check.prompt_token_limit) {
    return refuse(session_reject_reason::budget_infeasible);
  }
  const std::uint64_t deadline = saturating_add(check.arrival_ms, clamp_deadline_ms(c.deadline_ms));
  if (check.now_ms >= deadline) return refuse(pin_carrier_expired{});
  return pinned_prompt{c.session_id, c.prompt_tokens, c.nonce, c.sender, c.seq, deadline};
}

}  // namespace cvn::session
