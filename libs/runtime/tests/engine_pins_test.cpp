/*
 * Tests resolve_pinned_engine, which reads a pins JSON document, takes the entry for one platform
 * key (or one of its named variants), hashes each bundled file in the directory that holds the
 * engine executable against its pinned SHA-256, and returns the tag and canonical build hash or a
 * pin_verification error carrying the first fault's message. The PinsDir fixture writes a small
 * engine directory into a temp dir, and its doc and files helpers build documents around it, so
 * each table row changes one thing. A last test runs the built-in pins against the installed
 * engine and against a copy with one flipped bit.
 */
#include "cvn/runtime/engine_pins.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::runtime {
namespace {

// SHA-256 of "abc", from `printf abc | sha256sum`.
constexpr std::string_view abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class PinsDir : public ::testing::Test {
 protected:
  // libx.so and liby.so both hold "abc", so abc_sha matches either one; the server's digest is
  // computed from its content instead of being written out.
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "engine");
    std::ofstream(dir_ / "engine" / "llama-server") << "server";
    std::ofstream(dir_ / "engine" / "libx.so") << "abc";
    std::ofstream(dir_ / "engine" / "liby.so") << "abc";
    server_sha_ = cvn::sha256_hex(std::string_view("server"));
  }
  std::filesystem::path exe() const { return dir_ / "engine" / "llama-server"; }
  // The platform body goes in verbatim under the key, so a test can feed malformed pieces; the
  // "$note" field with nested values checks that unknown top-level fields are skipped.
  std::string doc(const std::string& platform_body, const std::string& key = "linux-x64") const {
    return R"({"$note":[1,{"x":null}],"tag":"v1","canonical_build_hash":"H","platforms":{")" + key + R"(":)" +
           platform_body + "}}";
  }
  // Pins llama-server and libx.so only, leaving liby.so with no pin.
  std::string files() const {
    return R"("files":{"llama-server":")" + server_sha_ + R"(","libx.so":")" + std::string(abc_sha) + R"("})";
  }

  testkit::temp_dir dir_;
  std::string server_sha_;
};

TEST_F(PinsDir, AcceptsWhatTheDocumentLists) {
  struct row {
    const char* name;
    std::string document;
    std::optional<std::string> variant;
  };
  // Each row must resolve to tag "v1" and hash "H": a bundle name without a pin is accepted, a
  // pinned file outside the bundle is never opened, a repeated key inside files keeps the later
  // digest, and a chosen variant's bundle and files replace the platform's own, so its missing.so
  // is never looked for.
  const row rows[] = {
      {"bundle_in_order", doc(R"({"archive_format":"tar.gz","bundle":["llama-server","libx.so"],)" + files() + "}"),
       std::nullopt},
      {"name_without_pin_only_read", doc(R"({"bundle":["liby.so"],)" + files() + "}"), std::nullopt},
      {"files_outside_bundle_never_opened",
       doc(R"({"bundle":["libx.so"],"files":{"libx.so":")" + std::string(abc_sha) + R"(","absent.so":"00"}})"),
       std::nullopt},
      {"empty_bundle", doc(R"({"files":{}})"), std::nullopt},
      {"later_duplicate_digest_wins",
       doc(R"({"bundle":["libx.so"],"files":{"libx.so":"bad","libx.so":")" + std::string(abc_sha) + R"("}})"),
       std::nullopt},
      {"variant_replaces_the_set",
       doc(R"({"bundle":["missing.so"],"files":{},"variants":{"vulkan":{"note":"x","bundle":["libx.so"],)" + files() +
           "}}}"),
       "vulkan"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = resolve_pinned_engine(r.document, "linux-x64", exe(), r.variant);
    ASSERT_TRUE(got) << display_text(got.error());
    EXPECT_EQ(*got, (pinned_identity{"v1", "H"}));
  }
}

TEST_F(PinsDir, RefusesWithTheMessageOfTheFirstFault) {
  const std::string upper(abc_sha.size(), 'A');
  struct row {
    const char* name;
    std::string document;
    std::filesystem::path exe;
    std::optional<std::string> variant;
    std::string want;  // the message, or its start when ending in "..."
  };
  // A repeated top-level field is refused although a repeated key in files is not; every variant
  // is checked for a files field even when unused; variant names match case-sensitively; a pin in
  // upper-case hex fails against the lower-case digest; and faults are met in bundle order, so
  // gone.so is reported and libz.so is never reached.
  const row rows[] = {
      {"not_json", "{", exe(), std::nullopt, "embedded runtime-pins.json invalid: ..."},
      {"text_after_document", doc(R"({"files":{}})") + " x", exe(), std::nullopt,
       "embedded runtime-pins.json invalid: trailing characters at line 1 column ..."},
      {"tag_twice", R"({"tag":"a","tag":"b","canonical_build_hash":"H","platforms":{}})", exe(), std::nullopt,
       "embedded runtime-pins.json invalid: duplicate field `tag` at line 1 column ..."},
      {"files_missing_in_unused_variant",
       doc(R"({"files":{},"variants":{"other":{"bundle":[]}}})"), exe(), std::nullopt,
       "embedded runtime-pins.json invalid: missing field `files` at line 1 column ..."},
      {"bundle_of_wrong_type", doc(R"({"bundle":"x","files":{}})"), exe(), std::nullopt,
       "embedded runtime-pins.json invalid: invalid type: string \"x\", expected a sequence at line 1 column ..."},
      {"no_platform", doc(R"({"files":{}})", "windows-x64"), exe(), std::nullopt,
       "runtime-pins has no entry for linux-x64"},
      {"variant_case_differs", doc(R"({"files":{},"variants":{"vulkan":{"files":{}}}})"), exe(), "Vulkan",
       "runtime-pins has no 'Vulkan' variant for linux-x64"},
      {"no_variants", doc(R"({"files":{}})"), exe(), "vulkan", "runtime-pins has no 'vulkan' variant for linux-x64"},
      {"exe_without_parent", doc(R"({"files":{}})"), "llama-server", std::nullopt, "engine exe has no parent directory"},
      {"directory_missing", doc(R"({"files":{}})"), dir_ / "nowhere" / "llama-server", std::nullopt,
       "engine directory missing: " + (dir_ / "nowhere").string()},
      {"file_missing", doc(R"({"bundle":["libx.so","gone.so","libz.so"],)" + files() + "}"), exe(), std::nullopt,
       "bundled file gone.so: No such file or directory (os error 2)"},
      {"upper_case_pin", doc(R"({"bundle":["libx.so"],"files":{"libx.so":")" + upper + R"("}})"), exe(),
       std::nullopt, "bundled file libx.so: sha256 " + std::string(abc_sha) + " != pinned " + upper},
      {"earlier_of_two_faults",
       doc(R"({"bundle":["liby.so","libx.so"],"files":{"libx.so":"1","liby.so":"2"}})"), exe(), std::nullopt,
       "bundled file liby.so: sha256 " + std::string(abc_sha) + " != pinned 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = resolve_pinned_engine(r.document, "linux-x64", r.exe, r.variant);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, engine_start_errc::pin_verification);
    // Messages ending in "..." are compared by prefix only, since the line and column from the
    // parser follow the exact document text.
    if (r.want.ends_with("...")) {
      EXPECT_TRUE(got.error().text.starts_with(r.want.substr(0, r.want.size() - 3))) << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, r.want);
    }
  }
  // The last field of engine_start_error plays no part in the displayed text, which is the kind's
  // prefix followed by the message.
  EXPECT_EQ(display_text(engine_start_error{engine_start_errc::pin_verification, "x", 0}),
            "engine pin verification failed: x");
}

TEST(BuiltinPins, VerifyTheInstalledEngineAndCatchAFlippedByte) {
  const auto installed = testkit::engine_server_path();
  auto ok = resolve_pinned_engine(builtin_runtime_pins(), this_platform_key, installed, std::nullopt);
  ASSERT_TRUE(ok) << display_text(ok.error());
  // A SHA-256 digest is 32 bytes, 64 hex characters.
  EXPECT_EQ(ok->canonical_build_hash.size(), 64u);
  EXPECT_FALSE(ok->tag.empty());

  testkit::temp_dir dir;
  const auto copy = dir / "engine";
  // The test edits a copy, leaving the installed engine intact for other tests.
  std::filesystem::copy(testkit::engine_dir(), copy, std::filesystem::copy_options::recursive);
  const auto lib = copy / "libggml-base.so.0";
  {
    // Opened for read and write without truncation, so only the one byte at offset 4096 changes
    // and the file keeps its size.
    std::fstream f(lib, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4096);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    f.seekp(4096);
    f.write(&c, 1);
  }
  // The error must name the changed library and state both digests.
  auto flipped = resolve_pinned_engine(builtin_runtime_pins(), this_platform_key, copy / "llama-server", std::nullopt);
  ASSERT_FALSE(flipped);
  EXPECT_TRUE(flipped.error().text.starts_with("bundled file libggml-base.so.0: sha256 ")) << flipped.error().text;
  EXPECT_NE(flipped.error().text.find(" != pinned "), std::string::npos);
}

}  // namespace
}  // namespace cvn::runtime
