/*
 * Tests the built-in help table, whole-word matching of its labels in a user's text, and the JSON
 * payload built for each kind of turn result. The table test pins the exact labels, their order
 * and their count, and checks them against the assistant's gaps. The matching test runs
 * matching_help_entries over a set of named cases. The payload test checks the static, gap and
 * reply shapes that assistant_turn_payload produces.
 */
#include "cvn/desktop/assistant/assistant_help.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cvn/desktop/assistant/assistant_gap.hpp"
#include "cvn/desktop/assistant/assistant_payload.hpp"

namespace cvn::desktop::assistant {
namespace {

// Keeps only the labels of the matched entries, so a case can compare them against an ordered
// list.
std::vector<std::string_view> labels(const std::vector<static_help_entry>& entries) {
  std::vector<std::string_view> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

TEST(BuiltInHelp, HoldsAllLabelsInTableOrder) {
  // This list is order-sensitive. A label added to the table must be inserted here at the same
  // position, and the count of 47 below must be raised to match.
  const std::vector<std::string_view> want = {
      "family_prompt_unpinned", "engine_bridge_failed", "engine_bridge_not_compiled",
      "verifier_identity_unavailable", "pairing_disabled", "listener_bind_failed", "resource_ceiling",
      "ram_ceiling", "vram_ceiling", "ram_unobservable", "vram_unobservable", "vram_total_unknown",
      "weights_not_positive", "kv_unmodeled", "not_enforced_arm_failed", "not_enforced_unsupported_platform",
      "capability_unknown", "capability_false", "backend_mismatch", "gate_unmeasured", "gate_no_win",
      "blocked_content_contract", "gate_misconfigured", "elected_fell_back", "pairing_confirmed", "pin_mismatch",
      "open_refused", "peer_rejected", "verifier_ineligible", "invalid_accept", "protocol", "misconfigured",
      "gpu_full", "gpu_partial", "ram_only", "disabled", "not_hosting", "no_config", "cap_reached",
      "rate_limited", "empty_after_redaction", "timeout", "http_error", "response_oversized", "schema",
      "request_oversized", "late"};
  const auto table = static_help_table();
  // The count is asserted first, so a missing or extra entry fails here before the whole-list
  // comparison runs.
  ASSERT_EQ(table.size(), 47u);
  std::vector<std::string_view> got;
  for (const auto& e : table) {
    got.push_back(e.label);
    EXPECT_FALSE(e.text.empty()) << e.label;
  }
  EXPECT_EQ(got, want);
  // Every gap the assistant can show has its explanation.
  const std::set<std::string_view> present(got.begin(), got.end());
  // Each gap from all_assistant_gaps is turned into its label by gap_label and must appear in the
  // table. A new gap without a help entry fails here.
  for (auto g : all_assistant_gaps) EXPECT_TRUE(present.contains(gap_label(g))) << gap_label(g);
  // This pins one entry's text exactly. Index 27 is peer_rejected in the list above.
  EXPECT_EQ(table[27].text, "The peer rejected the session request outright.");
}

TEST(BuiltInHelp, MatchesWholeWordsAfterFullLowerCasing) {
  struct match_case {
    const char* name;
    std::string text;
    std::vector<std::string_view> want;
  };
  // Results come back in table order, not in the order they appear in the text. "RAM_ONLY or
  // gpu_full" yields gpu_full first because gpu_full precedes ram_only in the table. Each label is
  // returned at most once. Hyphens, dots and non-ASCII bytes end a word, but underscores do not.
  // So "pairing-disabled" matches only "disabled", and "timeouts" matches nothing.
  for (const auto& c : std::vector<match_case>{
           {"one_label", "why does the status show pairing_disabled?", {"pairing_disabled"}},
           {"table_order_and_case", "RAM_ONLY or gpu_full", {"gpu_full", "ram_only"}},
           {"hyphen_separates", "pairing-disabled", {"disabled"}},
           {"dot_separates", "ram_only.", {"ram_only"}},
           {"no_part_of_a_word", "timeouts", {}},
           {"once_however_often", "timeout timeout", {"timeout"}},
           {"empty", "", {}},
           // The Kelvin sign lower-cases to an ASCII k.
           {"kelvin_sign", "\xE2\x84\xAAV_UNMODELED", {"kv_unmodeled"}},
           {"non_ascii_separates", "schema\xC3\xA9late", {"schema", "late"}},
       }) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(matching_help_entries(c.text)), c.want);
  }
}

TEST(AssistantPayload, HasOneShapePerKind) {
  // The entries come from the user's text ("pairing_disabled"). The reason in parentheses in the
  // line comes from the static_answer ("not_hosting"). A static payload carries no chip.
  const auto s = assistant_turn_payload(static_answer{"not_hosting"}, "what is pairing_disabled");
  EXPECT_EQ(s["kind"], "static");
  EXPECT_EQ(s["line"], "Built-in help \xE2\x80\x94 the model-backed assistant is off/unavailable (not_hosting).");
  ASSERT_EQ(s["entries"].size(), 1u);
  EXPECT_EQ(s["entries"][0]["label"], "pairing_disabled");
  EXPECT_FALSE(s.contains("chip"));
  // Text that matches nothing still yields an entries member, holding an empty array.
  EXPECT_EQ(assistant_turn_payload(static_answer{"disabled"}, "")["entries"], nlohmann::json::array());

  const auto g = assistant_turn_payload(assistant_gap::schema, "x");
  // A gap payload holds only its kind, its label and the chip.
  EXPECT_EQ(g, (nlohmann::json{{"kind", "gap"}, {"gap", "schema"}, {"chip", assistant_chip}}));

  // The aggregate's values map, in order, to reply, conversation_id, turn, hints and
  // hints_discarded. The chip is spelled out literally, so this also pins the text of
  // assistant_chip.
  const auto r = assistant_turn_payload(turn_reply{"hi", "0123456789abcdef", 2, {}, 1}, "x");
  EXPECT_EQ(r, (nlohmann::json{{"kind", "reply"},
                               {"reply", "hi"},
                               {"conversation_id", "0123456789abcdef"},
                               {"turn", 2},
                               {"hints", nlohmann::json::array()},
                               {"hints_discarded", 1},
                               {"chip", "Hosted-model assistant \xE2\x80\x94 your machine's model answers; this "
                                        "app's rules decide."}}));
}

}  // namespace
}  // namespace cvn::desktop::assistant
