/*
 * Checks a local GGUF model file against its manifest and records it in the shared store, running
 * hashing and metadata parsing on a thread pool instead of the awaiting coroutine's executor.
 * verify_artifact re-derives the tokenizer, chat-template and architecture hashes through
 * read_gguf_metadata_task and compares all three with the manifest. On a match it writes a
 * "verified" record with the file size while holding the store lock. sha256_file_hex streams a
 * file in fixed chunks, and sha256_file_task runs it on the pool.
 */
#include "cvn/node/artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "cvn/types/digest.hpp"
#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/unique_fd.hpp"

namespace cvn::node {
namespace {

artifact_error identity_failed(std::string text) {
  artifact_error e;
  e.code = artifact_errc::gguf_identity_failed;
  e.detail = std::move(text);
  return e;
}

artifact_error artifact_io_error(std::string text) {
  artifact_error e;
  e.code = artifact_errc::io;
  e.detail = std::move(text);
  return e;
}

// Formats three hashes as a quoted tuple for the mismatch message, for example ("a", "b", "c").
std::string triple(std::string_view a, std::string_view b, std::string_view c) {
  return "(\"" + std::string(a) + "\", \"" + std::string(b) + "\", \"" + std::string(c) + "\")";
}

}  // namespace

// hub_base is joined as is, so it must end with a separator, and front() needs at least one
// artifact entry. Example: base "H/", repo "o/m", revision "main" and path "m.gguf" give
// "H/o/m/resolve/main/m.gguf".
std::string artifact_source_url(const model_manifest& m, std::string_view hub_base) {
  return std::string(hub_base) + m.hf_repo() + "/resolve/" + m.hf_revision() + "/" +
         m.artifact_hashes().front().path();
}

result<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes; unique_fd closes it on every return
  // path.
  unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return unexpected(std::error_code(errno, std::generic_category()));
  sha256_hasher h;
  std::vector<std::uint8_t> buf(sha256_file_chunk_bytes);
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return unexpected(std::error_code(errno, std::generic_category()));
    }
    // A zero-byte read is end of file.
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return to_hex(h.finish());
}

asio::awaitable<result<std::string, std::error_code>> sha256_file_task(asio::thread_pool& pool,
                                                                      std::filesystem::path path) {
  // The path is owned by the lambda that runs on the pool.
  auto call = [path = std::move(path)] { return sha256_file_hex(path); };
  co_return co_await run_blocking(pool, std::move(call));
}

asio::awaitable<result<gguf_identity, std::string>> read_gguf_metadata_task(asio::thread_pool& pool,
                                                                           std::filesystem::path path) {
  auto call = [path = std::move(path)]() -> result<gguf_identity, std::string> {
    auto md = read_gguf_metadata(path);
    if (!md) return unexpected(display_text(md.error()));
    auto id = gguf_identity_hashes(*md);
    if (!id) return unexpected(display_text(id.error()));
    return std::move(*id);
  };
  co_return co_await run_blocking(pool, std::move(call));
}

asio::awaitable<result<std::uint64_t, artifact_error>> verify_artifact(const model_manifest& manifest,
                                                                       std::filesystem::path file,
                                                                       shared_store& store,
                                                                       asio::thread_pool& pool) {
  // Starts as an error only because result needs some value; the task's result replaces it.
  result<gguf_identity, std::string> derived = unexpected(std::string());
  // An exception escaping the pool task is reported as an io error.
  try {
    derived = co_await read_gguf_metadata_task(pool, file);
  } catch (const std::exception& e) {
    co_return unexpected(artifact_io_error(e.what()));
  }
  if (!derived) co_return unexpected(identity_failed(derived.error()));
  const gguf_identity& d = *derived;
  // All three hashes must match; any mismatch reports both triples.
  if (d.tokenizer_hash != manifest.tokenizer_hash() || d.chat_template_hash != manifest.chat_template_hash() ||
      d.architecture_hash != manifest.architecture_hash()) {
    co_return unexpected(identity_failed(
        "re-derived " + triple(d.tokenizer_hash, d.chat_template_hash, d.architecture_hash) + " != manifest " +
        triple(manifest.tokenizer_hash(), manifest.chat_template_hash(), manifest.architecture_hash())));
  }
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) co_return unexpected(artifact_io_error(ec.message()));

  // Held until the coroutine returns. A poisoned lock is reported without writing.
  runtime::poisoning_mutex::guard held(store.lock);
  if (held.poisoned()) co_return unexpected(artifact_io_error("store lock poisoned"));
  // The recorded sha256 is the manifest's value; this function does not hash the file.
  auto written = store.store.put_artifact_record(model_profile_id(manifest).text(), file.string(),
                                                 manifest.artifact_hashes().front().sha256(),
                                                 static_cast<std::int64_t>(bytes), "verified");
  if (!written) co_return unexpected(artifact_io_error(display_text(written.error())));
  co_return static_cast<std::uint64_t>(bytes);
}

}  // namespace cvn::node
