#pragma once
// A local catalog profile's model file, made present and verified under the
// data directory: models/<profile id, ":" as "_">/<file name>. A file already
// there is hashed (64 KiB blocks, on the blocking pool) and kept when its
// SHA-256 is the manifest's; otherwise it is fetched from the model hub's
// file address into the partial file beside it (the name with its extension
// replaced by "part"), hashed as it arrives and renamed into place only when
// the digest matches. Then its GGUF identity is checked against the
// manifest and its "verified" row written to the state store.
//
// The file is never held in memory. A failed transfer, write or digest
// leaves no partial file; a file that fails the identity check stays (the
// next run finds its digest right and checks it again). Runs for the same
// file take turns: a second run waits for the first and then finds the
// verified file instead of writing the same partial file at the same time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/node/artifact.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/artifact.hpp"
#include "cvn/types/model_manifest.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The received bytes pass through a buffer of this size on their way to the
// partial file; pieces at least this large are written directly.
inline constexpr std::size_t download_write_buffer_bytes = 8 * 1024;
// The first bytes of an error answer's body that are kept; enough for the
// 200 characters that the failure shows.
inline constexpr std::size_t error_body_keep_bytes = 800;
inline constexpr std::size_t error_body_chars = 200;

// Where model files come from and go: the data directory, the transfer
// client (shared resolver, 600 s per request including the body, redirects
// followed) and the model hub's base address.
struct artifact_store {
  std::filesystem::path root;
  dns::http_client client;
  std::string model_hub;  // origin, no trailing "/"
};
artifact_store open_artifact_store(std::filesystem::path data_dir, std::string model_hub_origin);

// The payload of the page event "download": bytes received so far in this
// transfer, and the length the answer declared.
struct download_progress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const download_progress&) const = default;
};
nlohmann::json progress_json(const download_progress& p);
// Called once per received piece, on the thread that runs the transfer.
using progress_sink = std::function<void(const download_progress&)>;

struct local_artifact {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// The partial file of `final_path`: its extension (the text after the last
// "." of the name, unless that "." begins the name) replaced by "part", or
// ".part" appended to a name without one.
std::filesystem::path partial_path_of(const std::filesystem::path& final_path);

// A run's own connection to state.sqlite in `data_dir`, opened on the
// blocking pool; the store's error when it cannot be opened.
asio::awaitable<result<store::state_store, store::store_error>> open_run_store(
    asio::thread_pool& pool, std::filesystem::path data_dir);

// Makes the manifest's single model file present and verified (see above).
// `progress` may be empty. `store` is the run's state store behind its lock;
// it and `pool` must outlive the call.
asio::awaitable<result<local_artifact, artifact_error>> ensure_local_artifact(artifact_store files,
                                                                            model_manifest manifest,
                                                                            node::shared_store& store,
                                                                            asio::thread_pool& pool,
                                                                            progress_sink progress);

}  // namespace cvn::desktop
