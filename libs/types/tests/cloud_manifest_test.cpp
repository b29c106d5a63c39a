/*
 * Tests the cloud manifest pipeline. read_cloud_manifest maps a JSON object onto cloud_manifest
 * and reports exact texts for shape and type errors. validate_cloud_manifest then checks value
 * ranges in a fixed order. cloud_manifest_json renders the sorted compact form, and
 * cloud_profile_id is derived from it. Each refusal case copies a valid base, applies one change
 * and compares the single reported error.
 */
#include "cvn/types/cloud_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cvn {
namespace {

using json = nlohmann::json;

// A valid manifest whose values lie inside every validated range. Each case starts from a copy of
// it.
json base_cloud() {
  return json{{"schema_version", 2},          {"family", "cloud"},
              {"provider", "openrouter"},     {"model", "vendor/model-name-1.5"},
              {"context_tokens", 131072},     {"max_output_tokens", 8192},
              {"wire", "openai-chat-v1"}};
}

// From Python: "cvn1:" + sha256(json.dumps(m, sort_keys=True,
// separators=(",", ":"), ensure_ascii=False)) of the manifest above.
constexpr std::string_view cloud_manifest_golden_id = "cvn1:47dcc0412b21d260bf3ce9dc8ae270a10e4ad5196962657b6c5181e63421e623";

TEST(CloudManifest, ReadsValidatesAndDerivesTheProfileId) {
  auto m = read_cloud_manifest(base_cloud());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->provider, cloud_provider::openrouter);
  EXPECT_EQ(m->model, "vendor/model-name-1.5");
  ASSERT_TRUE(validate_cloud_manifest(*m));
  // Members are sorted by key with no whitespace between tokens.
  EXPECT_EQ(cloud_manifest_json(*m),
            R"({"context_tokens":131072,"family":"cloud","max_output_tokens":8192,)"
            R"("model":"vendor/model-name-1.5","provider":"openrouter","schema_version":2,)"
            R"("wire":"openai-chat-v1"})");
  // The golden id pins the profile id to the exact manifest content; changing max_output_tokens by
  // one must produce a different id.
  EXPECT_EQ(cloud_profile_id(*m).text(), cloud_manifest_golden_id);

  auto other = *m;
  other.max_output_tokens = 8193;
  EXPECT_NE(cloud_profile_id(other).text(), cloud_manifest_golden_id);
}

struct read_refusal {
  const char* name;
  std::function<void(json&)> change;
  std::string want;
};

TEST(CloudManifest, ReadingRefusals) {
  // The expected field names in declaration order, reused in the unknown-field message.
  const std::string names =
      "one of `schema_version`, `family`, `provider`, `model`, `context_tokens`, `max_output_tokens`, `wire`";
  // Variant names are case-sensitive, so "DeepSeek" is refused. 4294967296 is 2^32, one above the
  // u32 maximum. The array form is refused even though its elements line up with the fields.
  const std::vector<read_refusal> cases = {
      {"extra_member", [](json& j) { j["hf_repo"] = "a/b"; }, "unknown field `hf_repo`, expected " + names},
      {"no_wire", [](json& j) { j.erase("wire"); }, "missing field `wire`"},
      {"first_absent_in_declaration_order",
       [](json& j) {
         // wire is removed before provider, yet the error names provider, the field declared
         // earlier, so declaration order decides which missing field is reported.
         j.erase("wire");
         j.erase("provider");
       },
       "missing field `provider`"},
      {"provider_in_other_case", [](json& j) { j["provider"] = "DeepSeek"; },
       "unknown variant `DeepSeek`, expected `deepseek` or `openrouter`"},
      {"other_wire", [](json& j) { j["wire"] = "openai-chat-v2"; },
       "unknown variant `openai-chat-v2`, expected `openai-chat-v1`"},
      {"other_family", [](json& j) { j["family"] = "gguf"; }, "unknown variant `gguf`, expected `cloud`"},
      {"context_over_u32", [](json& j) { j["context_tokens"] = 4294967296ull; },
       "invalid value: integer `4294967296`, expected u32"},
      {"negative_output", [](json& j) { j["max_output_tokens"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"model_as_number", [](json& j) { j["model"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"array_form", [](json& j) { j = json::array({2, "cloud", "deepseek", "m", 2048, 1, "openai-chat-v1"}); },
       "invalid type: sequence, expected struct CloudManifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = base_cloud();
    c.change(j);
    auto m = read_cloud_manifest(j);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
}

struct validation {
  const char* name;
  std::function<void(cloud_manifest&)> change;
  // An empty want means the manifest must be accepted unchanged.
  std::optional<cloud_manifest_error> want;  // none: accepted
};

TEST(CloudManifest, ValidationBoundsAndOrder) {
  // Bounds are tried on both sides: context_tokens 1024..2,000,000, max_output_tokens
  // 1..1,000,000, model 1..100 characters. The model must start with a letter or digit and use
  // only the listed characters.
  const std::vector<validation> cases = {
      {"context_1023", [](auto& m) { m.context_tokens = 1023; }, cloud_manifest_error::context_tokens},
      {"context_1024", [](auto& m) { m.context_tokens = 1024; }, std::nullopt},
      {"context_2000000", [](auto& m) { m.context_tokens = 2'000'000; }, std::nullopt},
      {"context_2000001", [](auto& m) { m.context_tokens = 2'000'001; }, cloud_manifest_error::context_tokens},
      {"output_0", [](auto& m) { m.max_output_tokens = 0; }, cloud_manifest_error::max_output_tokens},
      {"output_1", [](auto& m) { m.max_output_tokens = 1; }, std::nullopt},
      {"output_1000000", [](auto& m) { m.max_output_tokens = 1'000'000; }, std::nullopt},
      {"output_1000001", [](auto& m) { m.max_output_tokens = 1'000'001; },
       cloud_manifest_error::max_output_tokens},
      {"model_100", [](auto& m) { m.model = std::string(100, 'm'); }, std::nullopt},
      {"model_101", [](auto& m) { m.model = std::string(101, 'm'); }, cloud_manifest_error::model_id},
      {"model_empty", [](auto& m) { m.model = ""; }, cloud_manifest_error::model_id},
      {"model_leading_hyphen", [](auto& m) { m.model = "-m"; }, cloud_manifest_error::model_id},
      {"model_leading_dot", [](auto& m) { m.model = ".m"; }, cloud_manifest_error::model_id},
      {"model_leading_slash", [](auto& m) { m.model = "/m"; }, cloud_manifest_error::model_id},
      {"model_leading_underscore", [](auto& m) { m.model = "_m"; }, cloud_manifest_error::model_id},
      {"model_colon", [](auto& m) { m.model = "deepseek:chat"; }, cloud_manifest_error::model_id},
      {"model_blank", [](auto& m) { m.model = "deepseek chat"; }, cloud_manifest_error::model_id},
      {"model_non_ascii", [](auto& m) { m.model = "mod\xC3\xA9l"; }, cloud_manifest_error::model_id},
      {"model_provider_style", [](auto& m) { m.model = "vendor/model-name-1.5"; }, std::nullopt},
      {"schema_1_before_model",
       [](auto& m) {
         // Both the schema version and the model are invalid, but schema_version is reported. The
         // last three cases fix the check order as schema, model, context, then output, with the
         // first failure winning.
         m.schema_version = 1;
         m.model = "";
       },
       cloud_manifest_error::schema_version},
      {"model_before_context",
       [](auto& m) {
         m.model = "-";
         m.context_tokens = 10;
       },
       cloud_manifest_error::model_id},
      {"context_before_output",
       [](auto& m) {
         m.context_tokens = 10;
         m.max_output_tokens = 0;
       },
       cloud_manifest_error::context_tokens},
  };
  // The base is read once, and each case changes its own copy.
  const cloud_manifest base = *read_cloud_manifest(base_cloud());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_manifest m = base;
    c.change(m);
    auto got = validate_cloud_manifest(m);
    if (!c.want) {
      ASSERT_TRUE(got);
      // An accepted manifest is returned equal to its input.
      EXPECT_EQ(*got, m);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want);
    }
  }
}

TEST(CloudManifest, ErrorTexts) {
  // The texts state the same bounds the validation cases exercise.
  EXPECT_EQ(display_text(cloud_manifest_error::schema_version), "schema_version must be 2");
  EXPECT_EQ(display_text(cloud_manifest_error::model_id),
            "model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum");
  EXPECT_EQ(display_text(cloud_manifest_error::context_tokens),
            "context_tokens out of range (1024..=2_000_000)");
  EXPECT_EQ(display_text(cloud_manifest_error::max_output_tokens),
            "max_output_tokens out of range (1..=1_000_000)");
}

}  // namespace
}  // namespace cvn
