/*
 * Tests the built-in egress policy and clamp table documents, and the readers that parse them.
 * egress_policy() reads its document once on first use and hands every caller the same object,
 * counted by egress_document_readings. Other tests check the record counts and chosen entries of
 * both built-in documents, their CRLF line ends, exact vocabulary membership, and what the readers
 * accept or refuse.
 */
#include "cvn/desktop/assistant/assistant_documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cvn/desktop/assistant/assistant_egress.hpp"

namespace cvn::desktop::assistant {
namespace {

// Eight threads make the first call at the same moment. All must get the same object, and the
// document is read only once.
TEST(AssistantDocuments, ReadOnceUnderConcurrentFirstUse) {
  const auto before = egress_document_readings();
  std::vector<const egress_document*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &egress_policy(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](auto* p) { return p == seen[0]; }));
  EXPECT_EQ(&egress_policy(), seen[0]);
  // If an earlier test in the process already read the document, the count stays as it was.
  // Otherwise it becomes exactly 1.
  EXPECT_EQ(egress_document_readings(), before == 0 ? 1u : before);
}

// The expected sizes are fixed for the built-in records: 20 vocabularies, 20 context fields, 8
// value types, 8 picker row fields and at most 8 picker rows.
TEST(AssistantDocuments, BuiltInRecordsHoldTheWholeAllowListAndClampTable) {
  const auto& p = egress_policy();
  EXPECT_EQ(p.vocabularies.size(), 20u);
  const auto& block = p.assistant_context_block;
  EXPECT_EQ(block.fields.size(), 20u);
  EXPECT_EQ(block.value_types.size(), 8u);
  EXPECT_EQ(block.picker_row_fields.size(), 8u);
  EXPECT_EQ(block.max_picker_rows, 8u);
  EXPECT_EQ(block.fields.at("picker.rows"), "picker_row[]");
  EXPECT_EQ(block.fields.at("status.error_counts"), "vocab_count_map:cvn_v1_section_6_5_error_registry");
  EXPECT_EQ(block.value_types.at("integer"), "64-bit signed integer, JSON number without fraction");

  const auto& events = p.emit_site_events.events;
  EXPECT_EQ(events.size(), 100u);
  // 98 of the 100 events are excluded. The two that are plane_own are the same two listed as plane
  // telemetry events.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.second == "excluded"; }), 98);
  EXPECT_EQ(events.at("assistant.turn.sent"), "plane_own");
  EXPECT_EQ(events.at("assistant.turn.gap"), "plane_own");
  EXPECT_TRUE(p.aggregation_event_allowlist.events.empty());
  EXPECT_EQ(p.plane_telemetry_events, (std::vector<std::string>{"assistant.turn.sent", "assistant.turn.gap"}));
  EXPECT_EQ(p.plane_enum.values, (std::vector<std::string>{"assistant"}));
  EXPECT_TRUE(p.vocabularies.at("serving_session_ended_code").rule);
  EXPECT_FALSE(p.vocabularies.at("finish_reason").rule);

  // The egress gate and the final check share one list of row members; it
  // must name exactly the document's picker row fields.
  for (const auto& m : picker_row_members) EXPECT_TRUE(block.picker_row_fields.contains(m.name)) << m.name;

  // The three clamp rows keep the document's order, so they are checked by index.
  const auto& rows = clamp_table();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].target, "CVN_SHADOW_QUEUE_ADVERTISED_WEIGHT");
  EXPECT_EQ(rows[1].target, "CVN_SHADOW_QUEUE_MEASURED_WEIGHT");
  EXPECT_EQ(rows[2].target, "CVN_SHADOW_QUEUE_CAP_MS");
  EXPECT_EQ(rows[1].min, 0.0);
  EXPECT_EQ(rows[1].max, 1.0);
  EXPECT_EQ(rows[2].min, 1000.0);
  EXPECT_EQ(rows[2].max, 120000.0);
  EXPECT_EQ(rows[2].promise_metric, "ttft_p50_ms");
  EXPECT_EQ(rows[2].direction, "down");
}

// Both built-in texts must end in "}\r\n", and every line feed in them must follow a carriage
// return.
TEST(AssistantDocuments, BuiltInTextsUseCrlfLineEnds) {
  for (const auto text : {builtin_egress_text(), builtin_clamp_text()}) {
    ASSERT_TRUE(text.ends_with("}\r\n"));
    // The loop visits each line feed in turn and checks the byte before it.
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      ASSERT_EQ(text[i - 1], '\r') << "a bare line feed at byte " << i;
    }
  }
}

// Membership is exact and case-sensitive. A vocabulary that does not exist contains nothing, and
// an enum type that names one matches no value.
TEST(AssistantDocuments, MembershipIsExact) {
  EXPECT_TRUE(vocabulary_contains("os_platform", "windows"));
  EXPECT_FALSE(vocabulary_contains("os_platform", "Windows"));
  EXPECT_TRUE(vocabulary_contains("os_platform", "linux"));
  EXPECT_TRUE(vocabulary_contains("cvn_v1_section_6_5_error_registry", "invalid_lease"));
  EXPECT_FALSE(vocabulary_contains("cvn_v1_section_6_5_error_registry", "recv"));
  EXPECT_TRUE(vocabulary_contains("serving_session_ended_code", "recv"));
  EXPECT_FALSE(vocabulary_contains("no_such_vocabulary", "on"));
  EXPECT_FALSE(value_matches_type("enum:no_such_vocabulary", "on"));
}

// The schema id is not checked, an optional rule may be null, and an absent context block leaves
// max_picker_rows at 0.
TEST(AssistantDocuments, ReaderRules) {
  // The schema id is never compared, undeclared members are skipped.
  const std::string minimal =
      R"({"schema":"something-else/9","vocabularies":{"v":{"values":["a"],"copied_from":"x","rule":null}},)"
      R"("aggregation_event_allowlist":{"events":[],"note":"n"},"plane_telemetry_events":[],"extra":[[{}]]})";
  auto ok = read_egress_document(minimal);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->vocabularies.at("v").values, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(ok->vocabularies.at("v").rule);
  EXPECT_EQ(ok->assistant_context_block.max_picker_rows, 0u);

  // A key repeated inside a map replaces the earlier entry.
  auto replaced = read_egress_document(
      R"({"vocabularies":{"v":{"values":["a"]},"v":{"values":["b"]}},"aggregation_event_allowlist":{"events":[]},)"
      R"("plane_telemetry_events":[]})");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(replaced->vocabularies.at("v").values, (std::vector<std::string>{"b"}));

  struct refusal {
    const char* name;
    std::string text;
    std::string detail;
  };
  for (const auto& c : std::vector<refusal>{
           {"missing_required", R"({"vocabularies":{},"plane_telemetry_events":[]})",
            "missing field `aggregation_event_allowlist`"},
           {"declared_member_twice",
            R"({"vocabularies":{},"vocabularies":{},"aggregation_event_allowlist":{"events":[]},)"
            R"("plane_telemetry_events":[]})",
            "duplicate field `vocabularies`"},
           {"trailing_text",
            R"({"vocabularies":{},"aggregation_event_allowlist":{"events":[]},"plane_telemetry_events":[]} x)",
            "trailing characters"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = read_egress_document(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, c.detail);
    // Every refusal reports a line greater than 0 along with its detail.
    EXPECT_GT(r.error().line, 0u);
  }

  // The integer min 1 is read as the double 1.0. The clamp reader ignores the schema id too.
  auto clamp = read_clamp_document(
      R"({"schema":"x","targets":[{"target":"T","min":1,"max":2.5,"source_of_truth":"s","promise_metric":"p",)"
      R"("direction":"d"}]})");
  ASSERT_TRUE(clamp) << clamp.error().text();
  EXPECT_EQ((*clamp)[0].min, 1.0);
  EXPECT_EQ((*clamp)[0].max, 2.5);
  // Each target needs source_of_truth, and the refusal names it as the missing field.
  auto missing_member = read_clamp_document(R"({"targets":[{"target":"T","min":1,"max":2}]})");
  ASSERT_FALSE(missing_member);
  EXPECT_EQ(missing_member.error().detail, "missing field `source_of_truth`");
}

}  // namespace
}  // namespace cvn::desktop::assistant
