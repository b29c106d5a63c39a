/*
 * Tests the egress gate, which turns a list of named, typed context fields into the JSON object a
 * request may carry, and the final check, which takes a whole serialised request body and admits
 * or refuses it. egress_gate keeps a field only when its name is declared and its value has the
 * declared type and bounds; every other field adds one to `dropped`, and the remaining fields
 * still go out. recheck_request_body parses the body, checks its members, history, context types
 * and turn, scrubs the decoded texts for credentials and enforces a byte limit. The smaller checks
 * it relies on (bounded strings, versions, 16-digit hex ids, value types) are probed on their own.
 */
#include "cvn/desktop/assistant/assistant_egress.hpp"

#include <gtest/gtest.h>

#include "cvn/types/json_writer.hpp"

namespace cvn::desktop::assistant {
namespace {

// A row that passes every check of the gate; the refusal cases copy it and change a single member,
// so that member alone explains the drop.
picker_row good_row() {
  picker_row r;
  r.display_name = "Qwen 7B Instruct";
  r.quant_method = "Q4_K_M";
  r.quant_bits = 4;
  r.download_mb = 4200;
  r.ram_mb_est = 5100;
  r.fit = "gpu_partial";
  r.recommended = true;
  r.census_peers = 3;
  return r;
}

// Builds strings by character count, so that a multi-byte unit tests the character bound rather
// than the byte length.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Of the nine fields, three are dropped: the undeclared name, the boolean under an integer name
// and `history`. The second `hosting.on` overwrites the first without being counted. Keys come out
// sorted, so the expected text is in byte order.
TEST(EgressGate, KeepsDeclaredFieldsOfTheirTypeAndCountsTheRest) {
  std::vector<context_field> fields = {
      {"hw.logical_cpus", std::int64_t{8}},
      {"hw.unknown_field", std::int64_t{1}},         // not declared
      {"hosting.on", true},
      {"app.version", version_text{"1.4.2"}},
      {"hw.gpu.name", gpu_name_text{"Radeon RX 7600"}},
      {"hw.total_ram_mb", true},                      // declared integer, offered as boolean
      {"history", display_name_text{"x"}},           // a name the telemetry denylist hides
      {"status.finish_reason_counts", vocab_count_map{"finish_reason", {{"stop", 3}, {"length", 1}}}},
      {"hosting.on", false},                          // a later field replaces, uncounted
  };
  const auto g = egress_gate(std::move(fields));
  EXPECT_EQ(g.dropped, 3u);
  EXPECT_EQ(compact_json(g.fields),
            R"({"app.version":"1.4.2","hosting.on":false,"hw.gpu.name":"Radeon RX 7600","hw.logical_cpus":8,)"
            R"("status.finish_reason_counts":{"length":1,"stop":3}})");
}

// Each case pairs the refused field with a valid `hosting.on`, so a drop of exactly one with one
// field left shows that the gate refuses field by field and not the whole list.
TEST(EgressGate, RefusalsOfOneField) {
  struct refusal {
    const char* name;
    context_field field;
  };
  // Nine rows, each valid on its own; only their number is refused.
  std::vector<picker_row> nine(9, good_row());
  auto fit_none = good_row();
  fit_none.fit = "none";
  auto control_name = good_row();
  control_name.display_name = "a\tb";
  // The cases cover a name one character over the 128 that the next test accepts, an empty name, a
  // tab, a line feed, a DEL, a C1 control written as two UTF-8 bytes, bytes that are not UTF-8,
  // the right text in the wrong wrapper type, version text with a character or a length outside
  // its rule, enums of a wrong vocabulary, value or case, and count maps with a capital key or the
  // wrong vocabulary.
  for (auto& c : std::vector<refusal>{
           {"gpu_name_129_chars", {"hw.gpu.name", gpu_name_text{std::string(129, 'g')}}},
           {"gpu_name_empty", {"hw.gpu.name", gpu_name_text{""}}},
           {"gpu_name_tab", {"hw.gpu.name", gpu_name_text{"a\tb"}}},
           {"gpu_name_line_feed", {"hw.gpu.name", gpu_name_text{"a\nb"}}},
           {"gpu_name_delete", {"hw.gpu.name", gpu_name_text{"a\x7f" "b"}}},
           {"gpu_name_next_line", {"hw.gpu.name", gpu_name_text{"a\xC2\x85" "b"}}},
           {"gpu_name_not_utf8", {"hw.gpu.name", gpu_name_text{"a\xFF"}}},
           {"gpu_name_as_display_name", {"hw.gpu.name", display_name_text{"Radeon"}}},
           {"version_underscore", {"app.version", version_text{"1.0_beta"}}},
           {"version_33_chars", {"app.version", version_text{std::string(33, '1')}}},
           {"enum_of_another_vocabulary", {"family.state", enum_value{"picker_fit", "on"}}},
           {"enum_value_outside", {"family.state", enum_value{"family_state", "maybe"}}},
           {"enum_other_case", {"app.os", enum_value{"os_platform", "Linux"}}},
           {"count_map_capital_key",
            {"status.error_counts", vocab_count_map{"cvn_v1_section_6_5_error_registry", {{"Invalid_lease", 1}}}}},
           {"count_map_other_vocabulary", {"status.finish_reason_counts", vocab_count_map{"advisory_gap", {}}}},
           {"nine_picker_rows", {"picker.rows", nine}},
           {"picker_row_fit_none", {"picker.rows", std::vector<picker_row>{good_row(), fit_none}}},
           {"picker_row_control_char", {"picker.rows", std::vector<picker_row>{control_name}}},
       }) {
    SCOPED_TRACE(c.name);
    // The refused field comes first and the valid one last, so an early stop on the first bad
    // field would show up as a missing `hosting.on`.
    std::vector<context_field> fields = {std::move(c.field), {"hosting.on", true}};
    const auto g = egress_gate(std::move(fields));
    EXPECT_EQ(g.dropped, 1u);
    EXPECT_EQ(g.fields.size(), 1u);  // the other field still goes out
  }
}

// 128 euro signs are 384 bytes but only 128 characters and pass, while 129 fail. An empty row list
// and an empty count map pass too, and go out as an empty array and an empty object.
TEST(EgressGate, BoundedStringsCountCharactersNotBytes) {
  const std::string max_multibyte = repeat("\xE2\x82\xAC", 128);  // 128 euro signs, 384 bytes
  const auto g = egress_gate({{"hw.gpu.name", gpu_name_text{max_multibyte}},
                              {"picker.rows", std::vector<picker_row>{}},
                              {"status.advisory_gap_counts", vocab_count_map{"advisory_gap", {}}}});
  EXPECT_EQ(g.dropped, 0u);
  EXPECT_EQ(g.fields["hw.gpu.name"], max_multibyte);
  EXPECT_EQ(g.fields["picker.rows"], nlohmann::json::array());
  EXPECT_EQ(g.fields["status.advisory_gap_counts"], nlohmann::json::object());
  EXPECT_FALSE(check_bounded_string(repeat("\xE2\x82\xAC", 129)));
  // Digits, dots, `+` and `-` are all admitted in a version string.
  EXPECT_TRUE(check_version_string("10.2.33+build-7"));
  // is_hex16 wants exactly 16 digits, all of them lower-case hex: upper case and 15 digits both
  // fail.
  EXPECT_TRUE(is_hex16("0123456789abcdef"));
  EXPECT_FALSE(is_hex16("0123456789ABCDEF"));
  EXPECT_FALSE(is_hex16("0123456789abcde"));
}

TEST(EgressGate, PickerRowsWithoutCensusGoOutAsNullAndPassTheFinalCheck) {
  // Rows of a model list built without a census have no peer count, and some
  // no fit: the gate writes null for exactly these two members and the final
  // check admits null for them and nowhere else.
  auto row = good_row();
  row.fit.reset();
  row.census_peers.reset();
  const auto g = egress_gate({{"picker.rows", std::vector<picker_row>{row}}});
  ASSERT_EQ(g.dropped, 0u);
  const auto& out = g.fields["picker.rows"][0];
  // All eight members are written even when two of them are null, which matches the row shape the
  // final check expects.
  EXPECT_EQ(out.size(), 8u);
  EXPECT_TRUE(out["fit"].is_null());
  EXPECT_TRUE(out["census_peers"].is_null());
  // The gate's output is wrapped in a body shaped like the ones the exchange sends and rechecked
  // under the 49152-byte default.
  const std::string body = compact_json(nlohmann::json{
      {"context", g.fields},
      {"turn", {{"conversation_id", "0123456789abcdef"}, {"text", "t"}, {"turn", 1}}}});
  EXPECT_TRUE(recheck_request_body(body, 49152));

  // The same output with null placed in a member that is not allowed to be null no longer matches
  // the row type, and a bare integer never takes null.
  auto null_elsewhere = g.fields;
  null_elsewhere["picker.rows"][0]["quant_bits"] = nullptr;
  EXPECT_FALSE(value_matches_type("picker_row[]", null_elsewhere["picker.rows"]));
  EXPECT_FALSE(value_matches_type("integer", nullptr));
}

// Extra members inside a history message or the turn are tolerated, and a context integer may be
// negative. The byte limit is inclusive: the body's own size passes and one byte less fails. `{}`
// passes because no member is required.
TEST(FinalCheck, AcceptsTheBodiesTheExchangeBuilds) {
  const std::string body =
      R"({"context":{"app.os":"linux","hw.logical_cpus":-3,"status.error_counts":{"invalid_lease":2}},)"
      R"("history":[{"content":"q","role":"user"},{"content":"a","role":"assistant","x":1}],)"
      R"("turn":{"conversation_id":"0123456789abcdef","text":"hello","turn":2,"extra":null}})";
  EXPECT_TRUE(recheck_request_body(body, body.size()));
  EXPECT_FALSE(recheck_request_body(body, body.size() - 1));
  EXPECT_TRUE(recheck_request_body("{}", 2));
}

TEST(FinalCheck, Refusals) {
  const std::string turn = R"("turn":{"conversation_id":"0123456789abcdef","text":"t","turn":1})";
  // Wraps the members under test together with a valid turn, so any refusal comes from those
  // members.
  const auto with = [&](const std::string& members) { return "{" + members + "," + turn + "}"; };
  std::string sixty_five = R"("history":[)";
  // Joins 65 history messages with commas, one message more than the 64 that the exchange tests
  // send.
  for (int i = 0; i < 65; ++i) sixty_five += std::string(i ? "," : "") + R"({"content":"c","role":"user"})";
  sixty_five += "]";
  struct refusal {
    const char* name;
    std::string body;
  };
  for (const auto& c : std::vector<refusal>{
           {"not_json", "{"},
           {"not_an_object", "[]"},
           {"unknown_member", with(R"("model":"x")")},
           {"sixty_five_history_messages", with(sixty_five)},
           {"system_role", with(R"("history":[{"content":"c","role":"system"}])")},
           {"undeclared_context_field", with(R"("context":{"hw.serial":1})")},
           {"context_null", with(R"("context":{"hw.logical_cpus":null})")},
           {"integer_as_float", with(R"("context":{"hw.logical_cpus":8.0})")},
           {"integer_beyond_i64", with(R"("context":{"hw.logical_cpus":9223372036854775808})")},
           {"turn_upper_case_id", R"({"turn":{"conversation_id":"0123456789ABCDEF","text":"t","turn":1}})"},
           {"turn_negative", R"({"turn":{"conversation_id":"0123456789abcdef","text":"t","turn":-1}})"},
           {"turn_without_text", R"({"turn":{"conversation_id":"0123456789abcdef","turn":1}})"},
           // A display name may hold a hex run the gate admits; the scrub does not.
           {"hex_blob_in_display_name",
            with(R"("context":{"picker.rows":[{"display_name":"m )" + std::string(32, 'a') +
                 R"(","quant_method":"q","quant_bits":4,"download_mb":1,"ram_mb_est":1,"fit":null,)"
                 R"("recommended":false,"census_peers":null}]})")},
           {"bearer_credential_in_text",
            R"({"turn":{"conversation_id":"0123456789abcdef","text":"Bearer abcdefghij","turn":1}})"},
           // An escape does not hide a secret from the scrub of decoded texts.
           {"escaped_secret",
            R"({"turn":{"conversation_id":"0123456789abcdef","text":"\u0073k-abcdefghijkl","turn":1}})"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(recheck_request_body(c.body, 49152));
  }
}

TEST(FinalCheck, TextEndingInBearerPasses) {
  // The serialised form ends `Bearer "}}`, which a scrub of the raw bytes
  // would read as a credential.
  EXPECT_TRUE(recheck_request_body(
      R"({"history":[{"content":"the Bearer ","role":"user"}],)"
      R"("turn":{"conversation_id":"0123456789abcdef","text":"my hub says Bearer ","turn":1}})",
      49152));
}

}  // namespace
}  // namespace cvn::desktop::assistant
