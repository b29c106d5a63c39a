#include "cvn/types/enumerations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvn {
namespace {

using json = nlohmann::json;

// Expected-names suffix for execution_preset, appended to its unknown-variant messages.
const std::string presets = "one of `fast`, `balanced`, `deep`, `verified`, `maximum`";

TEST(Enumerations, WireNamesInDeclarationOrder) {
  EXPECT_EQ(wire_name(execution_preset::fast), "fast");
  EXPECT_EQ(wire_name(execution_preset::maximum), "maximum");
  EXPECT_EQ(wire_name(engine_backend::vulkan), "vulkan");
  EXPECT_EQ(wire_name(cloud_provider::openrouter), "openrouter");
  EXPECT_EQ(wire_name(cloud_wire::openai_chat_v1), "openai-chat-v1");
  EXPECT_EQ(wire_name(engine_kind::cloud), "cloud");
  EXPECT_EQ(wire_name(speculative_capability::tree_attention), "tree_attention");
  EXPECT_EQ(wire_name(session_reject_reason::content_carriage_refused), "content_carriage_refused");
  EXPECT_EQ(wire_name(prefix_mismatch::commit_mismatch), "commit_mismatch");
  // Each names[i] must map back to the enumerator with value i, so the names array follows
  // declaration order.
  for (std::size_t i = 0; i < enum_names<session_reject_reason>::names.size(); ++i) {
    const auto name = enum_names<session_reject_reason>::names[i];
    EXPECT_EQ(enum_from_name<session_reject_reason>(name), static_cast<session_reject_reason>(i));
  }
}

TEST(Enumerations, VisitorsReadBothForms) {
  EXPECT_EQ(*visit_execution_preset(json("deep")), execution_preset::deep);
  // The map form with a null value is accepted as well as the plain string.
  EXPECT_EQ(*visit_execution_preset(json::object({{"verified", nullptr}})), execution_preset::verified);
  EXPECT_EQ(*visit_cloud_wire(json("openai-chat-v1")), cloud_wire::openai_chat_v1);
  EXPECT_EQ(*visit_engine_kind(json("cloud")), engine_kind::cloud);
  EXPECT_EQ(*visit_cloud_provider(json("deepseek")), cloud_provider::deepseek);
  EXPECT_EQ(*visit_prefix_mismatch(json("round_mismatch")), prefix_mismatch::round_mismatch);
  EXPECT_EQ(*visit_session_reject_reason(json("pin_mismatch")), session_reject_reason::pin_mismatch);
}

struct enumerations_refusal {
  const char* name;
  json value;
  std::string detail;
};

TEST(Enumerations, VisitorsRefuseWithTheirTexts) {
  // Matching is exact: case changes, a leading blank and the empty string all fail. In the map
  // form the key is checked before the value, so {"turbo":1} reports the unknown name rather than
  // the non-null value.
  const std::vector<enumerations_refusal> cases = {
      {"capitalised", json("Fast"), "unknown variant `Fast`, expected " + presets},
      {"upper_case", json("FAST"), "unknown variant `FAST`, expected " + presets},
      {"leading_blank", json(" fast"), "unknown variant ` fast`, expected " + presets},
      {"empty", json(""), "unknown variant ``, expected " + presets},
      {"unit_holds_number", json::object({{"verified", 1}}), "invalid type: integer `1`, expected unit"},
      {"unknown_name_before_value", json::object({{"turbo", 1}}), "unknown variant `turbo`, expected " + presets},
      {"empty_object", json::object(), "invalid value: map, expected map with a single key"},
      {"two_members", json::object({{"deep", nullptr}, {"fast", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"number", json(3), "invalid type: integer `3`, expected string or map"},
      {"null", json(nullptr), "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = visit_execution_preset(c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().detail, c.detail);
    EXPECT_EQ(got.error().line, 0u);  // a parsed value carries no position
  }
  EXPECT_EQ(visit_engine_backend(json("metal")).error().detail,
            "unknown variant `metal`, expected `cpu` or `vulkan`");
  EXPECT_EQ(visit_cloud_wire(json("openai-chat-v2")).error().detail,
            "unknown variant `openai-chat-v2`, expected `openai-chat-v1`");
}

TEST(Enumerations, TextReaderMatchesTheValueReader) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("balanced")", nullptr},
      {R"({ "maximum" : null })", nullptr},
      {R"("Fast")", "unknown variant `Fast`, expected "},
      {R"({"deep":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"deep":null,"fast":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
  };
  // Each text is read both by read_enum and by the visitor over json::parse. The two must agree on
  // success, on the value and on the error detail; only the text reader reports a nonzero line.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    json_reader r(text);
    auto got = read_enum<execution_preset>(r);
    auto value = visit_execution_preset(json::parse(text));
    ASSERT_EQ(bool(got), want == nullptr);
    ASSERT_EQ(bool(value), want == nullptr);
    if (got) {
      EXPECT_EQ(*got, *value);
    } else {
      // rfind(want, 0) == 0 checks that the detail starts with the expected prefix; the full text
      // is then compared with the visitor's.
      EXPECT_EQ(got.error().detail.rfind(want, 0), 0u) << got.error().detail;
      EXPECT_EQ(got.error().detail, value.error().detail);
      EXPECT_NE(got.error().line, 0u);
    }
  }
}

TEST(Enumerations, CapabilityListFailsOnOneUnknownElement) {
  // The lambda returns at the first element the visitor refuses, so one unknown name fails the
  // whole list.
  const auto read_list = [](const json& list) -> result<std::vector<speculative_capability>, json_error> {
    std::vector<speculative_capability> out;
    for (const auto& e : list) {
      auto c = visit_speculative_capability(e);
      if (!c) return unexpected(std::move(c).error());
      out.push_back(*c);
    }
    return out;
  };
  auto ok = read_list(json::array({"logprobs", "batch_verify"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector{speculative_capability::logprobs, speculative_capability::batch_verify}));
  EXPECT_FALSE(read_list(json::array({"logprobs", "beam_search"})));
}

TEST(Enumerations, ParsesPresetTextExactly) {
  EXPECT_EQ(parse_execution_preset("verified"), execution_preset::verified);
  // parse_execution_preset does no trimming or case folding; any variation yields nullopt.
  for (const char* text : {"Fast", "FAST", " fast", "", "fast "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_execution_preset(text), std::nullopt);
  }
}

}  // namespace
}  // namespace cvn
