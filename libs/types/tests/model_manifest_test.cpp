/*
 * Tests the model manifest reader. read_model_manifest takes a JSON manifest, either as an object
 * keyed by field name or as an array of values in declaration order, and returns either a
 * validated manifest or an error whose display_text the tests compare exactly. model_profile_id
 * hashes the manifest's identity JSON into a "cvn1:" id, and golden ids computed outside this code
 * pin that hash. base_manifest supplies one valid manifest that each test copies and changes.
 * Parameterized refusal suites fix which failure wins when several fields are bad, and separate
 * tests cover the repository, artifact path, lowercase label and profile id rules.
 */
#include "cvn/types/model_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cvn {
namespace {

using json = nlohmann::json;

// Each is 64 copies of one lowercase hex digit, so it passes the SHA-256 digest check while
// staying distinguishable in the artifact list and the runtime build hash.
const std::string a64(64, 'a'), b64(64, 'b'), c64(64, 'c');

// Returns a fresh, fully valid manifest on every call, so each test can change its own copy. The
// golden ids below are hashes of exactly these values, so editing any of them breaks the id tests.
json base_manifest() {
  // The raw string is cut open at each digest so a64, b64, c64 and the repeated-digit hashes can
  // be spliced in between the closing and reopening delimiters.
  return json::parse(R"({
    "schema_version": 2,
    "hf_repo": "org.x/model_v-1.5",
    "hf_revision": "0123456789abcdef0123456789abcdef01234567",
    "artifact_hashes": [
      {"path": "weights/model-Q4_K_M.gguf", "sha256": ")" + a64 + R"("},
      {"path": "weights/extra.bin", "sha256": ")" + b64 + R"("}],
    "tokenizer_hash": ")" + std::string(64, '1') + R"(",
    "chat_template_hash": ")" + std::string(64, '2') + R"(",
    "architecture_hash": ")" + std::string(64, '3') + R"(",
    "quantization": {"method": "Q4_K_M", "bits": 4},
    "runtime": {"name": "llama.cpp", "version": "b4500", "build_hash": ")" + c64 + R"("},
    "decoding_abi_version": 1,
    "speculative_capabilities": ["logprobs", "batch_verify"]
  })");
}

// From Python: "cvn1:" + sha256(json.dumps(m, sort_keys=True,
// separators=(",", ":"), ensure_ascii=False)) of the manifest above.
constexpr std::string_view golden_id = "cvn1:d928d172cc0bd03ca2c121cc4d3435548687478ccb6972e238e94f8d52c20fd3";
// The same manifest with speculative_capabilities set to an empty list; the empty list gets its
// own id, distinct from golden_id.
constexpr std::string_view golden_id_no_capabilities =
    "cvn1:94d717dd275d27fce7f41a257eb2ca5e94a2f215ec4f2f7d5a6a325a839e4a77";

// Folds success and failure into one string, so an EXPECT_EQ against a golden id prints the
// refusal text when reading fails instead of dereferencing an empty result.
std::string id_of(const json& j) {
  auto m = read_model_manifest(j);
  if (!m) return "refused: " + display_text(m.error());
  return model_profile_id(*m).text();
}

// After the id check, the identity JSON must begin with architecture_hash, the bytewise first key,
// and use no spaces. This matches the sort_keys and compact separators recipe used for golden_id.
TEST(ModelManifest, ProfileIdMatchesAnIndependentHash) {
  EXPECT_EQ(id_of(base_manifest()), golden_id);
  auto m = read_model_manifest(base_manifest());
  ASSERT_TRUE(m);
  // Only the prefix up to the first artifact digest is pinned; the rest of the text is covered by
  // the id comparison.
  EXPECT_TRUE(manifest_identity_json(*m).starts_with(
      R"({"architecture_hash":"3333333333333333333333333333333333333333333333333333333333333333","artifact_hashes":[{"path":"weights/model-Q4_K_M.gguf","sha256":")"));
  EXPECT_EQ(m->hf_repo(), "org.x/model_v-1.5");
  EXPECT_EQ(m->quantization().bits(), 4);
  // Capabilities keep the order in which they were given, which is also the order that feeds the
  // hash.
  EXPECT_EQ(m->speculative_capabilities(),
            (std::vector{speculative_capability::logprobs, speculative_capability::batch_verify}));
}

// Reads one manifest three ways: as an object, as an array in declaration order, and as a
// raw_manifest filled field by field. All three must give golden_id, and the struct path must give
// a manifest equal to the object one.
TEST(ModelManifest, ArrayFormAndFieldByFieldGiveTheSameId) {
  const json obj = base_manifest();
  json arr = json::array();
  // This is the declaration order that the array form expects and that all_fields lists. Index 7
  // in the resulting array is quantization.
  for (const char* k : {"schema_version", "hf_repo", "hf_revision", "artifact_hashes", "tokenizer_hash",
                        "chat_template_hash", "architecture_hash", "quantization", "runtime",
                        "decoding_abi_version", "speculative_capabilities"}) {
    arr.push_back(obj.at(k));
  }
  arr[7] = json::array({"Q4_K_M", 4});  // nested records take the array form too
  EXPECT_EQ(id_of(arr), golden_id);

  raw_manifest raw;
  raw.schema_version = 2;
  raw.hf_repo = "org.x/model_v-1.5";
  raw.hf_revision = "0123456789abcdef0123456789abcdef01234567";
  raw.artifact_hashes = {{"weights/model-Q4_K_M.gguf", a64}, {"weights/extra.bin", b64}};
  raw.tokenizer_hash = std::string(64, '1');
  raw.chat_template_hash = std::string(64, '2');
  raw.architecture_hash = std::string(64, '3');
  raw.quantization = {"Q4_K_M", 4};
  raw.runtime = {"llama.cpp", "b4500", c64};
  raw.decoding_abi_version = 1;
  raw.speculative_capabilities = {speculative_capability::logprobs, speculative_capability::batch_verify};
  // The struct path returns its own error result; the ASSERT prints that error's text if
  // validation fails.
  auto m = model_manifest_from_raw(raw);
  ASSERT_TRUE(m) << display_text(m.error());
  EXPECT_EQ(model_profile_id(*m).text(), golden_id);
  // Compares whole manifests, not only their ids.
  EXPECT_EQ(*m, *read_model_manifest(obj));
}

// Lists are hashed in the order given and without removing repeats. Swapping either list or
// repeating a capability changes the id, and the doubled capability list is kept with all three
// entries.
TEST(ModelManifest, ListOrderAndDuplicatesChangeTheId) {
  auto swapped_artifacts = base_manifest();
  std::swap(swapped_artifacts["artifact_hashes"][0], swapped_artifacts["artifact_hashes"][1]);
  auto swapped_capabilities = base_manifest();
  swapped_capabilities["speculative_capabilities"] = {"batch_verify", "logprobs"};
  auto doubled = base_manifest();
  doubled["speculative_capabilities"] = {"logprobs", "batch_verify", "logprobs"};
  auto none = base_manifest();
  none["speculative_capabilities"] = json::array();

  EXPECT_NE(id_of(swapped_artifacts), golden_id);
  EXPECT_NE(id_of(swapped_capabilities), golden_id);
  // The two swaps must also differ from each other, so the id depends on which list changed and
  // not merely on whether one did.
  EXPECT_NE(id_of(swapped_capabilities), id_of(swapped_artifacts));
  EXPECT_NE(id_of(doubled), golden_id);
  EXPECT_EQ(read_model_manifest(doubled)->speculative_capabilities().size(), 3u);
  EXPECT_EQ(id_of(none), golden_id_no_capabilities);
}

// One refusal case: the name becomes the test suffix, change is applied to a copy of
// base_manifest, and want is the exact text display_text must return.
struct model_manifest_refusal {
  const char* name;
  std::function<void(json&)> change;
  std::string want;
};
// gtest calls PrintTo to show a parameter in failure output; this prints only the case name and
// not the whole struct, which includes a std::function.
void PrintTo(const model_manifest_refusal& r, std::ostream* os) { *os << r.name; }

class ManifestRefusal : public testing::TestWithParam<model_manifest_refusal> {};

// Each change must make reading fail with exactly the expected text, which also fixes which of
// several bad fields is reported.
TEST_P(ManifestRefusal, ReportsTheFirstFailureWithItsText) {
  json j = base_manifest();
  GetParam().change(j);
  auto m = read_model_manifest(j);
  ASSERT_FALSE(m);
  EXPECT_EQ(display_text(m.error()), GetParam().want);
}

// The full list of accepted top-level names, in declaration order, as it appears after "expected"
// in an unknown-field message.
const std::string all_fields =
    "one of `schema_version`, `hf_repo`, `hf_revision`, `artifact_hashes`, `tokenizer_hash`, "
    "`chat_template_hash`, `architecture_hash`, `quantization`, `runtime`, `decoding_abi_version`, "
    "`speculative_capabilities`";

// The order of checks: nested records while they are read (members in byte
// order of their names), then schema version, revision, the three hashes,
// repository, artifact count, decoding ABI version.
INSTANTIATE_TEST_SUITE_P(
    Order, ManifestRefusal,
    testing::Values(
        model_manifest_refusal{"schema_before_revision",
                [](json& j) {
                  // Both fields are bad, and the schema version message wins because schema is
                  // checked before the revision.
                  j["schema_version"] = 3;
                  j["hf_revision"] = "xyz";
                },
                "schema_version must be 2, got 3"},
        model_manifest_refusal{"artifact_path_before_schema",
                [](json& j) {
                  j["schema_version"] = 3;
                  j["hf_revision"] = "xyz";
                  // Adding a bad artifact path beats the schema error because artifact records are
                  // checked while they are read, before any top-level check.
                  j["artifact_hashes"][1]["path"] = "bad path";
                },
                "invalid artifact path: \"bad path\""},
        model_manifest_refusal{"revision_before_hashes",
                [](json& j) {
                  // Uppercase hex is refused for the revision. The message nests the revision
                  // rule's own text inside the field prefix.
                  j["hf_revision"] = "0123456789ABCDEF0123456789ABCDEF01234567";
                  j["tokenizer_hash"] = "x";
                },
                "invalid hf_revision: invalid HF revision: \"0123456789ABCDEF0123456789ABCDEF01234567\""},
        model_manifest_refusal{"tokenizer_before_template",
                [](json& j) {
                  // 63 digits is one short of a SHA-256 digest; the template hash is also broken
                  // but is checked later.
                  j["tokenizer_hash"] = std::string(63, '1');
                  j["chat_template_hash"] = "x";
                },
                "invalid digest: invalid SHA-256: \"" + std::string(63, '1') + "\""},
        model_manifest_refusal{"template_before_architecture",
                [](json& j) {
                  j["chat_template_hash"] = std::string(65, '2');
                  j["architecture_hash"] = "x";
                },
                "invalid digest: invalid SHA-256: \"" + std::string(65, '2') + "\""},
        model_manifest_refusal{"architecture_before_repo",
                [](json& j) {
                  // One uppercase leading digit is enough to refuse an otherwise valid digest.
                  j["architecture_hash"] = "A" + std::string(63, '3');
                  j["hf_repo"] = "a";
                },
                "invalid digest: invalid SHA-256: \"A" + std::string(63, '3') + "\""},
        model_manifest_refusal{"repo_before_artifact_count",
                [](json& j) {
                  // The space in the owner part is refused, and this is reported ahead of the
                  // empty artifact list.
                  j["hf_repo"] = "a b/c";
                  j["artifact_hashes"] = json::array();
                },
                "invalid hf_repo: \"a b/c\""},
        model_manifest_refusal{"artifact_count_before_abi",
                [](json& j) {
                  // An empty artifact list is reported ahead of the ABI version of 0, matching the
                  // check order.
                  j["artifact_hashes"] = json::array();
                  j["decoding_abi_version"] = 0;
                },
                "artifact_hashes must not be empty"},
        model_manifest_refusal{"abi_zero", [](json& j) { j["decoding_abi_version"] = 0; },
                "decoding_abi_version must be >= 1, got 0"},
        model_manifest_refusal{"artifact_digest_before_path",
                [](json& j) { j["artifact_hashes"][0] = {{"path", ""}, {"sha256", "abc"}}; },
                "invalid digest: invalid SHA-256: \"abc\""},
        model_manifest_refusal{"build_hash_before_name",
                [](json& j) { j["runtime"] = {{"name", "x"}, {"version", ""}, {"build_hash", "C"}}; },
                "invalid digest: invalid SHA-256: \"C\""},
        model_manifest_refusal{"runtime_name_before_version",
                [](json& j) { j["runtime"] = {{"name", "LLAMA.CPP"}, {"version", ""}, {"build_hash", c64}}; },
                "runtime.name must be \"llama.cpp\", got \"LLAMA.CPP\""},
        model_manifest_refusal{"unknown_member_after_earlier_members",
                [](json& j) {
                  // nlohmann objects iterate keys in sorted order, so "artifact_hashes" is read
                  // before the unknown "license". The bad path inside it fails first, and the
                  // unknown member is never reached.
                  j["license"] = "mit";
                  // The message escapes the backslash, so the one backslash in the path shows as
                  // two in the expected text.
                  j["artifact_hashes"][0]["path"] = "a\\b";
                },
                "invalid artifact path: \"a\\\\b\""},
        model_manifest_refusal{"unknown_member_before_later_members",
                [](json& j) {
                  // "license" sorts before "schema_version", so the unknown field is reported
                  // before the wrong type of the schema version is seen.
                  j["license"] = "mit";
                  j["schema_version"] = "2";
                },
                "unknown field `license`, expected " + all_fields}),
    [](const auto& p) { return std::string(p.param.name); });

// Single-field values at or just past each limit: revision length, digest case, the bits range
// with its u8 overflow, method characters, the exact runtime name, empty version and path, path
// control characters, unknown capability, and wrong numeric or string types.
INSTANTIATE_TEST_SUITE_P(
    Values, ManifestRefusal,
    testing::Values(
        model_manifest_refusal{"revision_39_digits", [](json& j) { j["hf_revision"] = std::string(39, 'a'); },
                "invalid hf_revision: invalid HF revision: \"" + std::string(39, 'a') + "\""},
        model_manifest_refusal{"tokenizer_uppercase_digit",
                [](json& j) { j["tokenizer_hash"] = std::string(63, 'a') + "F"; },
                "invalid digest: invalid SHA-256: \"" + std::string(63, 'a') + "F\""},
        model_manifest_refusal{"bits_0", [](json& j) { j["quantization"]["bits"] = 0; },
                "quantization bits must be 1..=8, got 0"},
        model_manifest_refusal{"bits_9", [](json& j) { j["quantization"]["bits"] = 9; },
                "quantization bits must be 1..=8, got 9"},
        model_manifest_refusal{"bits_256", [](json& j) { j["quantization"]["bits"] = 256; },
                "invalid value: integer `256`, expected u8"},
        model_manifest_refusal{"method_with_hyphen", [](json& j) { j["quantization"]["method"] = "Q4-K"; },
                "invalid quantization method: \"Q4-K\""},
        model_manifest_refusal{"method_empty", [](json& j) { j["quantization"]["method"] = ""; },
                "invalid quantization method: \"\""},
        model_manifest_refusal{"runtime_name_trailing_blank", [](json& j) { j["runtime"]["name"] = "llama.cpp "; },
                "runtime.name must be \"llama.cpp\", got \"llama.cpp \""},
        model_manifest_refusal{"runtime_version_empty", [](json& j) { j["runtime"]["version"] = ""; },
                "runtime.version must not be empty"},
        model_manifest_refusal{"artifact_path_empty", [](json& j) { j["artifact_hashes"][0]["path"] = ""; },
                "invalid artifact path: \"\""},
        model_manifest_refusal{"artifact_path_with_tab", [](json& j) { j["artifact_hashes"][0]["path"] = "a\tb"; },
                "invalid artifact path: \"a\\tb\""},
        model_manifest_refusal{"capability_unknown", [](json& j) { j["speculative_capabilities"] = {"logprobs", "beam"}; },
                "unknown variant `beam`, expected one of `proposal_tokens`, `logprobs`, "
                "`batch_verify`, `tree_attention`"},
        model_manifest_refusal{"schema_as_string", [](json& j) { j["schema_version"] = "2"; },
                "invalid type: string \"2\", expected u16"},
        model_manifest_refusal{"schema_over_u16", [](json& j) { j["schema_version"] = 65536; },
                "invalid value: integer `65536`, expected u16"},
        model_manifest_refusal{"schema_as_float", [](json& j) { j["schema_version"] = 2.0; },
                "invalid type: floating point `2.0`, expected u16"},
        model_manifest_refusal{"repo_as_number", [](json& j) { j["hf_repo"] = 7; },
                "invalid type: integer `7`, expected a string"}),
    [](const auto& p) { return std::string(p.param.name); });

// The shape of the document: extra or missing members at both levels, wrong container types, and
// array bodies with too few or too many values.
INSTANTIATE_TEST_SUITE_P(
    Shape, ManifestRefusal,
    testing::Values(
        model_manifest_refusal{"extra_member", [](json& j) { j["zzz"] = 1; }, "unknown field `zzz`, expected " + all_fields},
        model_manifest_refusal{"no_capabilities", [](json& j) { j.erase("speculative_capabilities"); },
                "missing field `speculative_capabilities`"},
        model_manifest_refusal{"first_absent_in_declaration_order",
                [](json& j) {
                  // Both fields are missing, and hf_repo is the one reported because it comes
                  // first in declaration order.
                  j.erase("runtime");
                  j.erase("hf_repo");
                },
                "missing field `hf_repo`"},
        model_manifest_refusal{"nested_unknown_member", [](json& j) { j["quantization"]["scale"] = 1; },
                "unknown field `scale`, expected `method` or `bits`"},
        model_manifest_refusal{"nested_missing_member", [](json& j) { j["runtime"].erase("version"); },
                "missing field `version`"},
        model_manifest_refusal{"not_a_record", [](json& j) { j = 5; }, "invalid type: integer `5`, expected struct RawManifest"},
        model_manifest_refusal{"too_few_values", [](json& j) { j = json::array({2, "a/b"}); },
                "invalid length 2, expected struct RawManifest with 11 elements"},
        model_manifest_refusal{"nested_too_few_values", [](json& j) { j["artifact_hashes"][0] = json::array({"x"}); },
                "invalid length 1, expected struct RawArtifactHash with 2 elements"},
        model_manifest_refusal{"nested_too_many_values",
                [](json& j) { j["runtime"] = json::array({"llama.cpp", "b1", c64, "extra"}); },
                "invalid length 4, expected fewer elements in array"},
        model_manifest_refusal{"runtime_as_string", [](json& j) { j["runtime"] = "llama.cpp"; },
                "invalid type: string \"llama.cpp\", expected struct RawRuntime"},
        model_manifest_refusal{"artifacts_as_object", [](json& j) { j["artifact_hashes"] = json::object(); },
                "invalid type: map, expected a sequence"}),
    [](const auto& p) { return std::string(p.param.name); });

// An array one value longer than the 11 declared fields is refused with a length error naming the
// 12 values.
TEST(ModelManifest, ArrayFormWithTooManyValues) {
  // Values in declaration order, then one more.
  const json obj = base_manifest();
  json arr = json::array();
  for (const char* k : {"schema_version", "hf_repo", "hf_revision", "artifact_hashes", "tokenizer_hash",
                        "chat_template_hash", "architecture_hash", "quantization", "runtime",
                        "decoding_abi_version", "speculative_capabilities"}) {
    arr.push_back(obj.at(k));
  }
  arr.push_back(1);
  auto m = read_model_manifest(arr);
  ASSERT_FALSE(m);
  EXPECT_EQ(display_text(m.error()), "invalid length 12, expected fewer elements in array");
}

// Repository names need exactly one slash with non-empty text on both sides. Letters of either
// case, digits, dots, hyphens and underscores pass; blanks, empty strings and bytes outside ASCII
// are refused.
TEST(ModelManifest, HfRepoRule) {
  for (const char* ok : {"a/b", "org.x/model_v-1.5", "A-1/b.c_d"}) EXPECT_TRUE(check_hf_repo(ok)) << ok;
  for (const char* bad : {"a", "/b", "a/", "a/b/c", "a b/c", "a/b c", "", "/", "a/\xC3\xA9"}) {
    EXPECT_FALSE(check_hf_repo(bad)) << bad;
  }
}

// Paths may be relative, contain "..", or start with a slash. Empty text, blanks, backslashes,
// colons and bytes outside ASCII are refused, each with the invalid_artifact_path code.
TEST(ModelManifest, ArtifactPathRule) {
  for (const char* ok : {"weights/model.gguf", "model.gguf", "../x", "/abs/x.gguf"}) {
    EXPECT_TRUE(parse_artifact_hash({ok, a64})) << ok;
  }
  for (const char* bad : {"", "a b", "a\\b", "a:b", "mod\xC3\xA9l"}) {
    auto got = parse_artifact_hash({bad, a64});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().code, manifest_errc::invalid_artifact_path);
  }
}

// The second argument of is_lower_label only decides whether underscores are allowed. A label must
// start with a lowercase letter or digit and may contain hyphens, so "9x-y" passes while "-a",
// "_a", "aB" and "a.b" fail either way.
TEST(ModelManifest, LowerLabelRule) {
  struct label_case {
    const char* text;
    bool without_underscore, with_underscore;
  };
  const std::vector<label_case> cases = {
      {"a", true, true},      {"9x-y", true, true},   {"", false, false},       {"-a", false, false},
      {"A", false, false},    {"\xC3\xA9", false, false}, {"a_b", false, true}, {"_a", false, false},
      {"aB", false, false},   {"a.b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lower_label(c.text, false), c.without_underscore) << c.text;
    EXPECT_EQ(is_lower_label(c.text, true), c.with_underscore) << c.text;
  }
}

// A profile id is exactly the lowercase "cvn1:" prefix followed by 64 lowercase hex digits. A
// missing or different prefix, one digit more or less, or any uppercase character is refused.
TEST(ProfileId, ParsesOnlyItsOwnForm) {
  EXPECT_TRUE(profile_id::parse(golden_id));
  EXPECT_EQ(profile_id::parse(golden_id)->text(), golden_id);
  // substr(5) strips the five-character "cvn1:" prefix, leaving the 64 hex digits that the bad
  // cases rebuild around.
  const std::string hex(golden_id.substr(5));
  for (const std::string& bad : {hex, "cvn2:" + hex, "cvn1:" + hex.substr(1), "cvn1:" + hex + "0",
                                 "CVN1:" + hex, "cvn1:" + std::string(63, 'a') + "A"}) {
    EXPECT_FALSE(profile_id::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace cvn
