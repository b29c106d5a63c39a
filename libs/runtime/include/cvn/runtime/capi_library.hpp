#pragma once
// Loading llama.cpp's C library into this process from an engine bundle
// directory, for the in-process adapter (capi_adapter.hpp). The loader loads
// what the directory holds and checks no digests: the adapter's registration
// runs the pins check of the directory first and hands the pinned release tag
// in. Loading is blocking and runs on the blocking pool.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/types/result.hpp"

namespace cvn::runtime {

// File names inside a bundle directory.
constexpr std::string_view capi_llama_file = "libllama.so";
constexpr std::string_view capi_ggml_file = "libggml.so";
constexpr std::string_view capi_gpu_backend_file = "libggml-vulkan.so";

// One loaded copy of the library with its resolved entry points. Shared by
// everything built on it (engine, model, contexts, batches, samplers) so the
// modules stay loaded until the last of them goes. Its definition is private
// to the runtime area (it needs llama.h).
struct capi_library;

// Loads libllama.so and libggml.so from `bundle_dir` and resolves every
// entry point the adapter relies on. `tag` is the pinned release tag, named
// in the error texts. Returns the error text on failure; a failed call
// leaves nothing of its own loaded.
cvn::result<std::shared_ptr<capi_library>, std::string> load_capi_library(const std::filesystem::path& bundle_dir,
                                                                            std::string_view tag);

// Where the library's own log lines (model loading, tensor and memory
// figures) go from the next registration of an engine bundle on: appended
// to `file` (its folder created; a file that cannot be opened drops them);
// nothing: the library's default, standard error. The library's logger is
// process-wide, and so is this choice.
void set_capi_log_file(std::optional<std::filesystem::path> file);

// Applies that choice to a loaded library; a library without a logger
// setter keeps its own. Blocks on the file system.
void route_capi_log(const capi_library& lib);

// Initialises the llama backend and fills ggml's process-wide backend
// registry from the library's bundle directory. Once per process.
cvn::result<void, std::string> init_capi_backends(const capi_library& lib);

// Whether `dir` holds the library (absent when it does not) and, if so,
// whether it also holds the GPU backend module. Never fails.
std::optional<bool> capi_bundle_has_gpu(const std::filesystem::path& dir);

// A plain file of the bundle: a regular file, or a symbolic link that
// resolves to a regular file in the same directory (shared-library version
// links). A link that leaves the directory is not part of the bundle.
bool is_bundle_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace cvn::runtime
