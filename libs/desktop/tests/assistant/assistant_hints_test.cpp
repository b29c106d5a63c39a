/*
 * Tests how model-suggested hints are parsed into typed records and rendered as one line with an
 * untrusted prefix. It also covers the clamp table that bounds known settings, how hints are
 * selected from a reply, rationale truncation, and the plain decimal formatter.
 * parse_assistant_hint yields an optional record that render_assistant_reply turns into text. The
 * rendered value and verdict of each setting agree with what clamp_table_check gives for it.
 * select_hints applies the parser across a reply's hints array and counts the rejects.
 */
#include "cvn/desktop/assistant/assistant_hints.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop::assistant {
namespace {

// Builds a minimal valid hint: type digest, confidence high, target fleet. update() adds members
// from extra or overwrites existing ones, so a case can replace one member to make the hint
// invalid.
nlohmann::json hint(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json h = {{"type", "digest"}, {"confidence", "high"}, {"target", "fleet"}};
  h.update(extra);
  return h;
}

// 500000 is above the cap's upper bound of 120000, so it renders as 120000 with "(clamped)". The
// rationale comes last, after the dash.
TEST(AssistantHints, RendersTheExampleLineByteForByte) {
  auto h = parse_assistant_hint(
      hint({{"rationale", "queue waits are long"}, {"hint", {{"CVN_SHADOW_QUEUE_CAP_MS", 500000}}}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(render_assistant_reply(*h),
            "[assistant \xE2\x80\x94 untrusted, model-derived] Digest target=fleet confidence=High "
            "CVN_SHADOW_QUEUE_CAP_MS=120000 (clamped) \xE2\x80\x94 queue waits are long");
}

// The unknown member is ignored rather than rejected. A sixteen-character lower-case hex target is
// read as a profile prefix instead of fleet.
TEST(AssistantHints, ReadsTypeConfidenceTargetRationaleAndSettings) {
  auto h = parse_assistant_hint(nlohmann::json{{"type", "catalog_note"},
                                              {"confidence", "medium"},
                                              {"target", "00ff00ff00ff00ff"},
                                              {"unknown", 1},
                                              {"hint",
                                               {{"max_tokens", 5},
                                                {"CVN_SHADOW_QUEUE_MEASURED_WEIGHT", 1.5},
                                                {"CVN_SHADOW_QUEUE_ADVERTISED_WEIGHT", 0.25}}}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, suggestion_type::catalog_note);
  EXPECT_EQ(h->level, confidence::medium);
  EXPECT_EQ(h->profile_prefix, std::optional<std::string>("00ff00ff00ff00ff"));
  // With no rationale member, the rationale is empty, not absent.
  EXPECT_EQ(h->rationale, "");
  // Settings in byte order of their names; no rationale ends the line in " — ".
  EXPECT_EQ(render_assistant_reply(*h),
            "[assistant \xE2\x80\x94 untrusted, model-derived] CatalogNote target=00ff00ff00ff00ff "
            "confidence=Medium CVN_SHADOW_QUEUE_ADVERTISED_WEIGHT=0.25 CVN_SHADOW_QUEUE_MEASURED_WEIGHT=1 "
            "(clamped) max_tokens=5 (requires_adr) \xE2\x80\x94 ");
  // A non-object hint member gives no settings.
  auto no_settings = parse_assistant_hint(hint({{"hint", "fast"}, {"rationale", 7}}));
  ASSERT_TRUE(no_settings);
  EXPECT_TRUE(no_settings->settings.empty());
  EXPECT_EQ(no_settings->rationale, "");
}

TEST(AssistantHints, Rejections) {
  struct rejection {
    const char* name;
    nlohmann::json value;
  };
  // Matching is case-sensitive for confidence, for "fleet" and for the hex prefix. A prefix one
  // character short is rejected. Setting values must be numbers, so a string or a null rejects the
  // hint.
  for (const auto& c : std::vector<rejection>{
           {"not_an_object", nlohmann::json::array()},
           {"empty_object", nlohmann::json::object()},
           {"unknown_type", hint({{"type", "prophecy"}})},
           {"missing_confidence", nlohmann::json{{"type", "digest"}, {"target", "fleet"}}},
           {"confidence_in_capitals", hint({{"confidence", "HIGH"}})},
           {"fleet_in_capitals", hint({{"target", "FLEET"}})},
           {"upper_case_prefix", hint({{"target", "00FF00FF00FF00FF"}})},
           {"short_prefix", hint({{"target", "00ff00ff00ff00f"}})},
           {"setting_as_string", hint({{"hint", {{"CVN_SHADOW_QUEUE_CAP_MS", "5000"}}}})},
           {"setting_as_null", hint({{"hint", {{"CVN_SHADOW_QUEUE_CAP_MS", nullptr}}}})},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_assistant_hint(c.value));
  }
}

TEST(AssistantHints, ClampTableBoundsOnlyItsTargets) {
  using v = clamp_verdict;
  struct clamp_case {
    const char* name;
    double in;
    std::pair<clamp_verdict, double> want;
  };
  // Each case is keyed by setting name, paired with its case data, because names repeat. The cap's
  // bounds 1000 and 120000 are inclusive, and 120000.5 clamps down. A weight clamps up to 0. A
  // name differing only in case, or a name with no row, gets requires_adr and keeps its value.
  for (const auto& c : std::vector<std::pair<std::string, clamp_case>>{
           {"CVN_SHADOW_QUEUE_CAP_MS", {"below", 500, {v::clamped, 1000}}},
           {"CVN_SHADOW_QUEUE_CAP_MS", {"lower_bound", 1000, {v::in_range, 1000}}},
           {"CVN_SHADOW_QUEUE_CAP_MS", {"upper_bound", 120000, {v::in_range, 120000}}},
           {"CVN_SHADOW_QUEUE_CAP_MS", {"above", 120000.5, {v::clamped, 120000}}},
           {"CVN_SHADOW_QUEUE_MEASURED_WEIGHT", {"negative", -0.1, {v::clamped, 0}}},
           {"cvn_shadow_queue_cap_ms", {"other_case", 5, {v::requires_adr, 5}}},
           {"max_tokens", {"no_row", 5, {v::requires_adr, 5}}},
       }) {
    SCOPED_TRACE(c.second.name);
    EXPECT_EQ(clamp_table_check(c.first, c.second.in), c.second.want);
  }
}

TEST(AssistantHints, SelectionDiscardsTuningHintsAndUnreadableOnes) {
  // Of the five elements, the plain hint and the triage_summary are kept in their original order.
  // Both tuning_hint objects are discarded, including the one that would otherwise parse, and so
  // is the bare string. That gives 3 discards.
  const nlohmann::json reply = {
      {"hints",
       {hint({{"rationale", "first"}}),
        hint({{"type", "tuning_hint"}}),
        nlohmann::json{{"type", "tuning_hint"}, {"hint", {{"x", "not a number"}}}},
        "text",
        hint({{"type", "triage_summary"}, {"rationale", "second"}})}}};
  const auto s = select_hints(reply);
  ASSERT_EQ(s.hints.size(), 2u);
  EXPECT_EQ(s.hints[0].rationale, "first");
  EXPECT_EQ(s.hints[1].type, suggestion_type::triage_summary);
  EXPECT_EQ(s.discarded, 3u);
  // A missing hints member, a non-array hints member and an empty array all give no hints and zero
  // discards. A non-array is not counted as one discarded hint.
  for (const auto& none : {nlohmann::json::object(), nlohmann::json{{"hints", "x"}},
                           nlohmann::json{{"hints", nlohmann::json::array()}}}) {
    const auto empty = select_hints(none);
    EXPECT_TRUE(empty.hints.empty());
    EXPECT_EQ(empty.discarded, 0u);
  }
}

TEST(AssistantHints, LongRationaleIsCutAtTwoThousandCharacters) {
  const std::string two_thousand(2000, 'r');
  const std::string cut_mark = "\xE2\x80\xA6[TRUNCATED]";
  auto exact = parse_assistant_hint(hint({{"rationale", two_thousand}}));
  // Exactly 2000 characters are kept whole, with no cut mark.
  EXPECT_TRUE(render_assistant_reply(*exact).ends_with("\xE2\x80\x94 " + two_thousand));
  // Characters, not bytes: 2001 two-byte characters keep 2000 of them.
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += "\xC3\xA9";
  auto over = parse_assistant_hint(hint({{"rationale", long_text}}));
  // 2000 kept two-byte characters are 4000 bytes, so the expected text is the first 4000 bytes
  // followed by the cut mark.
  EXPECT_TRUE(render_assistant_reply(*over).ends_with(long_text.substr(0, 4000) + cut_mark));
}

TEST(AssistantHints, PlainDecimal) {
  // Values are written without an exponent, so 1e-7 and 1e21 appear in full. Integral values drop
  // any fraction. Negative zero keeps its sign. 0.1 prints as its short form.
  for (const auto& [in, want] : std::vector<std::pair<double, std::string>>{
           {1000, "1000"},
           {0.25, "0.25"},
           {120000.0, "120000"},
           {1, "1"},
           {0, "0"},
           {-0.0, "-0"},
           {-2.5, "-2.5"},
           {0.1, "0.1"},
           {1e-7, "0.0000001"},
           {1e21, "1000000000000000000000"},
           {123456.789, "123456.789"},
       }) {
    SCOPED_TRACE(want);
    EXPECT_EQ(plain_decimal(in), want);
  }
}

}  // namespace
}  // namespace cvn::desktop::assistant
