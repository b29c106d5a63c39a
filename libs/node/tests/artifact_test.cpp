/*
 * Exercises the artifact helpers: the download URL of a manifest's artifact, streaming SHA-256 of
 * files, and verify_artifact, which re-derives a GGUF file's identity hashes, compares them with
 * the manifest and records a verified row in the state store. Manifests are built as JSON from
 * gguf_identity hashes, so a case can match the tiny model or differ in one hash. Coroutines go
 * through run, which drives a shared io_context to completion. The store is shared under a
 * poisoning mutex, poisoned last because a poisoned lock stays poisoned.
 */
#include "cvn/node/artifact.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cvn/identity/timestamp.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/gguf_reader.hpp"

namespace cvn::node {
namespace {

using nlohmann::json;

// The sha256 entry is a fixed 64-character value, and path defaults to gguf/tiny.gguf, which ends
// the source URL.
json manifest_json(const gguf_identity& id, const std::string& path = "gguf/tiny.gguf") {
  return {{"schema_version", 2},
          {"hf_repo", "org/tiny"},
          {"hf_revision", "0123456789abcdef0123456789abcdef01234567"},
          {"artifact_hashes", json::array({{{"path", path}, {"sha256", std::string(64, 'a')}}})},
          {"tokenizer_hash", id.tokenizer_hash},
          {"chat_template_hash", id.chat_template_hash},
          {"architecture_hash", id.architecture_hash},
          {"quantization", {{"method", "Q8_0"}, {"bits", 8}}},
          {"runtime", {{"name", "llama.cpp"}, {"version", "b1"}, {"build_hash", std::string(64, 'c')}}},
          {"decoding_abi_version", 1},
          {"speculative_capabilities", json::array()}};
}

// Spawns the task, runs the context until it has no work and returns the value; restart lets the
// same context run the next task, and exceptions from the task are rethrown out of ioc.run.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ioc.run();
  ioc.restart();
  return std::move(*out);
}

TEST(Artifact, SourceUrlAndFileDigest) {
  const gguf_identity id{std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
  auto m = read_model_manifest(manifest_json(id));
  ASSERT_TRUE(m) << display_text(m.error());
  // The URL joins the repository, the pinned revision and the artifact path under resolve.
  EXPECT_EQ(artifact_source_url(*m),
            "https://huggingface.co/org/tiny/resolve/0123456789abcdef0123456789abcdef01234567/gguf/tiny.gguf");

  testkit::temp_dir dir;
  std::ofstream(dir / "empty").close();
  auto empty = sha256_file_hex(dir / "empty");
  ASSERT_TRUE(empty);
  // The SHA-256 of empty input.
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // More than one chunk: 65536 + 3 bytes of "a", digest from sha256sum.
  std::ofstream(dir / "big") << std::string(65539, 'a');
  auto big = sha256_file_hex(dir / "big");
  ASSERT_TRUE(big);
  // The file digest must match hashing the same bytes in memory.
  EXPECT_EQ(*big, sha256_hex(std::string(65539, 'a')));
  // A missing file gives an error, not a digest.
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
}

TEST(Artifact, VerifiesTheTinyModelAndWritesItsRow) {
  auto md = read_gguf_metadata(testkit::tiny_model_path());
  ASSERT_TRUE(md);
  auto id = gguf_identity_hashes(*md);
  ASSERT_TRUE(id);
  auto manifest = read_model_manifest(manifest_json(*id));
  ASSERT_TRUE(manifest) << display_text(manifest.error());

  testkit::temp_dir dir;
  auto opened = store::open_state_store(dir / "state.sqlite", &identity::now_rfc3339);
  ASSERT_TRUE(opened);
  shared_store shared{{}, *opened};
  asio::io_context ioc;
  asio::thread_pool pool(2);

  auto ok = run(ioc, verify_artifact(*manifest, testkit::tiny_model_path(), shared, pool));
  ASSERT_TRUE(ok) << display_text(ok.error());
  // Success returns the file's size in bytes, and the row stores the same count.
  EXPECT_EQ(*ok, std::filesystem::file_size(testkit::tiny_model_path()));
  auto row = opened->get_artifact_record(model_profile_id(*manifest).text());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "verified");
  // The row keeps the digest listed in the manifest.
  EXPECT_EQ((*row)->sha256, std::string(64, 'a'));
  EXPECT_EQ(static_cast<std::uint64_t>((*row)->bytes), *ok);

  gguf_identity other = *id;
  other.chat_template_hash = std::string(64, 'f');
  auto wrong = read_model_manifest(manifest_json(other));
  ASSERT_TRUE(wrong);
  // Only the chat template hash differs; the error shows both triples in tokenizer, chat template,
  // architecture order.
  auto mismatch = run(ioc, verify_artifact(*wrong, testkit::tiny_model_path(), shared, pool));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(display_text(mismatch.error()),
            "gguf identity verification failed: re-derived (\"" + id->tokenizer_hash + "\", \"" +
                id->chat_template_hash + "\", \"" + id->architecture_hash + "\") != manifest (\"" +
                id->tokenizer_hash + "\", \"" + other.chat_template_hash + "\", \"" + id->architecture_hash +
                "\")");
  // The lookup itself succeeds but finds no row: the failed verification wrote nothing.
  EXPECT_FALSE(*opened->get_artifact_record(model_profile_id(*wrong).text()));

  auto missing = run(ioc, verify_artifact(*manifest, dir / "nope.gguf", shared, pool));
  ASSERT_FALSE(missing);
  // A missing file fails while reading its GGUF data inside the identity check.
  EXPECT_TRUE(display_text(missing.error()).starts_with("gguf identity verification failed: gguf io: "));

  // A holder that failed leaves the lock poisoned for good.
  try {
    // The guard is destroyed while the exception unwinds; the catch only keeps the exception from
    // ending the case.
    runtime::poisoning_mutex::guard g(shared.lock);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = run(ioc, verify_artifact(*manifest, testkit::tiny_model_path(), shared, pool));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(display_text(poisoned.error()), "io: store lock poisoned");
}

}  // namespace
}  // namespace cvn::node
