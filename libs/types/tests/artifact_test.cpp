/*
 * Tests three things. check_artifact_rules must accept exactly one artifact hash and return its
 * file name, the text after the last slash, while refusing empty names and "." or "..".
 * sanitize_path_component must turn each disallowed character into one underscore and never give a
 * name that leaves its folder. artifact_error display texts must follow their code's prefix.
 */
#include "cvn/types/artifact.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace cvn {
namespace {

using namespace std::string_literals;

const std::string artifact_a64(64, 'a');

// Builds hashes from the given paths and a 64-character digest. Each path must parse, since the
// result is dereferenced without a check.
std::vector<artifact_hash> artifacts(std::initializer_list<const char*> paths) {
  std::vector<artifact_hash> out;
  for (const char* p : paths) out.push_back(*parse_artifact_hash({p, artifact_a64}));
  return out;
}

TEST(ArtifactRules, FileNameIsTheTextAfterTheLastSlash) {
  struct name_case {
    const char* path;
    const char* want;
  };
  // A name made only of dots passes unless it is "." or "..", as "..." shows. "../x.gguf" keeps
  // only x.gguf.
  for (const auto& c : std::vector<name_case>{{"weights/model.gguf", "model.gguf"},
                                              {"model.gguf", "model.gguf"},
                                              {"a/b/c/m-Q4_K_M.gguf", "m-Q4_K_M.gguf"},
                                              {"../x.gguf", "x.gguf"},
                                              {"...", "..."}}) {
    auto got = check_artifact_rules(artifacts({c.path}));
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ArtifactRules, RefusesWhatCannotBecomeOneFile) {
  struct refusal {
    std::vector<artifact_hash> list;
    const char* want;
  };
  const std::vector<refusal> cases = {
      {{}, "unsupported manifest: exactly one artifact hash is required (multi-artifact profiles not supported yet)"},
      {artifacts({"a.gguf", "b.gguf"}),
       "unsupported manifest: exactly one artifact hash is required (multi-artifact profiles not supported yet)"},
      {artifacts({"weights/"}), "unsupported manifest: artifact path has no file name"},
      {artifacts({"/"}), "unsupported manifest: artifact path has no file name"},
      // "." and ".." would put the file at the model's folder or its parent.
      {artifacts({"."}), "unsupported manifest: artifact file name must not be \".\" or \"..\""},
      {artifacts({"weights/.."}), "unsupported manifest: artifact file name must not be \".\" or \"..\""},
      {artifacts({".."}), "unsupported manifest: artifact file name must not be \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = check_artifact_rules(c.list);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, artifact_errc::unsupported_manifest);
    EXPECT_EQ(display_text(got.error()), c.want);
  }
}

TEST(SanitizePathComponent, OneUnderscorePerCharacter) {
  struct sanitize_case {
    std::string in, want;
  };
  // Counting is by character, not by byte: the two-byte é in "mod\xC3\xA9l" becomes a single
  // underscore.
  const std::vector<sanitize_case> cases = {
      {"model-Q4_K_M.gguf", "model-Q4_K_M.gguf"},
      {"my model.gguf", "my_model.gguf"},
      {"mod\xC3\xA9l.gguf", "mod_l.gguf"},            // two-byte character
      {"\xF0\x9F\x98\x80.gguf", "_.gguf"},            // four-byte character
      {"a/b\\c:d", "a_b_c_d"},
      {"nul\0x"s, "nul_x"},
      {"\xFF\xFE", "__"},                             // stray bytes count one each
      {"...", "..."},
      // Names that would not stay inside the folder they are joined to.
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"\xC3\xA9.", "_."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_path_component(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// Whatever the input, joining the result to a folder names an entry directly
// inside it.
TEST(SanitizePathComponent, ResultStaysInsideItsFolder) {
  const std::filesystem::path folder = "/data/models/cvn1_x";
  // The inputs include slashes, dot names and a non-ASCII character followed by dots, none of
  // which may end up as a "." or ".." entry.
  for (const std::string& in : {""s, "."s, ".."s, "../.."s, "/etc/passwd"s, "a/../../b"s, "\xC2\xAE.."s}) {
    const auto joined = folder / sanitize_path_component(in);
    EXPECT_EQ(joined.parent_path(), folder) << testing::PrintToString(in);
    EXPECT_NE(joined.filename(), "..");
    EXPECT_NE(joined.filename(), ".");
  }
}

TEST(ArtifactError, Texts) {
  struct text_case {
    artifact_error e;
    const char* want;
  };
  // A message shows after its code's prefix, and http also adds the status. sha256_mismatch uses
  // the two digest fields instead of the message.
  const std::vector<text_case> cases = {
      {{artifact_errc::network, "timed out", 0, {}, {}}, "network: timed out"},
      {{artifact_errc::http, "not found", 404, {}, {}}, "http 404: not found"},
      {{artifact_errc::sha256_mismatch, {}, 0, "aa", "bb"}, "artifact sha256 mismatch: expected aa, got bb"},
      {{artifact_errc::gguf_identity_failed, "x", 0, {}, {}}, "gguf identity verification failed: x"},
      {{artifact_errc::io, "store lock poisoned", 0, {}, {}}, "io: store lock poisoned"},
      {{artifact_errc::unsupported_manifest, "y", 0, {}, {}}, "unsupported manifest: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.e), c.want);
}

}  // namespace
}  // namespace cvn
