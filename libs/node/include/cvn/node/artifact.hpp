#pragma once
// A local model file against its manifest: where it is downloaded from, its
// SHA-256, and the check that its GGUF identity is the manifest's, which
// leaves a "verified" row in the state store.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cvn/runtime/poisoning_mutex.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/artifact.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/model_identity.hpp"
#include "cvn/types/model_manifest.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

// The public model hub's web address; a deployment value.
constexpr std::string_view default_model_hub_url = "https://huggingface.co/";
constexpr std::size_t sha256_file_chunk_bytes = 65536;

// `hub_base` + repo + "/resolve/" + revision + "/" + the first artifact's
// path as written. The single-artifact rule is the local path's to apply.
std::string artifact_source_url(const model_manifest& m, std::string_view hub_base = default_model_hub_url);

// The SHA-256 of the whole file in 64 KiB chunks (constant memory). Blocking.
result<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

// The same on the blocking pool.
asio::awaitable<result<std::string, std::error_code>> sha256_file_task(asio::thread_pool& pool,
                                                                      std::filesystem::path path);

// The GGUF identity of a model file, read on the blocking pool; an error is
// the display text of the read or hashing failure.
asio::awaitable<result<gguf_identity, std::string>> read_gguf_metadata_task(asio::thread_pool& pool,
                                                                           std::filesystem::path path);

// The store of a running node and the lock that guards it.
struct shared_store {
  runtime::poisoning_mutex lock;
  store::state_store& store;
};

// Re-derives the file's GGUF identity and compares it with the manifest's;
// on a match writes the profile's row (state "verified", the file's size and
// the artifact's SHA-256, which the download has already compared with the
// file) and returns the size. The lock is taken only for that one write.
asio::awaitable<result<std::uint64_t, artifact_error>> verify_artifact(const model_manifest& manifest,
                                                                       std::filesystem::path file,
                                                                       shared_store& store,
                                                                       asio::thread_pool& pool);

}  // namespace cvn::node
