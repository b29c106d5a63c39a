/*
 * Checks the update manifest parser, the semantic version parser and the builder of the manifest
 * check address, each with literal inputs. The manifest cases cover the members that are read and
 * each expected refusal code. The version cases walk a sorted list pair by pair, then try a list
 * of texts that must be refused. The address cases pin the exact query built from a base and a
 * current version.
 */
#include "cvn/desktop/updates/update_manifest.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

TEST(UpdateManifest, ReadsTheThreeMembers) {
  // The extra notes member is ignored and the members are read in any order. The signature is kept
  // as the stored text, not decoded.
  auto m = parse_update_manifest(R"({"notes":[1],"signature":"c2ln","url":"https://dl/x.zip","version":"0.3.0"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "0.3.0");
  EXPECT_EQ(m->url, "https://dl/x.zip");
  EXPECT_EQ(m->signature, "c2ln");
}

TEST(UpdateManifest, Refusals) {
  // Each input breaks one rule: no signature member, a numeric signature, a repeated version, text
  // after the object, an array at the top level, and a JSON null.
  const std::vector<std::pair<std::string, json_errc>> cases = {
      {R"({"version":"0.3.0","url":"u"})", json_errc::missing_field},
      {R"({"version":"0.3.0","url":"u","signature":1})", json_errc::invalid_type},
      {R"({"version":"0.3.0","version":"0.3.0","url":"u","signature":"s"})", json_errc::duplicate_field},
      {R"({"version":"0.3.0","url":"u","signature":"s"} x)", json_errc::trailing_characters},
      {R"(["0.3.0","u","s"])", json_errc::invalid_type},
      {"null", json_errc::invalid_type},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto m = parse_update_manifest(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, want);
  }
}

TEST(SemanticVersion, Precedence) {
  // Each is below the next.
  const std::vector<std::string> ordered = {
      "0.2.9",       "0.2.42-alpha", "0.2.42-alpha.1", "0.2.42-alpha.beta", "0.2.42-beta",
      "0.2.42-beta.2", "0.2.42-beta.11", "0.2.42-rc.1", "0.2.42", "0.2.43", "0.10.0", "1.0.0",
  };
  // Only adjacent pairs are compared, in both directions, so operator< and operator> must agree.
  // Numeric identifiers compare as numbers (beta.2 before beta.11, 0.2.43 before 0.10.0), and a
  // pre-release sorts below its release.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
    auto a = parse_semantic_version(ordered[i]);
    auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
    EXPECT_GT(*b, *a);
  }
  // Build metadata after '+' takes no part in equality.
  EXPECT_EQ(*parse_semantic_version("1.0.0+build.5"), *parse_semantic_version("1.0.0"));
}

TEST(SemanticVersion, Refusals) {
  // Refused inputs include missing or extra parts, leading zeros, empty pre-release or build
  // parts, a prefix or surrounding whitespace, and a non-numeric part.
  for (std::string text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+",
                           "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.x", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semantic_version(text));
  }
}

TEST(UpdateManifest, CheckAddress) {
  EXPECT_EQ(update_manifest_url("https://hub.example/", "0.2.42"),
            "https://hub.example/downloads/latest.json?target=linux&arch=x86_64&current_version=0.2.42");
  // The base path is kept and joined with a single slash. In the version, a space becomes '+', '+'
  // becomes %2b and '&' becomes %26.
  EXPECT_EQ(update_manifest_url("http://127.0.0.1:8080/base", "1.0.0-rc 1+b&c"),
            "http://127.0.0.1:8080/base/downloads/latest.json?target=linux&arch=x86_64&"
            "current_version=1.0.0-rc+1%2bb%26c");
  // Only http and https bases give an address; any other scheme, or text that is not an address,
  // gives none.
  EXPECT_FALSE(update_manifest_url("ftp://hub.example", "0.2.42"));
  EXPECT_FALSE(update_manifest_url("not a url", "0.2.42"));
}

}  // namespace
}  // namespace cvn::desktop
