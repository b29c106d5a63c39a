#include "cvn/desktop/family/family_verified_chat.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/verifier_session.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;
using ids = std::vector<std::uint32_t>;
using telemetry::telemetry_level;

constexpr std::string_view reason_no_local_engine = "elected_no_local_engine";
constexpr std::string_view reason_content_contract = "blocked_content_contract";
constexpr std::string_view detail_unrenderable = "unrenderable_conversation";
constexpr std::string_view detail_carrier_too_large = "carrier_exceeds_frame_limit";
constexpr std::string_view reason_selfcheck_unavailable = "selfcheck_unavailable";
constexpr std::string_view reason_draft_unavailable = "draft_unavailable";
constexpr std::string_view reason_local_selfcheck = "local_selfcheck";
constexpr std::string_view reason_deep_unavailable = "deep_verifier_unavailable";
constexpr std::string_view reason_deep_disagreement = "deep_disagreement_recompute";
constexpr std::string_view reason_no_committed = "no_committed_tokens";
constexpr std::string_view reason_detokenize_failed = "detokenize_failed";
constexpr std::string_view reason_empty_reply = "empty_reply";
constexpr std::string_view reason_elected = "elected";

// The conversation as a pin carrier would carry it, with placeholder values
// of the real lengths for everything the session fills in later: the size
// check runs before any peer is dialled.
session::wire_pin_carrier sizing_carrier(std::string profile_id, ids prompt, std::string sender) {
  session::wire_pin_carrier c;
  c.session_id = "vd-0000000000000000";
  c.protocol_version = std::string(session::protocol_id);
  c.seq = 1;
  c.round = 0;
  c.profile_id = std::move(profile_id);
  c.generation_params_hash = std::string(64, '0');
  c.prompt_tokens = std::move(prompt);
  c.pin_commitment = std::string(64, '0');
  c.nonce = std::string(16, '0');
  c.deadline_ms = 120000;
  c.sender = std::move(sender);
  c.signature = std::string(88, '0');
  return c;
}

struct cohort_member {
  std::string peer_id;
  node::cooperative_session session;
};

// What the rounds produced.
struct round_run {
  ids committed;
  std::uint32_t rounds = 0;
  std::optional<std::string> failure;  // why the rounds ended early, if they did
};

// The rounds of one turn. Every verdict the self-check leaves pending is
// settled with what the round commits (nothing when it is not committed),
// so the verify engine's context holds exactly the committed tokens.
struct round_loop {
  telemetry::telemetry& recorder;
  std::shared_ptr<telemetry::telemetry> turn_recorder;  // the session clients'; never read
  std::shared_ptr<runtime::inference_runtime> engine;
  std::shared_ptr<node::verify_engine_bridge> bridge;
  node::cooperative_session& primary;
  std::vector<cohort_member>& cohort;
  const std::string& elected_peer;
  const std::string& profile_id;
  const ids& prompt;
  std::uint32_t limit = 0;
  std::uint32_t window = 1;

  asio::awaitable<round_run> run() {
    round_run out;
    while (out.committed.size() < limit) {
      const auto remaining = static_cast<std::uint32_t>(limit - out.committed.size());
      const std::uint32_t n = std::min(remaining, window);
      ids context = prompt;
      context.insert(context.end(), out.committed.begin(), out.committed.end());
      auto proposing = node::node_propose_tokens(engine, profile_id, std::move(context), n);
      auto draft = co_await std::move(proposing);
      if (!draft) {
        out.failure = std::string(reason_draft_unavailable);
        recorder.record_event(telemetry_level::warn, family_draft_failed_event,
                              {{"phase", "draft"}, {"error", draft.error()}});
        break;
      }
      if (draft->size() > remaining) draft->resize(remaining);
      if (draft->empty()) break;

      auto checking = bridge->verify_window(*draft, family_session_sampling);
      auto own = co_await std::move(checking);
      if (!own) {
        out.failure = std::string(reason_selfcheck_unavailable);
        recorder.record_event(telemetry_level::warn, family_selfcheck_failed_event,
                              {{"phase", "verify"}, {"error", runtime::display_text(own.error())}});
        break;
      }
      if (own->accepted != draft->size()) {
        out.failure = std::string(reason_local_selfcheck);
        const std::string window_text = std::to_string(draft->size());
        const std::string accepted_text = std::to_string(own->accepted);
        recorder.record_event(telemetry_level::info, family_engage_event,
                              {{"phase", "chat"},
                               {"peer", elected_peer},
                               {"engaged", "false"},
                               {"reason", reason_local_selfcheck},
                               {"window", window_text},
                               {"accepted", accepted_text}});
        auto settling = settle(ids{});
        co_await std::move(settling);
        break;
      }

      auto verifying = node::run_verify_round(primary, turn_recorder, *draft);
      auto elected = co_await std::move(verifying);
      if (!elected) {
        out.failure = std::string(node::display_text(elected.error().kind));
        auto settling = settle(ids{});
        co_await std::move(settling);
        break;
      }
      auto asking = verify_with_cohort(*draft, elected->accepted_tokens, elected->divergence_point);
      auto member_failure = co_await std::move(asking);
      if (member_failure) {
        out.failure = std::move(*member_failure);
        auto settling = settle(ids{});
        co_await std::move(settling);
        break;
      }

      ids accepted = std::move(elected->accepted_tokens);
      auto settling = settle(accepted);
      co_await std::move(settling);
      // A verifier that accepts nothing and adds nothing would be asked the
      // same window again and again.
      if (accepted.empty()) break;
      const bool ended = !elected->divergence_point && draft->size() < n;
      out.committed.insert(out.committed.end(), accepted.begin(), accepted.end());
      ++out.rounds;
      if (ended) break;
    }
    co_return out;
  }

  // Asks each cohort member in order; the name of the first failure or
  // disagreement, after recording it, or nothing when all agree with the
  // elected verifier.
  asio::awaitable<std::optional<std::string>> verify_with_cohort(
      ids draft, ids elected_tokens, std::optional<std::uint32_t> elected_divergence) {
    for (cohort_member& member : cohort) {
      auto verifying = node::run_verify_round(member.session, turn_recorder, draft);
      auto got = co_await std::move(verifying);
      if (!got) {
        record_family_engage(recorder, member.peer_id, reason_deep_unavailable,
                             node::display_text(got.error().kind));
        co_return std::string(reason_deep_unavailable);
      }
      if (got->accepted_tokens != elected_tokens || got->divergence_point != elected_divergence) {
        record_family_engage(recorder, member.peer_id, reason_deep_disagreement, std::nullopt);
        co_return std::string(reason_deep_disagreement);
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> settle(ids committed) {
    auto settling = bridge->settle_verdict(std::move(committed));
    co_await std::move(settling);
  }
};

// Why a turn gives up: the reason "family.engage" records, and its
// detail when there is one.
struct turn_refusal {
  std::string reason;
  std::optional<std::string> detail;
};

// The node's engine and its backend, and the verify engine source. The
// turn holds its own shares: hosting switched off meanwhile frees nothing
// under it (the engine's calls then fail).
struct turn_engines {
  std::shared_ptr<runtime::inference_runtime> runtime;
  std::optional<std::string> backend;
  std::shared_ptr<const node::verify_engine_source> source;
};

asio::awaitable<turn_engines> read_turn_engines(std::shared_ptr<desktop_state> state) {
  turn_engines out;
  auto inner = co_await state->hosting.lock();
  if (inner->hosting) {
    out.runtime = inner->hosting->node.runtime;
    if (inner->hosting->node.engine) out.backend = inner->hosting->node.engine->backend;
  }
  if (inner->family_context) out.source = inner->family_context->verify_source;
  co_return out;
}

// The conversation's prompt tokens, refused when it cannot be rendered or
// its pin carrier would not fit one record: the size check runs before any
// peer is dialled.
asio::awaitable<result<ids, turn_refusal>> render_turn_prompt(family_verified_turn turn,
                                                              std::shared_ptr<runtime::inference_runtime> engine) {
  std::vector<gateway::chat_message> messages = gateway_messages(turn.messages);
  auto tokenizing = node::node_tokenize(std::move(engine), gateway::chatml_prompt(messages));
  auto tokenized = co_await std::move(tokenizing);
  if (!tokenized) co_return unexpected(turn_refusal{std::string(reason_content_contract), "tokenize: " + tokenized.error()});
  if (tokenized->empty())
    co_return unexpected(turn_refusal{std::string(reason_content_contract), std::string(detail_unrenderable)});
  // The carrier's sender is the 64-digit hex form of this node's key, as the
  // session puts it on the wire.
  const std::string sender = session::sender_id_for_key(turn.identity.public_key());
  if (session::write_pin_carrier(sizing_carrier(turn.profile_id, *tokenized, sender)).size() >
      session::max_record_bytes) {
    co_return unexpected(turn_refusal{std::string(reason_content_contract), std::string(detail_carrier_too_large)});
  }
  co_return std::move(*tokenized);
}

// A session with each cohort peer, in the caller's order; one that cannot
// be opened is recorded and left out.
asio::awaitable<std::vector<cohort_member>> open_cohort(verifier_target target,
                                                        std::vector<family_cohort_candidate> candidates,
                                                        std::shared_ptr<telemetry::telemetry> recorder) {
  std::vector<cohort_member> cohort;
  cohort.reserve(candidates.size());
  for (const family_cohort_candidate& candidate : candidates) {
    target.address = candidate.address;
    target.peer_id = candidate.peer_id;
    auto member_opening = open_verifier_session(target);
    auto member = co_await std::move(member_opening);
    if (!member) {
      record_family_engage(*recorder, candidate.peer_id, member.error().reason, member.error().detail);
      continue;
    }
    cohort.push_back(cohort_member{candidate.peer_id, std::move(*member)});
  }
  co_return cohort;
}

asio::awaitable<void> record_cohort_size(std::shared_ptr<desktop_state> state, std::uint32_t cohort_size) {
  auto inner = co_await state->chat.lock();
  inner->family_cohort = cohort_size;
}

// The reply of a served turn, after its "family.engage" and completion
// records.
chat_reply finish_verified_reply(telemetry::telemetry& recorder, const std::string& peer, const std::string& content,
                           std::size_t produced, std::uint32_t rounds, std::uint32_t cohort_size,
                           std::uint64_t elapsed_ms) {
  const double tokens_per_second =
      elapsed_ms > 0 ? static_cast<double>(produced) * 1000.0 / static_cast<double>(elapsed_ms) : 0.0;
  const std::string cohort_text = std::to_string(cohort_size);
  const std::string rounds_text = std::to_string(rounds);
  const std::string tokens_text = std::to_string(produced);
  const std::string elapsed_text = std::to_string(elapsed_ms);
  recorder.record_event(telemetry_level::info, family_engage_event,
                        {{"phase", "chat"},
                         {"peer", peer},
                         {"engaged", "true"},
                         {"reason", reason_elected},
                         {"cohort", cohort_text},
                         {"rounds", rounds_text},
                         {"tokens", tokens_text},
                         {"elapsed_ms", elapsed_text}});
  recorder.record_event(telemetry_level::info, family_completed_event,
                        {{"peer", peer},
                         {"rounds", rounds_text},
                         {"completion_tokens", tokens_text},
                         {"elapsed_ms", elapsed_text}});

  chat_reply reply;
  reply.completion_tokens = produced;
  reply.content = content;
  reply.elapsed_ms = elapsed_ms;
  reply.family_engage = engage_note{true, std::string(reason_elected), cohort_size, std::nullopt};
  reply.mode = "family-verified \u2014 peer " + truncate_chars(peer, 12) + "\u2026 (slower by design)";
  reply.tokens_per_second = tokens_per_second;
  return reply;
}

}  // namespace

void record_family_engage(telemetry::telemetry& recorder, std::string_view peer,
                          std::string_view reason, std::optional<std::string_view> detail) {
  if (detail) {
    recorder.record_event(telemetry_level::info, family_engage_event,
                          {{"phase", "chat"},
                           {"peer", peer},
                           {"engaged", "false"},
                           {"reason", reason},
                           {"detail", *detail}});
  } else {
    recorder.record_event(
        telemetry_level::info, family_engage_event,
        {{"phase", "chat"}, {"peer", peer}, {"engaged", "false"}, {"reason", reason}});
  }
}

asio::awaitable<std::optional<chat_reply>> family_verified_chat(family_verified_turn turn) {
  telemetry::telemetry& recorder = *turn.state->telemetry;
  const auto give_up = [&](const turn_refusal& why) -> std::optional<chat_reply> {
    record_family_engage(recorder, turn.elected_peer_id, why.reason,
                         why.detail ? std::optional<std::string_view>(*why.detail) : std::nullopt);
    return std::nullopt;
  };

  auto reading = read_turn_engines(turn.state);
  const turn_engines engines = co_await std::move(reading);
  if (!engines.runtime || !engines.source) co_return give_up({std::string(reason_no_local_engine), std::nullopt});
  // An elected verifier that refused a moment ago for a reason that stands
  // would refuse again: the turn passes it over before anything is rendered.
  if (auto refused =
          turn.state->refused_verifiers->recent_refusal(turn.elected_peer_id, turn.profile_id, steady::now()))
    co_return give_up({std::move(*refused), std::string(node::refusal_passed_over_text)});

  auto rendering = render_turn_prompt(turn, engines.runtime);
  result<ids, turn_refusal> prompt = co_await std::move(rendering);
  if (!prompt) co_return give_up(prompt.error());

  verifier_target target{turn.profile_id,
                         turn.elected_address,
                         turn.elected_peer_id,
                         turn.identity,
                         *prompt,
                         turn.lease,
                         engines.backend,
                         turn.state->unreachable_direct,
                         turn.state->refused_verifiers};
  auto opening = open_verifier_session(target);
  auto opened = co_await std::move(opening);
  if (!opened) co_return give_up({opened.error().reason, std::move(opened.error().detail)});
  node::cooperative_session primary = std::move(*opened);
  auto opening_cohort = open_cohort(target, turn.cohort, turn.state->telemetry);
  std::vector<cohort_member> cohort = co_await std::move(opening_cohort);

  auto bridge_opening = node::open_verify_engine(engines.source, *prompt);
  auto bridge = co_await std::move(bridge_opening);
  if (!bridge)
    co_return give_up({std::string(reason_selfcheck_unavailable), "engine load: " + runtime::display_text(bridge.error())});

  const steady::time_point start = steady::now();
  const std::uint32_t limit = turn.max_tokens.value_or(family_default_max_tokens);
  round_loop loop{recorder,
                  telemetry::new_memory_telemetry().first,
                  engines.runtime,
                  std::move(*bridge),
                  primary,
                  cohort,
                  turn.elected_peer_id,
                  turn.profile_id,
                  *prompt,
                  limit,
                  std::clamp<std::uint32_t>(primary.accept.engine.batch_window_max, 1, family_max_window)};
  auto running = loop.run();
  round_run run = co_await std::move(running);
  loop.bridge.reset();

  // A last round's correction may pass the limit by one token.
  if (run.committed.size() > limit) run.committed.resize(limit);
  // Rounds that stopped on a failure stopped before the generation ended or
  // reached its limit: what they committed is a cut reply, never shown as a
  // whole one. The turn gives up with that failure, and swarm chat answers
  // the turn its other way.
  if (run.failure) co_return give_up({*run.failure, std::nullopt});
  if (run.committed.empty()) co_return give_up({std::string(reason_no_committed), std::nullopt});
  const std::size_t produced = run.committed.size();
  auto detokenizing = node::node_detokenize(engines.runtime, std::move(run.committed));
  auto text = co_await std::move(detokenizing);
  if (!text) co_return give_up({std::string(reason_detokenize_failed), text.error()});
  const std::string content(trim_unicode_white_space(*text));
  if (content.empty()) co_return give_up({std::string(reason_empty_reply), std::nullopt});

  if (turn.reply_sink) turn.reply_sink(content);
  const auto cohort_size = static_cast<std::uint32_t>(cohort.size() + 1);
  auto recording = record_cohort_size(turn.state, cohort_size);
  co_await std::move(recording);
  co_return finish_verified_reply(recorder, turn.elected_peer_id, content, produced, run.rounds, cohort_size,
                                  whole_ms_since(start));
}

}  // namespace cvn::desktop
