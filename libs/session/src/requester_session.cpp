/*
 * Keeps the requester's side of a session: at most one pending proposal, the nonces already spent,
 * and the checks a verify result must pass before it advances the prefix hash. register_proposal
 * replaces any pending proposal and spends its nonce. check_verify_result reads a result and
 * checks its signature, peer, nonce and fields in a fixed order; on success it spends the nonce
 * and adopts the result's seq, round and prefix hash. Violations are counted per peer, and the
 * second from one peer fails the session, after which proposals are refused and results ignored.
 */
#include "cvn/session/requester_session.hpp"

#include "cvn/identity/peer_id.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/session/signing.hpp"

namespace cvn::session {

namespace {

// A violation is counted for the stream's peer; the second from one peer
// fails the session. Nothing else changes: the proposal stays pending.
result_check record_result_violation(requester_session& s, std::string_view peer_id, result_violation v) {
  // operator[] starts a new peer's count at 0, so only that peer's first violation returns
  // violating_result.
  auto& count = s.violations_by_peer[std::string(peer_id)];
  ++count;
  if (count < 2) return violating_result{v};
  s.failure_reason = std::string(failure_verify_result_violation);
  return fatal_result{v};
}

}  // namespace

// The verifier's sender id and peer id are derived from its key once here, so later checks compare
// strings. The prefix starts at empty_prefix_hash.
result<requester_session, requester_session_errc> new_requester_session(std::string session_id, std::string profile_id,
                                                                        std::string generation_params_hash,
                                                                        const identity::verifying_key& verifier_key) {
  if (!is_profile_id(profile_id)) return unexpected(requester_session_errc::bad_profile_id);
  if (!is_hash_hex(generation_params_hash)) return unexpected(requester_session_errc::bad_params_hash);
  return requester_session{
      .last_result_seq = std::nullopt,
      .last_verified_round = std::nullopt,
      .session_id = std::move(session_id),
      .profile_id = std::move(profile_id),
      .generation_params_hash = std::move(generation_params_hash),
      .verifier_installation_id = sender_id_for_key(verifier_key.bytes()),
      .verifier_peer_id = identity::peer_id_for_key(verifier_key.bytes()),
      .prefix_hash = std::string(empty_prefix_hash),
      .pending = std::nullopt,
      .failure_reason = std::nullopt,
      .spent_nonces = {},
      .violations_by_peer = {},
      .verifier_key = verifier_key,
  };
}

// A failed session refuses with no field name; otherwise the refusal names the first field that
// differs. Calling abandon_proposal first spends the replaced proposal's nonce, so a late result
// for it is ignored rather than counted.
result<void, proposal_refusal> register_proposal(requester_session& s, const draft_window_proposal& p) {
  if (s.failure_reason) return unexpected(proposal_refusal{});
  if (p.session_id != s.session_id) return unexpected(proposal_refusal{"session_id"});
  if (p.profile_id != s.profile_id) return unexpected(proposal_refusal{"profile_id"});
  if (p.generation_params_hash != s.generation_params_hash) {
    return unexpected(proposal_refusal{"generation_params_hash"});
  }
  abandon_proposal(s);
  s.pending = pending_proposal{p.nonce, p.profile_id, p.parent_prefix_hash, p.window_tokens, p.round, p.seq};
  return {};
}

// Returns false and changes nothing when no proposal is pending.
bool abandon_proposal(requester_session& s) {
  if (!s.pending) return false;
  s.spent_nonces.insert(std::move(s.pending->nonce));
  s.pending.reset();
  return true;
}

// The order matters. A failed session ignores frames without reading them. The spent-nonce and
// unsolicited checks come only after the signature and peer checks, so a signed result from the
// verifier for an abandoned proposal is ignored, while one from any other peer is counted.
result_check check_verify_result(requester_session& s, const nlohmann::json& frame, std::string_view peer_id) {
  using k = result_violation_kind;
  if (s.failure_reason) return ignored_result{ignored_reason::session_failed};
  auto read = read_verify_result(frame);
  if (!read) return record_result_violation(s, peer_id, {k::unreadable, {}});
  const verify_drafts_result& r = *read;
  if (!verify_verify_drafts_result_signature(r, s.verifier_key)) {
    return record_result_violation(s, peer_id, {k::bad_signature, {}});
  }
  if (peer_id != s.verifier_peer_id) return record_result_violation(s, peer_id, {k::wrong_peer, {}});
  if (s.spent_nonces.contains(r.nonce_echo)) return ignored_result{ignored_reason::spent_nonce};
  if (!s.pending) return ignored_result{ignored_reason::unsolicited};
  const pending_proposal& p = *s.pending;
  if (r.nonce_echo != p.nonce) return record_result_violation(s, peer_id, {k::nonce_mismatch, {}});
  if (r.session_id != s.session_id) return record_result_violation(s, peer_id, {k::field_mismatch, "session_id"});
  if (r.protocol_version != protocol_id) {
    return record_result_violation(s, peer_id, {k::field_mismatch, "protocol_version"});
  }
  if (r.round != p.round) return record_result_violation(s, peer_id, {k::field_mismatch, "round"});
  // seq must rise strictly above the last accepted result's seq. Before any result has been
  // accepted, every seq passes.
  if (s.last_result_seq && r.seq <= *s.last_result_seq) {
    return record_result_violation(s, peer_id, {k::field_mismatch, "seq"});
  }
  if (r.accepted_prefix_len > p.window_tokens.size()) {
    return record_result_violation(s, peer_id, {k::overlong_acceptance, {}});
  }
  // Accepting the whole window requires no divergence point; otherwise the divergence point must
  // equal the accepted length. For a 4-token window, length 4 needs no divergence point, and
  // length 2 needs divergence point 2.
  const bool whole = r.accepted_prefix_len == p.window_tokens.size();
  const bool consistent = whole ? !r.divergence_point : r.divergence_point == r.accepted_prefix_len;
  if (!consistent) return record_result_violation(s, peer_id, {k::divergence_inconsistent, {}});
  auto accepted = accepted_tokens(p.window_tokens, r.accepted_prefix_len, r.correction);
  // The hash is recomputed from the proposal's own parent and window instead of being trusted. A
  // parent that is not a valid hash also counts as a mismatch.
  const auto expected = next_prefix_hash(p.parent_prefix_hash, accepted);
  if (!expected || *expected != r.new_prefix_hash) {
    return record_result_violation(s, peer_id, {k::prefix_hash_mismatch, {}});
  }
  // Only here does the session change: the spent nonce makes a repeat of this result be ignored.
  s.spent_nonces.insert(p.nonce);
  s.pending.reset();
  s.last_result_seq = r.seq;
  s.prefix_hash = r.new_prefix_hash;
  s.last_verified_round = r.round;
  return accepted_result{std::move(accepted)};
}

// Every budget member may only shrink or stay the same. The window limit must lie in
// 1..window_cap, batch verification must be on, and the backend must equal the one offered.
bool accept_matches_offer(const session_offer& offer, const session_accept& accept) {
  const auto& e = accept.engine;
  return accept.session_id == offer.session_id && accept.protocol_version == offer.protocol_version &&
         accept.preset == offer.preset && e.batch_window_max >= 1 && e.batch_window_max <= window_cap &&
         e.batch_verify && e.backend == offer.verifier_backend &&
         accept.budget.max_endpoints <= offer.budget.max_endpoints &&
         accept.budget.max_endpoint_seconds <= offer.budget.max_endpoint_seconds &&
         accept.budget.max_output_tokens <= offer.budget.max_output_tokens;
}

// An entry is created on first use from the tracker's defaults.
verify_time_entry& verify_time_entry_of(verify_time_tracker& t, std::string_view peer_id) {
  auto it = t.entries.find(peer_id);
  if (it == t.entries.end()) {
    it = t.entries.emplace(std::string(peer_id), verify_time_entry{false, 0, t.weight, 0}).first;
  }
  return it->second;
}

// The first measurement becomes the average. Later ones blend in with the entry's weight on the
// new sample: weight 0.25, average 100 and a 200 ms measurement give 0.25·200 + 0.75·100 = 125.
void observe_verify_time(verify_time_tracker& t, std::string_view peer_id, std::uint64_t measured_ms) {
  auto& e = verify_time_entry_of(t, peer_id);
  const auto measured = static_cast<double>(measured_ms);
  e.average_ms = e.seen ? measured * e.weight + (1 - e.weight) * e.average_ms : measured;
  e.seen = true;
}

}  // namespace cvn::session
