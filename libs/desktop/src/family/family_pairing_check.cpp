#include "cvn/desktop/family/family_pairing_check.hpp"

#include <algorithm>
#include <utility>

namespace cvn::desktop {
namespace {

using nlohmann::json;
using ids = std::vector<std::uint32_t>;

// The sampling the self-check verifies with: what every family verifier
// uses, so the local verdict predicts the peer's.
const session::generation_params selfcheck_sampling{std::nullopt, 1.0F, 1.0F, 40};

family_pairing named(std::string_view name) { return family_pairing{std::string(name), {}, {}, {}, {}}; }

family_pairing selfcheck_unavailable(std::uint32_t window, std::string detail) {
  return family_pairing{std::string(pairing_selfcheck_unavailable), window, {}, {}, std::move(detail)};
}

std::string optional_number_text(const std::optional<std::uint32_t>& n) {
  return n ? std::to_string(*n) : std::string();
}

json optional_number_json(const std::optional<std::uint32_t>& n) { return n ? json(*n) : json(nullptr); }

}  // namespace

asio::awaitable<family_pairing> check_family_pairing(pairing_inputs inputs, pairing_round_fn round) {
  if (inputs.unpinned) co_return named(pairing_unpinned);
  if (!inputs.draft || inputs.draft->empty()) co_return named(pairing_draft_unavailable);
  ids draft = std::move(*inputs.draft);
  // A draft is at most one window (32 ids), so the count always fits.
  const auto w = static_cast<std::uint32_t>(draft.size());
  if (!inputs.engine_source) co_return selfcheck_unavailable(w, std::string(pairing_no_engine_detail));

  {
    // The source's own pinned prompt is prefilled: the self-check asks what
    // this machine's family verifier would say to a peer drafting the same
    // continuation.
    auto opening = node::open_verify_engine(inputs.engine_source, std::nullopt);
    auto bridge = co_await std::move(opening);
    if (!bridge) co_return selfcheck_unavailable(w, "engine load: " + runtime::display_text(bridge.error()));
    auto verifying = (*bridge)->verify_window(draft, selfcheck_sampling);
    auto verdict = co_await std::move(verifying);
    // The bridge goes at the end of this block, whatever the verdict: its
    // context is released before the peer is asked. The verdict is never
    // committed; dropping it keeps a bridge that others share (the opened
    // form) at the tokens it had confirmed.
    if (!verdict) co_return selfcheck_unavailable(w, "engine verify: " + runtime::display_text(verdict.error()));
    auto discarding = (*bridge)->discard_verdict();
    co_await std::move(discarding);
    if (verdict->accepted != w) {
      const std::uint32_t a = std::min(verdict->accepted, w);
      co_return family_pairing{std::string(pairing_local_selfcheck), w, a, a, {}};
    }
  }

  auto asking = round(std::move(draft));
  auto answered = co_await std::move(asking);
  if (!answered) {
    // The rejection's own text is not carried: the kind's name says enough
    // for a diagnostic, and the text is the peer's.
    co_return family_pairing{std::string(pairing_pin_mismatch), w, {}, {},
                             std::string(node::display_text(answered.error().kind))};
  }
  if (answered->accepted_prefix_len == w && !answered->divergence_point) {
    co_return family_pairing{std::string(pairing_confirmed), w, w, {}, {}};
  }
  co_return family_pairing{std::string(pairing_pin_mismatch), w, answered->accepted_prefix_len,
                           answered->divergence_point, {}};
}

json record_family_pairing(telemetry::telemetry& recorder, std::string_view session_id,
                           const family_pairing& outcome) {
  recorder.record_event(telemetry::telemetry_level::info, family_pairing_event,
                        {{"session", session_id},
                         {"pairing", outcome.pairing},
                         {"window", optional_number_text(outcome.window)},
                         {"accepted", optional_number_text(outcome.accepted)},
                         {"divergence", optional_number_text(outcome.divergence)},
                         {"detail", outcome.detail.value_or(std::string())}});
  json members = json::object();
  members["pairing"] = outcome.pairing;
  members["pairing_window"] = optional_number_json(outcome.window);
  members["pairing_accepted"] = optional_number_json(outcome.accepted);
  members["pairing_divergence"] = optional_number_json(outcome.divergence);
  if (outcome.detail) members["pairing_detail"] = *outcome.detail;
  return members;
}

asio::awaitable<json> check_family_pin(std::string session_id, bool unpinned, std::optional<ids> draft,
                                       std::shared_ptr<const node::verify_engine_source> engine_source,
                                       node::cooperative_session& session,
                                       std::shared_ptr<telemetry::telemetry> recorder) {
  // The round borrows the session only while this check awaits it.
  pairing_round_fn round = [&session, recorder](ids window) {
    return node::run_verify_round(session, recorder, std::move(window));
  };
  auto checking = check_family_pairing(pairing_inputs{unpinned, std::move(draft), std::move(engine_source)}, round);
  const family_pairing outcome = co_await std::move(checking);
  co_return record_family_pairing(*recorder, session_id, outcome);
}

}  // namespace cvn::desktop
