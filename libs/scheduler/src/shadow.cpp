/*
 * Ranks peers for a profile in shadow mode and works out which one it would pick, without acting
 * on it. shadow_rank drops the excluded and undialable peers and scores each remaining one with
 * score_shadow_candidate. It then lists all scored peers by predicted_ms, with unknown predictions
 * last. The pick comes from shadow_pick_list, which keeps only eligible peers with the profile's
 * scheduling label, sorts them the same way, and is used only when the result's prediction is
 * finite.
 */
#include "cvn/scheduler/shadow.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "cvn/types/model_manifest.hpp"

namespace cvn::scheduler {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// The sign-magnitude bits become two's complement by flipping every bit but
// the sign of a negative value.
std::int64_t total_order_key(double v) noexcept {
  // bits >> 63 is all ones for a negative value and zero otherwise; read as unsigned and shifted
  // right by one, it becomes a mask of every bit but the sign, so the XOR leaves non-negative
  // values unchanged.
  auto bits = std::bit_cast<std::int64_t>(v);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// Orders by time in the total order, then by peer id bytes (a prefix first).
bool ranks_before(double a_ms, std::string_view a_id, double b_ms, std::string_view b_id) noexcept {
  // Comparing keys instead of doubles keeps the order strict and weak even when NaN is present,
  // which std::stable_sort needs.
  const auto ka = total_order_key(a_ms);
  const auto kb = total_order_key(b_ms);
  if (ka != kb) return ka < kb;
  return a_id < b_id;
}

double clamp01(double w) noexcept { return std::fmin(std::fmax(w, 0.0), 1.0); }

double rate_or_zero(const std::optional<double>& rate) noexcept { return rate.value_or(0.0); }

const profile_metrics_snapshot* profile_entry(const peer_metrics_snapshot& m,
                                                    std::string_view profile_id) noexcept {
  const auto it = std::find_if(m.profiles.begin(), m.profiles.end(),
                               [&](const auto& p) { return p.profile_id == profile_id; });
  return it == m.profiles.end() ? nullptr : &*it;
}

bool is_version_part(std::string_view s) noexcept {
  return s.size() >= 2 && s.front() == 'v' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_scheduling_label(std::string_view text) noexcept {
  std::string_view parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const auto colon = text.find(':');
    // For the first three parts a colon must follow, and for the fourth none may remain, so
    // exactly four colon-separated parts are accepted.
    if ((i < 3) == (colon == std::string_view::npos)) return false;
    parts[i] = text.substr(0, colon);
    text.remove_prefix(i < 3 ? colon + 1 : text.size());
  }
  // The two middle parts are checked with different flags; in the tests an underscore is accepted
  // in the third part and refused in the second.
  return parts[0] == "cvn" && is_lower_label(parts[1], false) && is_lower_label(parts[2], true) &&
         is_version_part(parts[3]);
}

}  // namespace

double predicted_ms(const scored_candidate& c, std::uint32_t prompt_tokens_estimate,
                    std::uint32_t output_tokens_estimate) noexcept {
  // A zero, negative or NaN rate fails the test and yields infinity, so a peer with no known rate
  // never gets a finite prediction; for example, a prompt of 100 at 4 tokens/ms gives 25 ms.
  const double prefill = c.prefill_tokens_per_ms > 0.0 ? prompt_tokens_estimate / c.prefill_tokens_per_ms : infinity;
  const double decode = c.decode_tokens_per_ms > 0.0 ? output_tokens_estimate / c.decode_tokens_per_ms : infinity;
  return c.rtt_ms + c.effective_queue_ms + prefill + decode + c.failure_penalty_ms;
}

scored_candidate score_shadow_candidate(const shadow_peer& peer, std::string_view profile_id,
                                        std::uint32_t prompt_tokens_estimate, const shadow_policy& policy) {
  // fmax and fmin take the number when one side is NaN, so a NaN cap counts
  // as 0 and a NaN weight as 0.
  const double cap = std::fmax(policy.cap_ms, 0.0);
  const auto& m = peer.metrics;
  const auto* entry = profile_entry(m, profile_id);

  scored_candidate c;
  c.peer_id = peer.peer_id;
  c.scheduling_label = scheduling_label(profile_id);
  c.advertised_queue_ms = peer.advertised_queue_ms;
  // The estimate needs a round trip, an entry for this profile and a time to first token; it is
  // that time less the round trip and the expected prefill, floored at 0, for example 300 - 20 -
  // 100/2 = 230.
  if (m.rtt_p50_ms && entry != nullptr && entry->ttft_ms) {
    const double rate = rate_or_zero(entry->prefill_tokens_per_ms);
    const double prefill = rate > 0.0 ? prompt_tokens_estimate / rate : 0.0;
    c.measured_queue_estimate_ms = std::fmax(0.0, *entry->ttft_ms - *m.rtt_p50_ms - prefill);
  }
  const double advertised_part =
      peer.advertised_queue_ms
          ? std::fmin(static_cast<double>(*peer.advertised_queue_ms), cap) * clamp01(policy.advertised_weight)
          : 0.0;
  const double measured_part = c.measured_queue_estimate_ms
                                   ? std::fmin(*c.measured_queue_estimate_ms, cap) * clamp01(policy.measured_weight)
                                   : 0.0;
  // The larger weighted part wins, and the result never exceeds cap; with weights of 0.5, a
  // measured 500000 is capped to 120000 and then halved to 60000.
  c.effective_queue_ms = std::fmin(cap, std::fmax(advertised_part, measured_part));
  // A missing round trip adds nothing; the rates keep the scored_candidate defaults when there is
  // no entry for this profile.
  c.rtt_ms = m.rtt_p50_ms.value_or(0.0);
  if (entry != nullptr) {
    c.prefill_tokens_per_ms = rate_or_zero(entry->prefill_tokens_per_ms);
    c.decode_tokens_per_ms = rate_or_zero(entry->decode_tokens_per_ms);
  }
  c.failure_penalty_ms = failure_penalty_ms * static_cast<double>(m.failure_count);
  c.measured = m.rtt_p50_ms.has_value() || (entry != nullptr && entry->completion_count != 0);
  c.eligible = peer.free_slots != 0;
  return c;
}

std::vector<scored_candidate> shadow_pick_list(const std::vector<scored_candidate>& records,
                                               std::string_view label, std::uint32_t prompt_tokens_estimate,
                                               std::uint32_t output_tokens_estimate, std::size_t length) {
  struct timed {
    double ms;
    const scored_candidate* record;
  };
  std::vector<timed> kept;
  for (const auto& r : records) {
    if (r.eligible && r.scheduling_label == label) {
      kept.push_back({predicted_ms(r, prompt_tokens_estimate, output_tokens_estimate), &r});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const timed& a, const timed& b) {
    return ranks_before(a.ms, a.record->peer_id, b.ms, b.record->peer_id);
  });
  // The list is also bounded by max_pick_list, so a large length can still yield a shorter list; a
  // length of 0 gives an empty one.
  kept.resize(std::min({kept.size(), length, max_pick_list}));
  std::vector<scored_candidate> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.record);
  return out;
}

std::string scheduling_label(std::string_view text) {
  // A text that is already a label is kept as it is; any other text is hex-encoded, two lowercase
  // digits per byte, between cvn:s and :x:v1, and the tests show that this form is itself kept
  // unchanged.
  if (is_scheduling_label(text)) return std::string(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "cvn:s";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  out += ":x:v1";
  return out;
}

shadow_decision shadow_rank(const shadow_inputs& in) {
  std::vector<scored_candidate> scored;
  for (const auto& peer : in.peers) {
    // Only these two filters drop peers; ineligible peers stay in the ranking and in
    // candidate_count.
    if (peer.peer_id != in.excluded_peer_id && peer.dialable) {
      scored.push_back(score_shadow_candidate(peer, in.profile_id, in.prompt_tokens_estimate, in.policy));
    }
  }

  shadow_decision d;
  d.label = std::string(shadow_label);
  d.profile = in.profile_id;
  d.prompt_tokens_estimate = in.prompt_tokens_estimate;
  d.output_tokens_estimate = in.output_tokens_estimate;
  d.candidate_count = scored.size();
  d.policy = in.policy;
  d.production_pick = in.production_pick;

  for (const auto& c : scored) {
    if (c.measured) ++d.measured_count;
    const double predicted = predicted_ms(c, in.prompt_tokens_estimate, in.output_tokens_estimate);
    // Infinite and NaN predictions are both stored as null, and the sort below treats null as
    // infinity, so they rank last.
    d.ranked.push_back(shadow_candidate{
        .peer_id = c.peer_id,
        .predicted_ms = std::isfinite(predicted) ? std::optional(predicted) : std::nullopt,
        .advertised_queue_ms = c.advertised_queue_ms ? std::optional(static_cast<double>(*c.advertised_queue_ms))
                                                     : std::nullopt,
        .measured_queue_estimate_ms = c.measured_queue_estimate_ms,
        .effective_queue_ms = c.effective_queue_ms,
        .eligible = c.eligible,
        .measured = c.measured,
    });
  }
  std::stable_sort(d.ranked.begin(), d.ranked.end(), [](const shadow_candidate& a, const shadow_candidate& b) {
    return ranks_before(a.predicted_ms.value_or(infinity), a.peer_id, b.predicted_ms.value_or(infinity), b.peer_id);
  });

  // Every scored candidate got this same label when it was scored, so only eligibility narrows the
  // pick here.
  const std::string label = scheduling_label(in.profile_id);
  const auto picks = shadow_pick_list(scored, label, in.prompt_tokens_estimate, in.output_tokens_estimate, 1);
  if (!picks.empty() &&
      std::isfinite(predicted_ms(picks.front(), in.prompt_tokens_estimate, in.output_tokens_estimate))) {
    d.pick = picks.front().peer_id;
  }
  // agree stays null unless both picks exist; the comparison is exact, so an id prefix does not
  // agree.
  if (d.pick && d.production_pick) d.agree = *d.pick == *d.production_pick;
  return d;
}

}  // namespace cvn::scheduler
