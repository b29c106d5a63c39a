/*
 * Exercises the shadow scheduler's event output. trace_shadow_decision ranks a turn's candidates,
 * logs one sched.shadow.decision event with summary fields and the full decision as JSON text, and
 * returns its pick. trace_shadow_realized logs what production actually did, under the given
 * trace's id or a freshly drawn one when no trace is given. A fixed-clock recorder makes every
 * line comparable byte for byte, and as_logged applies the event log's per-field cut to the
 * decision so expectations can be compared directly against the logged lines.
 */
#include "cvn/desktop/chat/shadow_trace.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "chat_fakes.hpp"
#include "cvn/telemetry/redactor.hpp"

namespace cvn::desktop {
namespace {

// The start of every logged line under the fixed clock recorder: its timestamp and level.
const std::string ts = R"({"ts":"2023-11-14T22:13:20Z","level":"info",)";
// "shadow-" followed by 30 hex digits, the same shape the fresh ids below must have.
const std::string fixed_trace = "shadow-0123456789abcdef0123456789abcd";

// A peer the ranking predicts at 12 (round trip) + 100 (queue) + 100 (100
// prompt tokens at 1 per ms) + 200 (200 output tokens at 1 per ms) = 412 ms.
roster_candidate measured_peer(std::string id) {
  roster_candidate c;
  c.advertised_queue_ms = 100;
  c.peer_id = id;
  c.free_slots = 1;
  c.direct_dialable = true;
  c.metrics.peer_id = id;
  c.metrics.rtt_p50_ms = 12.0;
  profile_metrics_snapshot p;
  p.profile_id = "tiny";
  p.prefill_tokens_per_ms = 1.0;
  p.decode_tokens_per_ms = 1.0;
  c.metrics.profiles.push_back(p);
  return c;
}

// Without profile metrics the candidate gets a null predicted_ms and is not counted as measured.
roster_candidate unmeasured_peer(std::string id) {
  roster_candidate c;
  c.advertised_queue_ms = 5;
  c.peer_id = id;
  c.free_slots = 1;
  c.direct_dialable = true;
  c.metrics.peer_id = id;
  return c;
}

// The token estimates of 100 and 200 are the ones the 412 ms prediction of measured_peer rests on.
shadow_trace trace_of(std::vector<roster_candidate> candidates) {
  shadow_trace t;
  t.trace_id = fixed_trace;
  t.own_peer_id = "self";
  t.candidates = std::move(candidates);
  t.prompt_tokens_estimate = 100;
  t.output_tokens_estimate = 200;
  return t;
}

// The event log cuts every field's value after its 256th character and
// marks the cut: `line` with its decision (given whole, or at least its
// first 256 characters) cut the same way.
std::string as_logged(const std::string& line) {
  // The ellipsis plus "[TRUNCATED]" that the log appends where it cut a value.
  constexpr std::string_view mark = "\u2026[TRUNCATED]";
  auto event = nlohmann::ordered_json::parse(line);
  std::string decision = event["decision"];
  // Drop a mark the expected text already carries, so only the length test below decides whether
  // one is added.
  if (decision.ends_with(mark)) decision.resize(decision.size() - mark.size());
  if (decision.size() > telemetry::redaction_value_limit_chars) {
    decision.resize(telemetry::redaction_value_limit_chars);
    decision += mark;
  }
  event["decision"] = decision;
  // ordered_json keeps the members in their parsed order, so the dump can match the logged line
  // byte for byte.
  return event.dump();
}

TEST(ShadowTrace, DecisionEventsByteForByte) {
  struct row {
    const char* name;
    std::vector<roster_candidate> candidates;
    std::string production;
    std::optional<std::string> pick;
    std::string line;
  };
  // The shadow pick is the measured candidate, here p1 at 412 ms. With no measured candidate the
  // pick is "none", pick_predicted_ms is "unmeasured" and agree is "unknown", with null in the
  // decision text. When production picked "none" but the shadow picked p1, agree is "false".
  const std::vector<row> rows = {
      {"no_candidates",
       {},
       "none",
       std::nullopt,
       ts + R"("event":"sched.shadow.decision","label":"shadow-no-action","trace":")" + fixed_trace +
           R"(","profile":"tiny","pick":"none","pick_predicted_ms":"unmeasured","production_pick":"none","agree":"unknown","candidates":"0","measured":"0","decision":"{\"label\":\"shadow-no-action\",\"profile\":\"tiny\",\"prompt_tokens_estimate\":100,\"output_tokens_estimate\":200,\"candidate_count\":0,\"measured_count\":0,\"policy\":{\"advertised_weight\":1.0,\"measured_weight\":1.0,\"cap_ms\":120000.0,\"env_overrides\":0},\"ranked\":[],\"pick\":null,\"production_pick\":\"none\",\"agree\":null}"})"},
      {"none_predicted",
       {unmeasured_peer("p1")},
       "p1",
       std::nullopt,
       ts + R"("event":"sched.shadow.decision","label":"shadow-no-action","trace":")" + fixed_trace +
           R"(","profile":"tiny","pick":"none","pick_predicted_ms":"unmeasured","production_pick":"p1","agree":"unknown","candidates":"1","measured":"0","decision":"{\"label\":\"shadow-no-action\",\"profile\":\"tiny\",\"prompt_tokens_estimate\":100,\"output_tokens_estimate\":200,\"candidate_count\":1,\"measured_count\":0,\"policy\":{\"advertised_weight\":1.0,\"measured_weight\":1.0,\"cap_ms\":120000.0,\"env_overrides\":0},\"ranked\":[{\"peer_id\":\"p1\",\"predicted_ms\":null,\"advertised_queue_ms\":5.0,\"measured_qu…[TRUNCATED]"})"},
      {"agrees",
       {measured_peer("p1"), unmeasured_peer("p2")},
       "p1",
       "p1",
       ts + R"("event":"sched.shadow.decision","label":"shadow-no-action","trace":")" + fixed_trace +
           R"(","profile":"tiny","pick":"p1","pick_predicted_ms":"412.0","production_pick":"p1","agree":"true","candidates":"2","measured":"1","decision":"{\"label\":\"shadow-no-action\",\"profile\":\"tiny\",\"prompt_tokens_estimate\":100,\"output_tokens_estimate\":200,\"candidate_count\":2,\"measured_count\":1,\"policy\":{\"advertised_weight\":1.0,\"measured_weight\":1.0,\"cap_ms\":120000.0,\"env_overrides\":0},\"ranked\":[{\"peer_id\":\"p1\",\"predicted_ms\":412.0,\"advertised_queue_ms\":100.0,\"measured_q…[TRUNCATED]"})"},
      {"production_none_disagrees",
       {measured_peer("p1")},
       "none",
       "p1",
       ts + R"("event":"sched.shadow.decision","label":"shadow-no-action","trace":")" + fixed_trace +
           R"(","profile":"tiny","pick":"p1","pick_predicted_ms":"412.0","production_pick":"none","agree":"false","candidates":"1","measured":"1","decision":"{\"label\":\"shadow-no-action\",\"profile\":\"tiny\",\"prompt_tokens_estimate\":100,\"output_tokens_estimate\":200,\"candidate_count\":1,\"measured_count\":1,\"policy\":{\"advertised_weight\":1.0,\"measured_weight\":1.0,\"cap_ms\":120000.0,\"env_overrides\":0},\"ranked\":[{\"peer_id\":\"p1\",\"predicted_ms\":412.0,\"advertised_queue_ms\":100.0,\"measured_q…[TRUNCATED]"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new recorder per row, so each row's log holds exactly its own line.
    auto [recorder, log] = test::fixed_clock_recorder();
    // The returned pick is nullopt whenever the event reports "none".
    EXPECT_EQ(trace_shadow_decision(*recorder, trace_of(r.candidates), "tiny", r.production), r.pick);
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0], as_logged(r.line));
  }
}

TEST(ShadowTrace, RealizedEventsAndFreshTraceIds) {
  auto [recorder, log] = test::fixed_clock_recorder();
  const shadow_trace t = trace_of({});
  // With a trace given, its id is reused and the given shadow pick and wall time appear as is.
  trace_shadow_realized(*recorder, &t, "tiny", "p1", "p2", "stream_failed", 1234);
  // Without a trace a fresh id is drawn, a missing shadow pick is logged as "none" and a missing
  // wall time as "unknown".
  trace_shadow_realized(*recorder, nullptr, "tiny", "none", std::nullopt, "roster_failed", std::nullopt);
  // A wall time of zero is logged as "0", kept apart from a missing one.
  trace_shadow_realized(*recorder, nullptr, "tiny", "none", std::nullopt, "roster_failed", 0);
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], ts + R"("event":"sched.shadow.realized","label":"shadow-no-action","trace":")" + fixed_trace +
                          R"(","profile":"tiny","production_peer":"p1","shadow_pick":"p2","served_by":"failed","reason":"stream_failed","wall_ms":"1234"})");
  // Fresh ids are "shadow-" followed by 30 lowercase hex digits; the second group captures the
  // wall time.
  const std::regex fresh(R"re(.*"trace":"(shadow-[0-9a-f]{30})","profile":"tiny","production_peer":"none","shadow_pick":"none","served_by":"failed","reason":"roster_failed","wall_ms":"(unknown|0)"\}$)re");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(lines[1], a, fresh)) << lines[1];
  ASSERT_TRUE(std::regex_match(lines[2], b, fresh)) << lines[2];
  EXPECT_EQ(a[2], "unknown");
  EXPECT_EQ(b[2], "0");
  // Each call without a trace draws a new id.
  EXPECT_NE(a[1], b[1]);
  // Each random byte becomes two hex digits after the prefix.
  EXPECT_EQ(new_shadow_trace_id().size(), shadow_trace_prefix.size() + 2 * shadow_trace_random_bytes);
}

}  // namespace
}  // namespace cvn::desktop
