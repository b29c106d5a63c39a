/*
 * Acts as the requester of a cooperative draft-verification session over one peer stream.
 * open_cooperative_session sends, in this order, an optional lease carrier, an optional signed pin
 * carrier, and then the offer. It reads exactly one reply and checks an accept against the offer
 * before it builds the cooperative_session. run_verify_round then works on that
 * cooperative_session: it signs and registers a window proposal, waits for the verifier's reply
 * within round_timeout, and on acceptance appends the tokens and sends a prefix commit. The seq
 * and round counters live in the session and carry over from one round to the next.
 */
#include "cvn/node/verifydrafts_client.hpp"

#include <utility>

#include "cvn/identity/peer_id.hpp"
#include "cvn/node/verifydrafts_wire.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/types/random.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::node {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// A verifier may claim a verify pass this much longer than the round trip
// the requester measured (clock granularity on both sides) before the claim
// counts as a lie.
constexpr std::uint64_t verify_claim_slack_ms = 25;

// Byte counts passed to random_hex for the session id (which gets a "vd-" prefix) and for every
// carrier and proposal nonce.
constexpr std::size_t session_id_bytes = 16;
constexpr std::size_t nonce_bytes = 16;

// Only the kind and text are set. The schema and ineligible paths fill reader_error or accept
// after construction.
cooperative_open_error open_error(open_errc kind, std::string text) { return {kind, std::move(text), {}, {}}; }

round_error round_io(std::string context) { return {round_errc::io, std::move(context)}; }

// The first member where the accept contradicts the offer, in the order
// the requester checks them.
std::optional<std::string> accept_contradiction(const session::session_offer& offer,
                                                const session::session_accept& accept) {
  const auto echo = [](std::string_view member) { return std::string(member) + " echo mismatch"; };
  // The echoes are checked first, so an accept with a wrong session id is reported as an echo
  // mismatch even if its budget is also inflated.
  if (accept.session_id != offer.session_id) return echo("session_id");
  if (accept.protocol_version != offer.protocol_version) return echo("protocol_version");
  if (accept.preset != offer.preset) return echo("preset");
  // A disclosed window must lie in [1, window_cap]: both 0 and window_cap + 1 are refused.
  if (accept.engine.batch_window_max < 1 || accept.engine.batch_window_max > session::window_cap) {
    return std::string("invalid engine disclosure");
  }
  const auto inflated = [](std::string_view member) { return "budget inflated: " + std::string(member); };
  // The accept may narrow each budget member but never raise it; equal values pass.
  if (accept.budget.max_endpoints > offer.budget.max_endpoints) return inflated("max_endpoints");
  if (accept.budget.max_endpoint_seconds > offer.budget.max_endpoint_seconds) return inflated("max_endpoint_seconds");
  if (accept.budget.max_output_tokens > offer.budget.max_output_tokens) return inflated("max_output_tokens");
  return std::nullopt;
}

}  // namespace

void record_verify_ms_lie(telemetry::telemetry& telemetry, std::string_view session_id, std::string_view peer) {
  telemetry.record_event(telemetry::telemetry_level::warn, "verifydrafts.verify_ms_lie",
                         {{"session", session_id}, {"peer", peer}});
}

// Local failures are reported as misconfigured: params hash, randomness, signing, an oversized
// carrier and requester setup. Send or receive failures are open_refused, and malformed or
// unexpected replies are protocol. A reject carries its reason's wire name, a contradicting accept
// is invalid_accept, and a non-matching accept is verifier_ineligible with the accept attached.
asio::awaitable<result<cooperative_session, cooperative_open_error>> open_cooperative_session(
    open_params params, transport::peer_session stream, std::shared_ptr<telemetry::telemetry> telemetry,
    node_identity identity) {
  auto params_hash = session::compute_generation_params_hash(params.sampling);
  if (!params_hash) co_return unexpected(open_error(open_errc::misconfigured, params_error_text(params_hash.error())));
  auto random_id = random_hex(session_id_bytes);
  if (!random_id) co_return unexpected(open_error(open_errc::misconfigured, "no random session id"));
  const std::string session_id = "vd-" + *random_id;
  const std::string sender = session::sender_id_for_key(identity.public_key());
  // From here on, however the session ends, its stream is finished rather
  // than reset: the verifier reads a clean end, not a transport failure.
  auto ex = co_await asio::this_coro::executor;
  verify_wire wire(std::move(ex), std::move(stream));

  // The lease carrier, when given, goes out before the pin carrier and the offer; without one
  // nothing is sent for it.
  if (params.lease) {
    auto value = session::session_lease_value({*params.lease});
    auto sent = co_await wire.send_frame(params.io_timeout, std::move(value));
    if (!sent) co_return unexpected(open_error(open_errc::open_refused, "send lease carrier"));
  }

  // The pin carrier takes seq 1, so with a pin the first proposal is sent with seq 2, and without
  // one with seq 1.
  std::uint64_t next_seq = 1;
  if (params.pin_prompt) {
    // An empty prompt is refused before any randomness is drawn or anything else is sent.
    if (params.pin_prompt->empty()) {
      co_return unexpected(open_error(open_errc::misconfigured, "carrier prompt_tokens must be non-empty"));
    }
    auto nonce = random_hex(nonce_bytes);
    if (!nonce) co_return unexpected(open_error(open_errc::misconfigured, "no random nonce"));
    session::wire_pin_carrier carrier;
    carrier.session_id = session_id;
    carrier.protocol_version = std::string(session::protocol_id);
    carrier.seq = 1;
    carrier.round = 0;
    carrier.profile_id = params.profile_id;
    carrier.generation_params_hash = *params_hash;
    carrier.prompt_tokens = *params.pin_prompt;
    // The commitment is derived from the prompt tokens already copied in. The signature is taken
    // once every other member is set, so nothing may change after it.
    carrier.pin_commitment = session::compute_pin_commitment(carrier.prompt_tokens);
    carrier.nonce = std::move(*nonce);
    carrier.deadline_ms = params.deadline_ms;
    carrier.sender = sender;
    auto signature = session::sign_pin_carrier(carrier, identity.keys());
    if (!signature) co_return unexpected(open_error(open_errc::misconfigured, "pin carrier signing failed"));
    carrier.signature = std::move(*signature);
    // Measured as it is sent, signature included; the conversation is never
    // cut to fit.
    if (session::write_pin_carrier(carrier).size() > session::max_record_bytes) {
      co_return unexpected(open_error(
          open_errc::misconfigured,
          "the rendered conversation exceeds the 256 KiB carrier frame limit (truncating to fit is forbidden)"));
    }
    auto value = session::pin_carrier_value(carrier);
    auto sent = co_await wire.send_frame(params.io_timeout, std::move(value));
    if (!sent) co_return unexpected(open_error(open_errc::open_refused, "send pin carrier"));
    next_seq = 2;
  }

  // The offer carries the same session id and params hash as the carrier, so the verifier can tie
  // the two together.
  const session::session_offer offer{
      session_id,  std::string(session::protocol_id), params.preset, params.budget, params.backend, params.profile_id,
      *params_hash};
  auto offer_value = session::session_offer_value(offer);
  auto offered = co_await wire.send_frame(params.io_timeout, std::move(offer_value));
  if (!offered) co_return unexpected(open_error(open_errc::open_refused, "send offer"));

  // Only one reply is read, bounded by io_timeout.
  auto reply = co_await wire.recv_frame(params.io_timeout);
  if (!reply) co_return unexpected(open_error(open_errc::open_refused, "recv accept"));

  std::optional<session::session_accept> accept;
  switch (session::classify_offer_reply(*reply)) {
    case session::offer_reply_kind::accept: {
      auto read = session::read_session_accept(*reply);
      if (!read) {
        auto e = open_error(open_errc::protocol, "accept schema");
        e.reader_error = read.error().text();
        co_return unexpected(std::move(e));
      }
      accept = std::move(*read);
      break;
    }
    case session::offer_reply_kind::reject: {
      auto read = session::read_session_reject(*reply);
      if (!read) {
        auto e = open_error(open_errc::protocol, "reject schema");
        e.reader_error = read.error().text();
        co_return unexpected(std::move(e));
      }
      co_return unexpected(open_error(open_errc::rejected, std::string(wire_name(read->reason))));
    }
    case session::offer_reply_kind::other:
      co_return unexpected(open_error(open_errc::protocol, "first reply was neither accept nor reject"));
  }

  // A contradiction is treated as a bad accept. An accept that is consistent yet does not match is
  // instead treated as an ineligible verifier, whose accept goes back to the caller.
  if (auto contradiction = accept_contradiction(offer, *accept)) {
    co_return unexpected(open_error(open_errc::invalid_accept, std::move(*contradiction)));
  }
  if (!session::accept_matches_offer(offer, *accept)) {
    telemetry->record_event(telemetry::telemetry_level::info, "verifydrafts.ineligible_verifier",
                            {{"session", session_id}});
    auto e = open_error(open_errc::verifier_ineligible, {});
    e.accept = std::move(*accept);
    co_return unexpected(std::move(e));
  }
  auto requester = session::new_requester_session(session_id, params.profile_id, *params_hash, params.verifier_key);
  if (!requester) {
    co_return unexpected(open_error(open_errc::misconfigured, std::string(session::display_text(requester.error()))));
  }

  // The session starts with no committed tokens, the seq left over from the carriers, and a round
  // counter of 1.
  co_return cooperative_session{std::move(*requester),
                                session::new_verify_time_tracker(),
                                std::move(params),
                                std::move(wire),
                                std::move(*accept),
                                session_id,
                                std::move(*params_hash),
                                {},
                                std::move(identity),
                                next_seq,
                                1};
}

// Works on the session in place, so rounds on one cooperative_session must run one after another.
// Rejection and timeout abandon the proposal and leave next_round unchanged. Acceptance and
// cancellation advance it.
asio::awaitable<result<round_outcome, round_error>> run_verify_round(cooperative_session& cs,
                                                                     std::shared_ptr<telemetry::telemetry> telemetry,
                                                                     std::vector<std::uint32_t> window) {
  const std::uint32_t w = cs.accept.engine.batch_window_max;
  // The window must hold between 1 and min(batch_window_max, window_cap) tokens. For example, with
  // a disclosed max of 8, a 9-token window returns window_too_large with limits {9, 8}.
  if (window.empty() || window.size() > std::min(w, session::window_cap)) {
    co_return unexpected(round_error{round_errc::window_too_large, window_limits{window.size(), w}});
  }
  // A requester that has recorded a failure runs no more rounds.
  if (cs.requester.failure_reason) co_return unexpected(round_error{round_errc::session_torn_down, {}});

  const std::uint64_t r = cs.next_round;
  session::draft_window_proposal proposal;
  proposal.session_id = cs.session_id;
  proposal.protocol_version = std::string(session::protocol_id);
  // seq advances even if this round fails later, so no two proposals in a session share a seq.
  proposal.seq = cs.next_seq++;
  proposal.round = r;
  proposal.profile_id = cs.params.profile_id;
  // Chains the proposal to the prefix the requester has committed so far.
  proposal.parent_prefix_hash = cs.requester.prefix_hash;
  proposal.generation_params_hash = cs.generation_params_hash;
  proposal.window_tokens = std::move(window);
  proposal.proposer_id = identity::peer_id_for_key(cs.identity.public_key());
  auto nonce = random_hex(nonce_bytes);
  if (!nonce) co_return unexpected(round_io("sign request"));
  proposal.nonce = std::move(*nonce);
  proposal.deadline_ms = cs.params.deadline_ms;
  proposal.sender = session::sender_id_for_key(cs.identity.public_key());

  auto signature = session::sign_verify_drafts(proposal, cs.identity.keys());
  if (!signature) co_return unexpected(round_io("sign request"));
  proposal.signature = std::move(*signature);
  // Registration lets check_verify_result match the reply to this proposal; a refusal means the
  // session is torn down.
  if (!session::register_proposal(cs.requester, proposal)) {
    co_return unexpected(round_error{round_errc::session_torn_down, {}});
  }

  auto proposal_value = session::draft_window_value(proposal);
  // The clock starts before the send, so round_trip_ms covers the send, the verify pass and the
  // receive.
  const auto started = steady::now();
  auto sent = co_await cs.wire.send_frame(cs.params.io_timeout, std::move(proposal_value));
  if (!sent) co_return unexpected(round_io("send request"));

  const std::string& verifier = cs.wire.peer_id();
  // One deadline covers every read in this round. For example, with a 5 s round_timeout, a late
  // answer skipped after 2 s leaves 3 s for the real one.
  const auto until = started + cs.params.round_timeout;
  for (;;) {
    const auto left = until - steady::now();
    std::optional<wire_result<json>> reply;
    // Once the deadline has passed, a timeout is produced without reading again.
    if (left > steady::duration::zero()) {
      reply = co_await cs.wire.recv_frame(left);
    } else {
      reply = unexpected(wire_error{wire_errc::timeout, {}});
    }
    // Only a timeout abandons the proposal; any other wire error returns io with the proposal
    // still registered.
    if (!*reply) {
      if (reply->error().code == wire_errc::timeout) {
        session::abandon_proposal(cs.requester);
        co_return unexpected(round_error{round_errc::timed_out, {}});
      }
      co_return unexpected(round_io("recv result"));
    }
    const json& frame = **reply;
    // Measured for each frame, so a skipped frame does not reset the start time.
    const std::uint64_t round_trip_ms = whole_ms_since(started);

    switch (session::classify_window_reply(frame)) {
      case session::window_reply_kind::result: {
        auto result = session::read_verify_result(frame);
        auto check = session::check_verify_result(cs.requester, frame, verifier);
        if (const auto* ignored = std::get_if<session::ignored_result>(&check)) {
          // The answer to a window this session gave up on: it arrived late
          // and stands in for nothing; this round's answer may still come.
          if (ignored->reason == session::ignored_reason::spent_nonce) continue;
          // Every ignored reason other than a spent nonce ends the round as dropped.
          co_return unexpected(round_error{round_errc::dropped, ignored->reason});
        }
        if (const auto* v = std::get_if<session::violating_result>(&check)) {
          co_return unexpected(round_error{round_errc::violation, v->violation});
        }
        if (const auto* v = std::get_if<session::fatal_result>(&check)) {
          co_return unexpected(round_error{round_errc::torn_down, v->violation});
        }
        auto& accepted = std::get<session::accepted_result>(check);

        // Tokens are committed locally before the commit frame is sent, so a failed send still
        // leaves them appended.
        cs.next_round = r + 1;
        cs.committed_tokens.insert(cs.committed_tokens.end(), accepted.accepted_tokens.begin(),
                                   accepted.accepted_tokens.end());
        session::observe_verify_time(cs.verify_times, verifier, round_trip_ms);
        round_outcome out;
        out.accepted_tokens = std::move(accepted.accepted_tokens);
        out.new_prefix_hash = result->new_prefix_hash;
        out.divergence_point = result->divergence_point;
        out.correction = result->correction;
        out.round = r;
        out.round_trip_ms = round_trip_ms;
        out.accepted_prefix_len = result->accepted_prefix_len;
        out.verify_pass_ms = result->verify_pass_ms;
        // The claimed verify time may exceed the measured round trip by at most 25 ms. For
        // example, a 40 ms round trip allows up to 65 ms, while a claim of 70 ms counts as a lie.
        // The result is still returned, only flagged.
        if (round_trip_ms + verify_claim_slack_ms < result->verify_pass_ms) {
          ++session::verify_time_entry_of(cs.verify_times, verifier).lie_count;
          out.verify_ms_lie = true;
          record_verify_ms_lie(*telemetry, cs.session_id, verifier);
        }

        // The commit repeats the parent hash sent in the proposal and the new hash the verifier
        // reported.
        const session::wire_prefix_commit commit{cs.session_id,
                                                 r,
                                                 proposal.parent_prefix_hash,
                                                 out.accepted_tokens,
                                                 result->new_prefix_hash,
                                                 cs.params.profile_id,
                                                 cs.generation_params_hash,
                                                 proposal.sender};
        auto commit_value = session::prefix_commit_value(commit);
        auto committed = co_await cs.wire.send_frame(cs.params.io_timeout, std::move(commit_value));
        if (!committed) co_return unexpected(round_io("send commit"));
        co_return out;
      }
      case session::window_reply_kind::rejection: {
        auto rejection = session::read_rejection_frame(frame);
        if (!rejection) co_return unexpected(round_io("reject schema"));
        session::abandon_proposal(cs.requester);
        co_return unexpected(round_error{round_errc::rejected, std::move(*rejection)});
      }
      case session::window_reply_kind::cancel: {
        auto cancel = session::read_cancel_round(frame);
        if (!cancel) co_return unexpected(round_io("cancel schema"));
        session::abandon_proposal(cs.requester);
        // A cancelled round is not reused: the next proposal takes round r + 1.
        cs.next_round = r + 1;
        co_return unexpected(round_error{round_errc::cancelled, std::move(*cancel)});
      }
      case session::window_reply_kind::other:
        session::abandon_proposal(cs.requester);
        co_return unexpected(round_io("unexpected reply frame"));
    }
  }
}

}  // namespace cvn::node
