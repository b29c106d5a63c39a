/*
 * Serves the verifier side of one cooperative draft-verification session over a verify_wire.
 * serve_cooperative_session checks its configuration, reads and vets the offer, lowers the offered
 * budget, sends the accept and creates the session state. It then hands control to round_loop,
 * which receives window frames and commit frames until something ends the session. A window is
 * verified through the engine bridge, signed and sent back as a result. A commit is applied to the
 * session and tells the engine to keep or drop its verdict. The caller and the loop share the
 * session, wire and config by reference, and the summary is filled from the session after the loop
 * returns.
 */
#include "cvn/node/verifydrafts_serve.hpp"

#include <algorithm>
#include <utility>

#include "cvn/identity/peer_id.hpp"
#include "cvn/node/verifydrafts_intake.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::node {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using telemetry::telemetry_level;

// Added to the receive limit while a window is open, so a frame that arrives just after the
// deadline is still read before expiry is checked.
constexpr auto expiry_grace = milliseconds(session::expiry_grace_ms);
// A verdict that claims more tokens than its window is a malformed answer.
constexpr std::string_view malformed_kind = "engine_malformed";

std::string u64_text(std::uint64_t v) { return std::to_string(v); }

// A zero or negative span counts as 0; otherwise the span is truncated to whole milliseconds, so
// 1.9 ms gives 1.
std::uint64_t whole_ms(steady::duration d) {
  if (d <= steady::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

// The offer's budget lowered to the ceiling, field by field; nothing when a
// lowered field falls below the floor.
std::optional<session_budget> negotiate_budget(const session_budget& offered, const session_budget& ceiling,
                                               const session_budget& floor) {
  // Example: an offer of {10, 300, 5000} against a ceiling of {8, 600, 4096} becomes {8, 300,
  // 4096}; with the floor {1, 1, 1} it passes, while an offer with 0 endpoints lowers to 0, which
  // is under the floor, and gives nullopt.
  const session_budget lowered{std::min(offered.max_endpoints, ceiling.max_endpoints),
                               std::min(offered.max_endpoint_seconds, ceiling.max_endpoint_seconds),
                               std::min(offered.max_output_tokens, ceiling.max_output_tokens)};
  if (lowered.max_endpoints < floor.max_endpoints || lowered.max_endpoint_seconds < floor.max_endpoint_seconds ||
      lowered.max_output_tokens < floor.max_output_tokens) {
    return std::nullopt;
  }
  return lowered;
}

// If any floor field were above its ceiling field, every lowered budget would fall under the
// floor, so this is checked once at start-up instead of refusing each offer.
bool floor_within_ceiling(const session_budget& floor, const session_budget& ceiling) {
  return floor.max_endpoints <= ceiling.max_endpoints && floor.max_endpoint_seconds <= ceiling.max_endpoint_seconds &&
         floor.max_output_tokens <= ceiling.max_output_tokens;
}

// The first check of the offer that fails, in the order the verifier makes
// them; `lowered` receives the granted budget.
std::optional<session_reject_reason> offer_refusal(const session::session_offer& offer,
                                                   const verifier_session_config& config, std::string_view own_hash,
                                                   session_budget& lowered) {
  // The preset must be one of the configured presets; the profile, the parameter hash and the
  // backend must then match exactly.
  if (std::find(config.presets.begin(), config.presets.end(), offer.preset) == config.presets.end()) {
    return session_reject_reason::preset_unavailable;
  }
  if (offer.profile_id != config.profile_id) return session_reject_reason::profile_mismatch;
  if (offer.generation_params_hash != own_hash) return session_reject_reason::params_mismatch;
  if (offer.verifier_backend != config.engine.backend) return session_reject_reason::backend_mismatch;
  auto budget = negotiate_budget(offer.budget, config.budget_ceiling, config.budget_floor);
  if (!budget) return session_reject_reason::budget_infeasible;
  // lowered is written only when every check passes; on a refusal it keeps whatever the caller put
  // there.
  lowered = *budget;
  return std::nullopt;
}

// The rounds of one accepted session (the loop after the SessionAccept).
class round_loop {
 public:
  // Only references are kept to the session, wire, config and telemetry, so all four must outlive
  // the loop; the bridge is shared through its pointer.
  round_loop(session::verify_session& s, verify_wire& wire, const verifier_session_config& config,
             std::shared_ptr<verify_engine_bridge> bridge, telemetry::telemetry& events)
      : s_(s), wire_(wire), config_(config), bridge_(std::move(bridge)), events_(events) {}

  // Loops until a handler or a check gives an end reason. Each pass charges elapsed time, expires
  // an overdue window, picks a receive limit and dispatches one frame.
  asio::awaitable<session_end_reason> run() {
    last_tick_ = steady_now();
    last_activity_ = last_tick_;
    for (;;) {
      // The time account: every pass charges what passed since the last.
      const std::uint64_t now_ms = wall_now();
      const auto now = steady_now();
      // Saturating addition keeps spent_ms from wrapping on a very long session.
      s_.spent_ms = session::saturating_add(s_.spent_ms, whole_ms(now - last_tick_));
      last_tick_ = now;

      if (s_.window) {
        // The round is read before expire_window, because expiry can clear the window that holds
        // it.
        const std::uint64_t round = s_.window_round;
        if (session::expire_window(s_, now_ms)) {
          events_.record_event(telemetry_level::info, "verifydrafts.round_expired",
                               {{"session", s_.session_id}, {"round", u64_text(round)}});
          // An expired window's verdict is dropped from the engine so it cannot be committed
          // later.
          co_await bridge_->discard_verdict();
        }
      }
      // The session functions set failure_reason when the session state can no longer continue,
      // and this check ends the session as torn down.
      if (s_.failure_reason) co_return end(session_end::torn_down, *s_.failure_reason);

      steady::duration limit{};
      if (!s_.window) {
        const auto idle = now - last_activity_;
        // Idle time counts from the last received frame and applies only between windows; an open
        // window is bounded by its deadline instead.
        if (idle >= config_.idle_limit) co_return end(session_end::idle_timeout);
        // The one-millisecond floor keeps the receive limit from being zero; with an idle_limit of
        // 30 s and 29.9996 s idle, the wait is 1 ms rather than 0.4 ms.
        limit = std::max<steady::duration>(config_.idle_limit - idle, milliseconds(1));
      } else {
        const std::uint64_t left = s_.window_deadline_ms > now_ms ? s_.window_deadline_ms - now_ms : 0;
        // Example: a deadline 500 ms away gives 500 ms plus the grace; a deadline already past
        // gives the grace alone, and a far deadline is capped at max_deadline_ms.
        limit = milliseconds(std::min<std::uint64_t>(left, session::max_deadline_ms)) + expiry_grace;
      }

      auto frame = co_await wire_.recv_frame(limit);
      if (!frame) {
        switch (frame.error().code) {
          // A timeout only starts a new pass, and that pass charges the time, expires the window
          // or ends the session for idleness.
          case wire_errc::timeout: continue;
          case wire_errc::session_closed: co_return end(session_end::client_closed);
          case wire_errc::transport:
            events_.record_event(telemetry_level::warn, "verifydrafts.wire_failure",
                                 {{"session", s_.session_id}, {"what", frame.error().text}});
            co_return end(session_end::client_closed);
        }
      }
      // Any frame received counts as activity, including one that is rejected afterwards.
      last_activity_ = steady_now();

      std::optional<session_end_reason> ended;
      switch (session::match_draft_window_field(*frame)) {
        case session::round_frame_kind::window: ended = co_await on_window(std::move(*frame)); break;
        case session::round_frame_kind::commit: ended = co_await on_commit(*frame); break;
        case session::round_frame_kind::other:
          events_.record_event(telemetry_level::warn, "verifydrafts.unexpected_frame", {{"session", s_.session_id}});
          ended = end(session_end::unexpected_frame, "no such family message");
          break;
      }
      if (ended) co_return std::move(*ended);
    }
  }

 private:
  static session_end_reason end(session_end kind, std::string detail = {}) { return {kind, std::move(detail)}; }

  // The configured clock functions replace the system clocks when they are set.
  std::uint64_t wall_now() const { return config_.clock.wall_ms ? config_.clock.wall_ms() : unix_now_ms(); }
  steady::time_point steady_now() const { return config_.clock.steady ? config_.clock.steady() : steady::now(); }

  // The engine holds a verdict only for a window that is open and answered;
  // any other round end (expired, cleared, a mismatched commit, an open
  // window that admission expired) drops it.
  asio::awaitable<void> settle_engine() {
    if (!s_.window || !s_.window->result) co_await bridge_->discard_verdict();
  }

  // Gives an end reason only when the send fails; nullopt keeps the loop running.
  asio::awaitable<std::optional<session_end_reason>> send_rejection(session::rejection_frame f) {
    const bool sent = co_await send_rejection_frame(config_.io_limit, wire_, std::move(f));
    if (!sent) co_return end(session_end::wire_failure, "send rejection");
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<session_end_reason>> send_cancel(session::cancel_round_frame f) {
    const bool sent = co_await send_cancel_round(config_.io_limit, wire_, std::move(f));
    if (!sent) co_return end(session_end::wire_failure, "send cancel_round");
    co_return std::nullopt;
  }

  // The window is cleared and the verdict dropped before the error is reported, so no later commit
  // can apply to the failed round.
  asio::awaitable<std::optional<session_end_reason>> engine_failed(std::string kind) {
    session::clear_window(s_);
    co_await bridge_->discard_verdict();
    events_.record_event(telemetry_level::error, "verifydrafts.engine_failed",
                         {{"session", s_.session_id}, {"kind", kind}});
    co_return end(session_end::engine_error, std::move(kind));
  }

  asio::awaitable<std::optional<session_end_reason>> on_window(json frame) {
    const std::uint64_t arrival_ms = wall_now();
    // The same wall-clock reading is passed as both time arguments.
    auto admission = session::admit_window(s_, frame, arrival_ms, arrival_ms, wire_.peer_id());
    // Admission may have expired or replaced a previous window, so the engine is settled before
    // anything else is done with it.
    co_await settle_engine();

    if (auto* refused = std::get_if<session::rejection_frame>(&admission)) {
      const peer_error_code code = refused->code;
      auto failure = co_await send_rejection(std::move(*refused));
      // These two close the session whether or not the refusal went out.
      if (code == peer_error_code::cancelled_by_peer || code == peer_error_code::profile_mismatch) {
        co_return end(session_end::frame_rejected, std::string(wire_name(code)));
      }
      // Other refusals leave the session open unless the rejection itself could not be sent.
      co_return failure;
    }
    if (auto* cancel = std::get_if<session::cancel_round_frame>(&admission)) {
      co_return co_await send_cancel(std::move(*cancel));
    }

    const auto& admitted = std::get<session::window_admitted>(admission);
    events_.record_event(telemetry_level::info, "verifydrafts.round_admitted",
                         {{"session", s_.session_id}, {"round", u64_text(admitted.round)}});
    const std::uint64_t now_ms = wall_now();
    // Verification runs only when admission left an open window in the admitted phase; otherwise
    // the loop goes on and nothing else is sent.
    if (!s_.window || s_.phase != session::session_phase::admitted) co_return std::nullopt;

    const std::uint64_t round = s_.window_round;
    // The deadline is checked again after admission; a window already overdue is cleared and
    // answered with deadline_exceeded, carrying its round and the current prefix hash.
    if (s_.window_deadline_ms <= now_ms) {
      session::clear_window(s_);
      session::rejection_frame late{s_.session_id, peer_error_code::deadline_exceeded, round, s_.prefix_hash};
      co_return co_await send_rejection(std::move(late));
    }

    // No deadline interrupts the engine: a window whose deadline passes
    // while it is verified is still answered.
    const std::vector<std::uint32_t> window = s_.window->window_tokens;
    // The tokens are copied so that the same window feeds both the engine call and the
    // accepted-token computation below.
    const std::uint64_t start_ms = wall_now();
    auto step = bridge_->verify_window(window, s_.params);
    auto verdict = co_await std::move(step);
    const std::uint64_t end_ms = wall_now();

    if (!verdict) {
      std::string kind(engine_failure_kind(verdict.error()));
      co_return co_await engine_failed(std::move(kind));
    }
    // Accepting the whole window is allowed and accepting more is malformed; with 4 window tokens,
    // an accepted count of 5 ends the session as an engine error.
    if (verdict->accepted > window.size()) co_return co_await engine_failed(std::string(malformed_kind));

    // The accepted tokens come from the window prefix and the correction, and the new hash chains
    // them onto the parent hash that the window declared.
    const auto tokens = session::accepted_tokens(window, verdict->accepted, verdict->correction);
    auto new_hash = session::next_prefix_hash(s_.window->parent_prefix_hash, tokens);
    // Admission checked the parent's form, so this cannot fail.
    if (!new_hash) co_return co_await engine_failed(std::string(malformed_kind));

    session::verify_drafts_result r;
    r.session_id = s_.session_id;
    r.protocol_version = std::string(session::protocol_id);
    // Post-increment: this result takes the current seq and the next result gets one more.
    r.seq = s_.result_seq++;
    r.round = round;
    r.accepted_prefix_len = verdict->accepted;
    // The divergence point is set only when part of the window was refused; with 4 tokens,
    // accepted 2 gives a divergence point of 2, and accepted 4 gives none.
    if (verdict->accepted < window.size()) r.divergence_point = verdict->accepted;
    r.correction = verdict->correction;
    r.new_prefix_hash = std::move(*new_hash);
    // Example: a start of 1000 and an end of 1250 give 250; a clock that stepped backwards or an
    // unset start of 0 gives 0, and a span over UINT32_MAX is clamped.
    r.verify_pass_ms = start_ms == 0 || end_ms < start_ms
                           ? 0
                           : static_cast<std::uint32_t>(std::min<std::uint64_t>(end_ms - start_ms, UINT32_MAX));
    r.nonce_echo = s_.window->nonce;
    r.sender = s_.verifier_installation_id;
    // The phase moves to verified before signing, but a signing failure ends the session, so that
    // phase is never seen by a later round.
    s_.phase = session::session_phase::verified;

    auto signature = session::sign_verify_drafts_result(r, config_.identity->keys());
    if (!signature) {
      events_.record_event(telemetry_level::error, "verifydrafts.sign_failed",
                           {{"session", s_.session_id}, {"why", session::display_text(signature.error())}});
      co_return end(session_end::engine_error, "sign_failed");
    }
    // The signature is attached before the result is stored, so the stored copy matches what goes
    // on the wire.
    r.signature = std::move(*signature);
    // The commit is compared with the result as it was sent.
    s_.window->result = r;

    events_.record_event(telemetry_level::info, "verifydrafts.round_verified",
                         {{"session", s_.session_id},
                          {"round", u64_text(round)},
                          {"accepted_len", u64_text(r.accepted_prefix_len)},
                          {"verify_pass_ms", u64_text(r.verify_pass_ms)}});
    auto value = session::verify_result_value(r);
    auto sent = co_await wire_.send_frame(config_.io_limit, std::move(value));
    // The result is stored before it is sent, so a failed send ends the session with the verdict
    // still held in the window.
    if (!sent) co_return end(session_end::wire_failure, "send result");
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<session_end_reason>> on_commit(const json& frame) {
    auto commit = session::read_prefix_commit(frame);
    // An unreadable or malformed commit is answered with bad_frame and no round, and the session
    // state is left unchanged.
    if (!commit || !session::check_prefix_commit_form(*commit)) {
      session::rejection_frame unreadable{s_.session_id, peer_error_code::bad_frame, std::nullopt, s_.prefix_hash};
      co_return co_await send_rejection(std::move(unreadable));
    }
    auto outcome = session::apply_commit(s_, *commit);
    std::optional<session_end_reason> failure;
    if (const auto* applied = std::get_if<session::commit_applied>(&outcome)) {
      // The engine keeps its verdict only for a commit that applied; a cancel or a rejection
      // leaves the decision to settle_engine below.
      co_await bridge_->commit_verdict();
      events_.record_event(telemetry_level::info, "verifydrafts.round_committed",
                           {{"session", s_.session_id},
                            {"round", u64_text(applied->round)},
                            {"tokens", u64_text(commit->accepted_token_ids.size())}});
    } else if (auto* cancel = std::get_if<session::cancel_round_frame>(&outcome)) {
      failure = co_await send_cancel(std::move(*cancel));
    } else if (auto* refused = std::get_if<session::rejection_frame>(&outcome)) {
      failure = co_await send_rejection(std::move(*refused));
    }
    // Settling runs after every outcome, so any outcome that leaves no answered window drops the
    // verdict.
    co_await settle_engine();
    // A teardown raised while applying the commit takes precedence over a failed cancel or
    // rejection send.
    if (s_.failure_reason) co_return end(session_end::torn_down, *s_.failure_reason);
    co_return failure;
  }

  session::verify_session& s_;
  verify_wire& wire_;
  const verifier_session_config& config_;
  const std::shared_ptr<verify_engine_bridge> bridge_;
  telemetry::telemetry& events_;
  steady::time_point last_tick_{};
  steady::time_point last_activity_{};
};

}  // namespace

std::uint64_t unix_now_ms() { return unix_time_ms(); }

// Grants all four presets, a budget ceiling of 8 endpoints, 600 endpoint seconds and 4096 output
// tokens, and a floor of 1 in each field; all other fields keep their defaults.
verifier_session_config family_verifier_config(std::string profile_id, std::shared_ptr<const node_identity> identity) {
  verifier_session_config c;
  c.sampling = {std::nullopt, 1.0F, 1.0F, 40};
  c.profile_id = std::move(profile_id);
  c.presets = {execution_preset::fast, execution_preset::balanced, execution_preset::verified,
               execution_preset::maximum};
  c.identity = std::move(identity);
  c.budget_ceiling = {8, 600, 4096};
  c.budget_floor = {1, 1, 1};
  return c;
}

// Gives the text used in telemetry and in engine_error end reasons for each runtime error kind;
// any value outside the listed kinds falls back to engine_malformed.
std::string_view engine_failure_kind(const runtime::runtime_error& e) noexcept {
  switch (e.kind) {
    case runtime::errc::unsupported: return "engine_unsupported";
    case runtime::errc::http: return "engine_http";
    case runtime::errc::timeout: return "engine_timeout";
    case runtime::errc::api: return "engine_api";
    case runtime::errc::malformed_response: return "engine_malformed";
    case runtime::errc::invalid_profile: return "engine_profile";
    case runtime::errc::token_out_of_range: return "engine_token_range";
    case runtime::errc::cancelled: return "engine_cancelled";
    case runtime::errc::not_loaded: return "engine_not_loaded";
    case runtime::errc::invalid_descriptor: return "engine_invalid_descriptor";
  }
  return "engine_malformed";
}

// Every early return fills outcome; accepted stays false until the accept frame has been sent, and
// the round fields are copied only once the loop has run.
asio::awaitable<verifier_session_summary> serve_cooperative_session(verifier_session_config config, verify_wire wire,
                                                                    std::optional<session::pinned_prompt> pinned,
                                                                    std::shared_ptr<verify_engine_bridge> bridge,
                                                                    std::shared_ptr<telemetry::telemetry> telemetry) {
  verifier_session_summary summary;
  summary.peer = wire.peer_id();
  auto& events = *telemetry;

  // Start-up: a faulty configuration fails before anything is read.
  if (config.engine.batch_window_max < 1 || config.engine.batch_window_max > session::window_cap) {
    summary.outcome = setup_failure{"engine disclosure invalid (batch_window_max out of 1..=WINDOW_CAP)"};
    co_return summary;
  }
  if (!floor_within_ceiling(config.budget_floor, config.budget_ceiling)) {
    summary.outcome = setup_failure{"budget floor exceeds the ceiling"};
    co_return summary;
  }
  // The hash of the configured sampling parameters is what the offer's generation_params_hash must
  // equal.
  auto own_hash = session::compute_generation_params_hash(config.sampling);
  if (!own_hash) {
    summary.outcome = setup_failure{params_error_text(own_hash.error())};
    co_return summary;
  }

  // The first frame must be the offer, and it has io_limit to arrive.
  auto frame = co_await wire.recv_frame(config.io_limit);
  if (!frame) {
    summary.outcome = frame.error().code == wire_errc::timeout
                          ? session_end_reason{session_end::offer_timeout, {}}
                          : session_end_reason{session_end::wire_failure, "recv offer"};
    co_return summary;
  }
  auto offer = session::read_session_offer(*frame);
  if (!offer) {
    summary.outcome = session_end_reason{session_end::bad_offer, "offer failed schema"};
    co_return summary;
  }
  if (offer->protocol_version != session::protocol_id) {
    summary.outcome = session_end_reason{session_end::bad_offer, "protocol version"};
    co_return summary;
  }
  // When a pin carrier came first, it must name the same session as the offer.
  if (pinned && pinned->session_id != offer->session_id) {
    summary.outcome = session_end_reason{session_end::bad_offer, "carrier session id mismatch"};
    co_return summary;
  }
  summary.session_id = offer->session_id;

  session_budget granted;
  // The refusal echoes the offer's session id and version; whether it was delivered does not
  // change the outcome.
  if (auto reason = offer_refusal(*offer, config, *own_hash, granted)) {
    std::string echoed_id = offer->session_id;
    std::string echoed_version = offer->protocol_version;
    co_await send_session_reject(config.io_limit, wire, std::move(echoed_id), std::move(echoed_version), *reason);
    events.record_event(telemetry_level::warn, "verifydrafts.offer_rejected",
                        {{"peer", summary.peer}, {"reason", wire_name(*reason)}});
    summary.outcome = session_end_reason{session_end::rejected_offer, std::string(wire_name(*reason))};
    co_return summary;
  }

  // A configured requester key wins; otherwise the key is derived from the peer id, and a peer id
  // that yields no key ends the session as a setup failure.
  std::optional<identity::verifying_key> requester_key = config.requester_key;
  if (!requester_key) {
    auto derived = identity::peer_verifying_key(summary.peer);
    if (!derived) {
      summary.outcome = setup_failure{identity::describe(derived.error())};
      co_return summary;
    }
    requester_key = *derived;
  }

  // The accept carries the lowered budget and the engine disclosure rather than the budget that
  // was offered.
  const session::session_accept accept{offer->session_id, offer->protocol_version, offer->preset, granted,
                                       config.engine};
  auto accept_value = session::session_accept_value(accept);
  auto sent = co_await wire.send_frame(config.io_limit, std::move(accept_value));
  if (!sent) {
    summary.outcome = session_end_reason{session_end::wire_failure, "send accept"};
    co_return summary;
  }
  summary.accepted = true;
  events.record_event(telemetry_level::info, "verifydrafts.offer_accepted",
                      {{"peer", summary.peer},
                       {"preset", wire_name(offer->preset)},
                       {"batch_verify", config.engine.batch_verify ? "true" : "false"}});

  // The session starts from the empty prefix hash and signs with a sender id derived from this
  // node's public key.
  session::verify_session_open open{config.sampling,
                                    offer->session_id,
                                    config.profile_id,
                                    *own_hash,
                                    std::string(session::empty_prefix_hash),
                                    session::sender_id_for_key(config.identity->public_key()),
                                    config.engine.batch_window_max,
                                    *requester_key,
                                    granted,
                                    config.expires_at_ms,
                                    1};
  auto created = session::new_verify_session(std::move(open));
  if (!created) {
    summary.outcome = setup_failure{session_error_text(created.error())};
    co_return summary;
  }
  session::verify_session& s = *created;
  if (pinned) {
    // The pin carrier's sender, seq and nonce are spent: no window may reuse them.
    session::session_snapshot snapshot;
    snapshot.sender_seqs = {{pinned->sender, pinned->seq}};
    snapshot.nonces = {pinned->nonce};
    session::apply_session_snapshot(s, snapshot);
  }

  // The bridge moves into the loop; the summary below is read from the session after the loop has
  // returned.
  round_loop rounds(s, wire, config, std::move(bridge), events);
  auto ended = co_await rounds.run();
  events.record_event(telemetry_level::info, "verifydrafts.session_ended",
                      {{"session", s.session_id},
                       {"reason", display_text(ended.kind)},
                       {"rounds", u64_text(s.last_committed_round)},
                       {"tokens", u64_text(s.committed_tokens)}});
  summary.outcome = std::move(ended);
  summary.final_prefix_hash = s.prefix_hash;
  summary.last_admitted_round = s.last_admitted_round;
  summary.rounds = s.last_committed_round;
  summary.tokens = s.committed_tokens;
  summary.spent_ms = s.spent_ms;
  summary.phase = s.phase;
  co_return summary;
}

}  // namespace cvn::node
