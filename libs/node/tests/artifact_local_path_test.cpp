/*
 * Exercises artifact_local_path, which maps a manifest with one artifact to a file under a
 * per-profile folder in the models directory, and its refusals of manifests whose artifact path
 * gives no usable file name. manifest_with fills every other manifest field with fixed valid
 * values, so each case varies only the artifact list.
 */
#include "cvn/node/artifact_local_path.hpp"

#include <gtest/gtest.h>

namespace cvn::node {
namespace {

// Throws with the display text when the raw manifest is refused, so a bad fixture fails loudly
// rather than yielding an empty result.
model_manifest manifest_with(std::vector<raw_artifact_hash> artifacts) {
  raw_manifest raw;
  raw.schema_version = 2;
  raw.hf_repo = "org/model";
  raw.hf_revision = "0123456789abcdef0123456789abcdef01234567";
  raw.artifact_hashes = std::move(artifacts);
  raw.tokenizer_hash = std::string(64, '1');
  raw.chat_template_hash = std::string(64, '2');
  raw.architecture_hash = std::string(64, '3');
  raw.quantization = {"Q4_K_M", 4};
  raw.runtime = {"llama.cpp", "b4500", std::string(64, 'c')};
  raw.decoding_abi_version = 1;
  auto m = model_manifest_from_raw(std::move(raw));
  if (!m) throw std::runtime_error(display_text(m.error()));
  return std::move(*m);
}

const std::string a64(64, 'a'), b64(64, 'b');

TEST(ArtifactLocalPath, PlacesTheFileUnderItsProfileFolder) {
  const auto m = manifest_with({{"weights/q4/model-Q4_K_M.gguf", a64}});
  auto p = artifact_local_path("/data", m);
  ASSERT_TRUE(p) << display_text(p.error());
  std::string folder = model_profile_id(m).text();
  ASSERT_EQ(folder.substr(0, 5), "cvn1:");
  // The folder is the profile id with the colon after "cvn1" (index 4) replaced by '_';
  // directories in the artifact path such as weights/q4 are dropped and only the file name is
  // kept.
  folder[4] = '_';
  EXPECT_EQ(*p, std::filesystem::path("/data") / "models" / folder / "model-Q4_K_M.gguf");

  auto bare = artifact_local_path("/data", manifest_with({{"model.gguf", a64}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->filename(), "model.gguf");
}

TEST(ArtifactLocalPath, RefusesWhatCheckArtifactRulesRefuses) {
  struct refusal {
    const char* name;
    std::vector<raw_artifact_hash> artifacts;
    std::string_view text;
  };
  // Each case is refused as unsupported_manifest with text prefixed "unsupported manifest: ": more
  // than one artifact, a path ending in a slash, and a last component of "..".
  const std::vector<refusal> cases = {
      {"two_artifacts", {{"a.gguf", a64}, {"b.gguf", b64}}, artifact_count_text},
      {"trailing_slash", {{"weights/", a64}}, artifact_no_file_name_text},
      {"dot_dot", {{"weights/..", a64}}, artifact_dot_file_name_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = artifact_local_path("/data", manifest_with(c.artifacts));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, artifact_errc::unsupported_manifest);
    EXPECT_EQ(display_text(p.error()), "unsupported manifest: " + std::string(c.text));
  }
}

}  // namespace
}  // namespace cvn::node
