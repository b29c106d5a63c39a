/*
 * Checks shadow_decision_json against JSON texts written out by hand. The cases are one decision
 * with every member set and awkward values, one with no candidates and default fields, and one
 * built by shadow_rank from two peers. Each test compares the whole string, so these expectations
 * fix the member order, the separators and the number formatting.
 */
#include "cvn/scheduler/decision_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace cvn::scheduler {
namespace {

// Used only as an opaque profile text that needs no escaping.
const std::string decision_json_profile = "cvn1:" + std::string(64, 'a');

// The expected texts below are written out by hand from the field values.

TEST(ShadowDecisionJson, WritesEveryMemberInOrder) {
  shadow_decision d;
  d.label = "shadow-no-action";
  d.profile = decision_json_profile;
  d.prompt_tokens_estimate = 7;
  d.output_tokens_estimate = 256;
  d.candidate_count = 3;
  d.measured_count = 1;
  d.policy = {.advertised_weight = 0.25, .measured_weight = 1.0, .cap_ms = 120000.0, .env_overrides = 1};
  // The fields in order are peer id, predicted, advertised queue, measured queue estimate,
  // effective queue, eligible and measured.
  d.ranked = {
      {"12D3KooWAlpha", 1234.5, 100.0, 0.0, 100.0, true, true},
      {"quo\"te\\ctl\x01", std::nullopt, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity(),
       false, false},
      {"big", 1e16, 2.5e-7, 1e-5, 0.1 + 0.2, true, false},
      {"odd", std::numeric_limits<double>::quiet_NaN(), -1e-6, 1e15, -0.0, false, true},
  };
  d.pick = "12D3KooWAlpha";
  EXPECT_EQ(shadow_decision_json(d),
            R"({"label":"shadow-no-action","profile":")" + decision_json_profile +
                R"(","prompt_tokens_estimate":7,"output_tokens_estimate":256,"candidate_count":3,)"
                R"("measured_count":1,"policy":{"advertised_weight":0.25,"measured_weight":1.0,"cap_ms":120000.0,)"
                R"("env_overrides":1},"ranked":[)"
                R"({"peer_id":"12D3KooWAlpha","predicted_ms":1234.5,"advertised_queue_ms":100.0,)"
                R"("measured_queue_estimate_ms":0.0,"effective_queue_ms":100.0,"eligible":true,"measured":true},)"
                R"({"peer_id":"quo\"te\\ctl\u0001","predicted_ms":null,"advertised_queue_ms":null,)"
                R"("measured_queue_estimate_ms":null,"effective_queue_ms":null,"eligible":false,"measured":false},)"
                R"({"peer_id":"big","predicted_ms":1e+16,"advertised_queue_ms":2.5e-7,)"
                R"("measured_queue_estimate_ms":0.00001,"effective_queue_ms":0.30000000000000004,"eligible":true,)"
                R"("measured":false},)"
                R"({"peer_id":"odd","predicted_ms":null,"advertised_queue_ms":-1e-6,)"
                R"("measured_queue_estimate_ms":1000000000000000.0,"effective_queue_ms":-0.0,"eligible":false,)"
                R"("measured":true}],)"
                R"("pick":"12D3KooWAlpha","production_pick":null,"agree":null})");
}

// Fields left at their defaults appear as zeros and the default policy; agree is written as set
// even with no pick, because the writer does not check the fields against each other.
TEST(ShadowDecisionJson, RankingWithoutCandidates) {
  shadow_decision d;
  d.label = "shadow-no-action";
  d.profile = decision_json_profile;
  d.production_pick = "x";
  d.agree = false;
  EXPECT_EQ(shadow_decision_json(d),
            R"({"label":"shadow-no-action","profile":")" + decision_json_profile +
                R"(","prompt_tokens_estimate":0,"output_tokens_estimate":0,"candidate_count":0,"measured_count":0,)"
                R"("policy":{"advertised_weight":1.0,"measured_weight":1.0,"cap_ms":120000.0,"env_overrides":0},)"
                R"("ranked":[],"pick":null,"production_pick":"x","agree":false})");
}

// Runs shadow_rank first, so the scoring path that feeds the JSON is covered too.
TEST(ShadowDecisionJson, RankedDecisionEndToEnd) {
  profile_metrics_snapshot entry;
  entry.profile_id = decision_json_profile;
  entry.prefill_tokens_per_ms = 1;
  entry.decode_tokens_per_ms = 1;
  // The entry has rates but no time to first token, so no measured queue estimate is made and the
  // advertised 100 ms is the whole queue.
  shadow_peer measured{.advertised_queue_ms = 100, .peer_id = "peer_a", .free_slots = 1, .dialable = true, .metrics = {}};
  measured.metrics.rtt_p50_ms = 10;
  measured.metrics.profiles.push_back(entry);
  // With no metrics there is no profile entry, so there are no rates and no finite prediction;
  // this ranks the peer after peer_a and writes its prediction as null.
  const shadow_peer unknown{.advertised_queue_ms = std::nullopt, .peer_id = "no_metrics", .free_slots = 2, .dialable = true, .metrics = {}};

  const auto d = shadow_rank({.excluded_peer_id = "self",
                              .peers = {unknown, measured},
                              .profile_id = decision_json_profile,
                              .production_pick = "peer_a",
                              .prompt_tokens_estimate = 10,
                              .output_tokens_estimate = 10,
                              .policy = {}});
  // peer_a: 10 round trip + 100 queue + 10 prefill + 10 decode.
  EXPECT_EQ(shadow_decision_json(d),
            R"({"label":"shadow-no-action","profile":")" + decision_json_profile +
                R"(","prompt_tokens_estimate":10,"output_tokens_estimate":10,"candidate_count":2,)"
                R"("measured_count":1,"policy":{"advertised_weight":1.0,"measured_weight":1.0,"cap_ms":120000.0,)"
                R"("env_overrides":0},"ranked":[)"
                R"({"peer_id":"peer_a","predicted_ms":130.0,"advertised_queue_ms":100.0,)"
                R"("measured_queue_estimate_ms":null,"effective_queue_ms":100.0,"eligible":true,"measured":true},)"
                R"({"peer_id":"no_metrics","predicted_ms":null,"advertised_queue_ms":null,)"
                R"("measured_queue_estimate_ms":null,"effective_queue_ms":0.0,"eligible":true,"measured":false}],)"
                R"("pick":"peer_a","production_pick":"peer_a","agree":true})");
}

}  // namespace
}  // namespace cvn::scheduler
