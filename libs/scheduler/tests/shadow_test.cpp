/*
 * Tests the shadow scheduler: how score_shadow_candidate derives queue estimates, what
 * predicted_ms adds up, how scheduling_label keeps or encodes texts, and how shadow_pick_list and
 * shadow_rank order, filter and pick. The measurements builder and make_peer build peers whose
 * metrics hold only the values a case sets. Each peer gets one entry for the test profile unless
 * told otherwise. Expected numbers are worked out by hand from the scoring rules.
 */
#include "cvn/scheduler/shadow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace cvn::scheduler {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const std::string profile = "cvn1:" + std::string(64, 'a');
const std::string other_profile = "cvn1:" + std::string(64, 'b');

// What a peer's metrics say about the requested profile; a value not set
// stays unknown.
struct measurements {
  std::optional<double> rtt_p50_ms_, ttft_ms_, prefill_tokens_per_ms_, decode_tokens_per_ms_;
  std::uint64_t completion_count_ = 0;
  std::uint64_t failure_count_ = 0;
  std::string entry_profile_ = profile;  // "" for no entry at all

  // The setters return *this so that cases can chain them, as in measurements{}.rtt(20).ttft(300).
  measurements& rtt(double v) { rtt_p50_ms_ = v; return *this; }
  measurements& ttft(double v) { ttft_ms_ = v; return *this; }
  measurements& prefill(double v) { prefill_tokens_per_ms_ = v; return *this; }
  measurements& decode(double v) { decode_tokens_per_ms_ = v; return *this; }
  measurements& completions(std::uint64_t n) { completion_count_ = n; return *this; }
  measurements& failures(std::uint64_t n) { failure_count_ = n; return *this; }
  measurements& entry_for(std::string profile_id) { entry_profile_ = std::move(profile_id); return *this; }
};

// Every built peer is dialable, and free_slots of 0 makes it ineligible; the metrics carry a
// profile entry only when entry_profile_ is not empty.
shadow_peer make_peer(std::string id, std::optional<std::uint64_t> queue_ms, std::uint32_t free_slots,
                      const measurements& m = {}) {
  shadow_peer p;
  p.peer_id = std::move(id);
  p.advertised_queue_ms = queue_ms;
  p.free_slots = free_slots;
  p.dialable = true;
  p.metrics.peer_id = p.peer_id;
  p.metrics.rtt_p50_ms = m.rtt_p50_ms_;
  p.metrics.failure_count = m.failure_count_;
  if (!m.entry_profile_.empty()) {
    profile_metrics_snapshot e;
    e.profile_id = m.entry_profile_;
    e.ttft_ms = m.ttft_ms_;
    e.prefill_tokens_per_ms = m.prefill_tokens_per_ms_;
    e.decode_tokens_per_ms = m.decode_tokens_per_ms_;
    e.completion_count = m.completion_count_;
    p.metrics.profiles.push_back(e);
  }
  return p;
}

// With no profile entry at all, score_shadow_candidate sees no rates, no time to first token and
// no completions.
const measurements no_metrics = measurements{}.entry_for("");

// A peer whose prediction is finite: round trip 10, prefill 1 token/ms,
// decode 1 token/ms.
measurements fast() { return measurements{}.rtt(10).prefill(1).decode(1); }

// Holds the expected measured estimate, effective queue and measured flag for one peer scored with
// a 100-token prompt.
struct score_case {
  const char* name;
  shadow_peer peer;
  shadow_policy policy;
  std::optional<double> measured_estimate;
  double effective;
  bool measured;
};

TEST(ScoreShadowCandidate, QueueTimesWeightsAndCap) {
  const shadow_policy defaults{};
  const shadow_policy half_weights{0.5, 0.5, 120000, 2};
  const shadow_policy negative_cap{1, 1, -3, 1};
  // Worked examples: 500 * 0.5 = 250; 300 - 20 - 100/2 = 230; with an advertised 400, that part
  // wins; 300 - 200 - 100/0.5 is floored to 0; the other profile's completions are ignored; and a
  // cap of -3 counts as 0, so the queue is 0.
  const std::vector<score_case> cases = {
      {"no_metrics_uses_weighted_advertised_queue", make_peer("p", 500, 1, no_metrics), half_weights,
       std::nullopt, 250, false},
      {"no_queue_advertised_nor_measured", make_peer("p", std::nullopt, 1, no_metrics), defaults,
       std::nullopt, 0, false},
      {"advertised_queue_over_cap_is_capped", make_peer("p", 200000, 1), defaults, std::nullopt, 120000, false},
      {"measured_estimate_less_round_trip_and_prefill",
       make_peer("p", 100, 1, measurements{}.rtt(20).ttft(300).prefill(2)), defaults, 230, 230,
       true},
      {"larger_part_wins", make_peer("p", 400, 1, measurements{}.rtt(20).ttft(300).prefill(2)),
       defaults, 230, 400, true},
      {"unknown_prefill_rate_adds_no_prefill_time",
       make_peer("p", std::nullopt, 1, measurements{}.rtt(20).ttft(300)), defaults, 280, 280, true},
      {"measured_estimate_is_never_negative",
       make_peer("p", std::nullopt, 1, measurements{}.rtt(200).ttft(300).prefill(0.5)),
       defaults, 0, 0, true},
      {"measured_estimate_over_cap_then_weighted",
       make_peer("p", std::nullopt, 1, measurements{}.rtt(0).ttft(500000)), half_weights, 500000, 60000, true},
      {"no_estimate_without_round_trip", make_peer("p", std::nullopt, 1, measurements{}.ttft(300).completions(2)),
       defaults, std::nullopt, 0, true},
      {"no_estimate_without_time_to_first_token", make_peer("p", std::nullopt, 1, measurements{}.rtt(5)), defaults,
       std::nullopt, 0, true},
      {"entry_of_another_profile_is_ignored",
       make_peer("p", std::nullopt, 1,
                 measurements{}.ttft(300).completions(4).entry_for(other_profile)),
       defaults, std::nullopt, 0, false},
      {"cap_below_zero_counts_as_zero", make_peer("p", 500, 1), negative_cap, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = score_shadow_candidate(c.peer, profile, 100, c.policy);
    EXPECT_EQ(got.measured_queue_estimate_ms, c.measured_estimate);
    EXPECT_EQ(got.effective_queue_ms, c.effective);
    EXPECT_EQ(got.measured, c.measured);
    // Every candidate carries the label derived from the profile it was scored for.
    EXPECT_EQ(got.scheduling_label, scheduling_label(profile));
  }
}

TEST(ScoreShadowCandidate, PredictionAddsEveryPart) {
  auto m = fast();
  m.rtt(12).prefill(4).decode(0.5);
  // The default policy has full weights, so the advertised 30 ms is the whole queue.
  const auto c = score_shadow_candidate(make_peer("p", 30, 1, m), profile, 100, {});
  // 12 round trip + 30 queue + 100/4 prefill + 64/0.5 decode
  EXPECT_EQ(predicted_ms(c, 100, 64), 195.0);

  m.failures(3);
  const auto failing = score_shadow_candidate(make_peer("p", 30, 1, m), profile, 100, {});
  // Three failures add 150 ms to the 195 above, 50 ms each.
  EXPECT_EQ(predicted_ms(failing, 100, 64), 345.0);

  m.decode(0);
  const auto no_decode_rate = score_shadow_candidate(make_peer("p", 30, 1, m), profile, 100, {});
  // A decode rate of 0 makes the decode part, and so the whole prediction, infinite.
  EXPECT_EQ(predicted_ms(no_decode_rate, 100, 64), inf);
}

TEST(SchedulingLabel, KeepsLabelsAndEncodesOtherTexts) {
  // Only texts of exactly four colon-separated parts, starting with cvn and ending in v plus
  // digits, are kept; a bare v, an upper-case V or A, a fifth part, an underscore in the second
  // part and a cvn1 prefix all lead to the encoded form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cvn:chat:fast_lane:v1", "cvn:chat:fast_lane:v1"},
      {"cvn:0-a:b:v20", "cvn:0-a:b:v20"},
      {"cvn:a_b:c:v1", "cvn:s63766e3a615f623a633a7631:x:v1"},
      {"cvn:a:b:v", "cvn:s63766e3a613a623a76:x:v1"},
      {"cvn:a:b:V1", "cvn:s63766e3a613a623a5631:x:v1"},
      {"cvn:a:b:v1:c", "cvn:s63766e3a613a623a76313a63:x:v1"},
      {"cvn:A:b:v1", "cvn:s63766e3a413a623a7631:x:v1"},
      {"cvn1:ab", "cvn:s63766e313a6162:x:v1"},
      {"", "cvn:s:x:v1"},
      {"\xff", "cvn:sff:x:v1"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scheduling_label(in), want);
  }
  // The encoded form is a label in its own right.
  EXPECT_EQ(scheduling_label(scheduling_label(profile)), scheduling_label(profile));
}

TEST(ShadowPickList, OrdersCutsAndFilters) {
  std::vector<scored_candidate> records;
  const auto label = scheduling_label(profile);
  // The ten peers differ only in failure counts: p9 has none and p0 has nine, so ranking by
  // prediction reverses their order.
  for (int i = 0; i < 10; ++i) {
    auto m = fast();
    m.failures(static_cast<std::uint64_t>(9 - i));  // later records predict sooner
    records.push_back(score_shadow_candidate(make_peer("p" + std::to_string(i), 0, 1, m), profile, 10, {}));
  }
  // This peer is the fastest of all but has no free slot, so it is ineligible and filtered out.
  records.push_back(score_shadow_candidate(make_peer("best_but_full", 0, 0, fast()), profile, 10, {}));
  // Scored for another profile, so its label differs and it is filtered out.
  records.push_back(score_shadow_candidate(make_peer("other_label", 0, 1, fast()), other_profile, 10, {}));

  // Although 100 are asked for, only eight of the ten matching records come back, because the list
  // is also bounded by max_pick_list.
  const auto eight = shadow_pick_list(records, label, 10, 10, 100);
  std::vector<std::string> ids;
  for (const auto& r : eight) ids.push_back(r.peer_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"}));

  const auto two = shadow_pick_list(records, label, 10, 10, 2);
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[1].peer_id, "p8");
  EXPECT_TRUE(shadow_pick_list(records, label, 10, 10, 0).empty());
}

std::vector<std::string> ranked_ids(const shadow_decision& d) {
  std::vector<std::string> ids;
  for (const auto& c : d.ranked) ids.push_back(c.peer_id);
  return ids;
}

// Any peer named self is excluded by shadow_rank, and both token estimates are 10.
shadow_inputs inputs_of(std::vector<shadow_peer> peers, std::optional<std::string> production = std::nullopt) {
  return {.excluded_peer_id = "self",
          .peers = std::move(peers),
          .profile_id = profile,
          .production_pick = std::move(production),
          .prompt_tokens_estimate = 10,
          .output_tokens_estimate = 10,
          .policy = {}};
}

TEST(ShadowRank, RanksAllCandidatesAndPicksTheBestEligible) {
  // Not dialable, so it is dropped before scoring and is absent from the ranking and the count.
  auto unreachable = make_peer("no_quic", 0, 1, fast());
  unreachable.dialable = false;
  // self is excluded too, which leaves five candidates; full ranks first on its 30 ms although it
  // has no free slot, and the three peers with 100 ms queues all predict 130.
  const auto d = shadow_rank(inputs_of(
      {
          make_peer("unmeasured", 0, 1, no_metrics),
          make_peer("peer_b", 100, 1, fast()),
          make_peer("self", 0, 1, fast()),
          make_peer("full", 0, 0, fast()),
          make_peer("peer_a", 100, 1, fast()),
          make_peer("peer", 100, 1, fast()),
          unreachable,
      },
      "peer"));

  // Equal times rank by id bytes, a prefix first; no prediction goes last.
  EXPECT_EQ(ranked_ids(d), (std::vector<std::string>{"full", "peer", "peer_a", "peer_b", "unmeasured"}));
  EXPECT_FALSE(d.ranked.front().eligible);
  EXPECT_EQ(d.ranked.front().predicted_ms, 30.0);  // 10 round trip + 10 prefill + 10 decode
  EXPECT_EQ(d.ranked[1].predicted_ms, 130.0);
  EXPECT_EQ(d.ranked.back().predicted_ms, std::nullopt);
  EXPECT_EQ(d.ranked.back().effective_queue_ms, 0.0);
  // The pick is the first eligible peer, here the shortest of the three tied ids.
  EXPECT_EQ(d.pick, "peer");
  EXPECT_EQ(d.production_pick, "peer");
  EXPECT_EQ(d.agree, true);
  EXPECT_EQ(d.candidate_count, 5U);
  // Four of the five have a round trip; the unmeasured peer has neither a round trip nor an entry.
  EXPECT_EQ(d.measured_count, 4U);
  EXPECT_EQ(d.label, "shadow-no-action");
  EXPECT_EQ(d.profile, profile);
}

TEST(ShadowRank, AgreementNeedsBothPicks) {
  struct agree_case {
    const char* name;
    std::vector<shadow_peer> peers;
    std::optional<std::string> production;
    std::optional<std::string> pick;
    std::optional<bool> agree;
  };
  // In best_eligible_prediction_infinite, the only eligible peer knows just a round trip, so its
  // prediction is infinite and nothing is picked, although full has a finite prediction.
  const std::vector<agree_case> cases = {
      {"same_peer", {make_peer("a", 0, 1, fast())}, "a", "a", true},
      {"other_peer", {make_peer("a", 0, 1, fast())}, "b", "a", false},
      {"id_prefix_is_not_equal", {make_peer("a", 0, 1, fast())}, "ab", "a", false},
      {"no_production_pick", {make_peer("a", 0, 1, fast())}, std::nullopt, "a", std::nullopt},
      {"best_eligible_prediction_infinite",
       {make_peer("a", 0, 1, measurements{}.rtt(1)), make_peer("full", 0, 0, fast())}, "a", std::nullopt,
       std::nullopt},
      {"nobody_eligible", {make_peer("full", 0, 0, fast())}, "full", std::nullopt, std::nullopt},
      {"no_peers", {}, "a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = shadow_rank(inputs_of(c.peers, c.production));
    EXPECT_EQ(d.pick, c.pick);
    EXPECT_EQ(d.production_pick, c.production);
    EXPECT_EQ(d.agree, c.agree);
    // No case has a self or undialable peer, so every peer stays in the ranking.
    EXPECT_EQ(d.ranked.size(), c.peers.size());
  }
}

}  // namespace
}  // namespace cvn::scheduler
