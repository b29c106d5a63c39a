/*
 * Downloads a catalog model file into the data directory and checks it. download_model_command
 * picks the active catalog profile, opens the artifact store and the state store, and calls
 * ensure_local_artifact. That call takes a per-file turn so only one run in the process works on a
 * given file at a time. It then runs fetch_call on the blocking pool and verifies the result.
 * fetch_call keeps an existing file whose SHA-256 matches; otherwise it streams into a partial
 * file while hashing and renames that file into place only when the hash matches. On success, the
 * chosen profile and artifact are stored in the settings and library state.
 */
#include "cvn/desktop/models/model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/artifact_local_path.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/async_mutex.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wraps a system error as an io artifact error carrying the system's message.
artifact_error io_error(const std::error_code& ec) {
  artifact_error e;
  e.code = artifact_errc::io;
  e.detail = ec.message();
  return e;
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

// The partial file's writer: whole pieces of at least the buffer's size go
// straight to the file, smaller ones gather in the buffer first.
class partial_file {
 public:
  partial_file() = default;
  partial_file(const partial_file&) = delete;
  partial_file& operator=(const partial_file&) = delete;
  ~partial_file() { close(); }

  // Creates the file, or truncates one left by an earlier run.
  std::error_code create(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ < 0 ? last_errno() : std::error_code();
  }
  bool is_open() const noexcept { return fd_ >= 0; }

  // A piece that no longer fits drains the buffer first, which keeps the bytes in order. Then, if
  // the piece is at least the buffer's size, it goes straight to the file; otherwise it is copied
  // into the buffer. For example, with an 8-byte buffer holding 6 bytes, a 3-byte piece drains the
  // 6 and is then buffered, while a 10-byte piece drains the 6 and is written directly.
  std::error_code write(std::string_view piece) {
    if (used_ + piece.size() > buffer_.size()) {
      if (auto ec = drain()) return ec;
    }
    if (piece.size() >= buffer_.size()) return write_all(piece);
    std::copy(piece.begin(), piece.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += piece.size();
    return {};
  }

  std::error_code flush() { return drain(); }

  // Buffered bytes are not written here; callers flush first to keep them.
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::error_code drain() {
    auto ec = write_all(std::string_view(buffer_.data(), used_));
    used_ = 0;
    return ec;
  }

  // Short writes are resumed and EINTR is retried, so the whole slice is either written or an
  // error is returned.
  std::error_code write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_errno();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_ = -1;
  std::array<char, download_write_buffer_bytes> buffer_{};
  std::size_t used_ = 0;
};

// The file work of a run: the existing file's check, then the transfer into
// the partial file and its rename. Blocking; runs on the blocking pool.
struct fetch_call {
  artifact_store files;
  fs::path final_path;
  std::string expected;  // lowercase hex, from the validated manifest
  std::string url;
  progress_sink progress;

  result<void, artifact_error> operator()() const {
    std::error_code ec;
    // An existing final file with the expected hash ends the run without any download. A
    // mismatching file is removed and fetched again. fs::remove returning false without an error
    // code is not treated as a failure.
    const auto status = fs::status(final_path, ec);
    if (!ec && status.type() != fs::file_type::not_found) {
      auto digest = node::sha256_file_hex(final_path);
      if (!digest) return unexpected(io_error(digest.error()));
      if (*digest == expected) return {};
      if (!fs::remove(final_path, ec) && ec) return unexpected(io_error(ec));
    }
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return unexpected(io_error(ec));
    return transfer(partial_path_of(final_path));
  }

  result<void, artifact_error> transfer(const fs::path& part) const {
    int status = 0;
    std::optional<std::uint64_t> total;
    std::string error_body;
    bool error_body_cut = false;  // we stopped reading an error body on purpose
    std::error_code write_failure;
    partial_file file;
    sha256_hasher hasher;
    std::uint64_t done = 0;

    // Only a 2xx head creates the partial file. Other statuses return true so their body can be
    // kept for the error text. A failed create returns false, which stops the transfer.
    const dns::head_sink on_head = [&](int s, const dns::http_headers& headers) {
      status = s;
      if (s < 200 || s > 299) return true;
      total = dns::declared_length(headers);
      write_failure = file.create(part);
      return !write_failure;
    };
    // For an error answer, at most error_body_keep_bytes are kept. For example, with a limit of
    // 512 and 500 bytes kept, a 30-byte piece adds 12 bytes and the sink returns false. Success
    // bytes are hashed before being written, and progress is reported after each piece.
    const dns::body_sink on_body = [&](std::string_view piece) {
      if (status < 200 || status > 299) {
        error_body.append(piece.substr(0, error_body_keep_bytes - std::min(error_body.size(), error_body_keep_bytes)));
        error_body_cut = error_body.size() >= error_body_keep_bytes;
        return !error_body_cut;
      }
      hasher.update(piece);
      if ((write_failure = file.write(piece))) return false;
      done += piece.size();
      if (progress) progress(download_progress{done, total});
      return true;
    };
    dns::http_request req;
    req.url = url;
    auto sent = files.client.send(req, on_head, on_body);

    // A status of 0 means no head arrived, so this case is skipped and the network case below
    // handles it.
    if (status != 0 && (status < 200 || status > 299)) {
      // A body that broke off counts as none; one we stopped reading keeps
      // what arrived.
      if (!sent && !error_body_cut) error_body.clear();
      artifact_error e;
      e.code = artifact_errc::http;
      e.http_status = static_cast<std::uint16_t>(status);
      e.detail = truncate_chars(lossy_utf8(error_body), error_body_chars);
      return unexpected(std::move(e));
    }
    // Closes and deletes the partial file so a failed run leaves none behind.
    auto fail = [&](artifact_error e) -> result<void, artifact_error> {
      file.close();
      std::error_code ignored;
      fs::remove(part, ignored);
      return unexpected(std::move(e));
    };
    if (write_failure) {
      // Nothing was created when the creation itself failed.
      if (!file.is_open()) return unexpected(io_error(write_failure));
      return fail(io_error(write_failure));
    }
    if (!sent) {
      artifact_error e;
      e.code = artifact_errc::network;
      e.detail = dns::http_failure_text(sent.error(), url);
      return file.is_open() ? fail(std::move(e)) : unexpected(std::move(e));
    }
    if (!file.is_open()) {
      // A success status with no body creates the file only through its head.
      if (auto ec = file.create(part)) return unexpected(io_error(ec));
    }
    // The buffered tail must reach the file before it is closed and before the hash result decides
    // whether to rename.
    if (auto ec = file.flush()) return fail(io_error(ec));
    file.close();
    // The hash covers the bytes as they streamed in; the file is not read back from disk.
    const std::string got = to_hex(hasher.finish());
    if (got != expected) {
      artifact_error e;
      e.code = artifact_errc::sha256_mismatch;
      e.expected = expected;
      e.got = got;
      return fail(std::move(e));
    }
    std::error_code ec;
    // The rename happens only after the hash matched, so a mismatching download never reaches the
    // final path.
    fs::rename(part, final_path, ec);
    if (ec) return fail(io_error(ec));
    return {};
  }
};

// One turn-taking lock per model file, shared by every run in the process
// that targets it, dropped when the last run is done with it.
class download_turns {
 public:
  // Expired entries are purged on every call, so the map keeps only keys whose mutex some run
  // still references. Two runs asking for the same key get the same mutex for as long as either of
  // them holds the returned pointer.
  std::shared_ptr<async_mutex> for_file(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = turns_[key];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<async_mutex>();
      slot = held;
    }
    return held;
  }

 private:
  // turns_ is read and changed only while this mutex is held.
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<async_mutex>> turns_;
};

// A function-local static, created on first use and shared by every caller in the process.
download_turns& process_download_turns() {
  static download_turns turns;
  return turns;
}

struct download_store_open_call {
  fs::path file;
  result<store::state_store, store::store_error> operator()() const {
    return store::open_state_store(file, &identity::now_rfc3339);
  }
};

}  // namespace

artifact_store open_artifact_store(fs::path data_dir, std::string model_hub_origin) {
  auto client = tracker_api::make_artifact_client(std::move(data_dir));
  return artifact_store{std::move(client.data_dir), std::move(client.http), std::move(model_hub_origin)};
}

json progress_json(const download_progress& p) {
  json out = json::object();
  out["done"] = p.done;
  out["total"] = p.total ? json(*p.total) : json(nullptr);
  return out;
}

// Replaces the last extension with "part". For example, "model.gguf" becomes "model.part", while
// "model" and ".hidden" get ".part" appended.
fs::path partial_path_of(const fs::path& final_path) {
  std::string name = final_path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".part";
  } else {
    name = name.substr(0, dot + 1) + "part";
  }
  return final_path.parent_path() / name;
}

asio::awaitable<result<store::state_store, store::store_error>> open_run_store(
    asio::thread_pool& pool, fs::path data_dir) {
  download_store_open_call open{data_dir / node::state_store_file};
  co_return co_await run_blocking(pool, std::move(open));
}

asio::awaitable<result<local_artifact, artifact_error>> ensure_local_artifact(artifact_store files,
                                                                            model_manifest manifest,
                                                                            node::shared_store& store,
                                                                            asio::thread_pool& pool,
                                                                            progress_sink progress) {
  auto final_path = node::artifact_local_path(files.root, manifest);
  if (!final_path) co_return unexpected(std::move(final_path).error());
  // A '/' is appended to the hub origin before the manifest's source URL is built against it.
  const std::string url = node::artifact_source_url(manifest, files.model_hub + "/");
  std::shared_ptr<async_mutex> turn = process_download_turns().for_file(final_path->string());
  // The guard lives until this coroutine returns, so the turn covers both the fetch and the
  // verification.
  async_mutex::guard held = co_await turn->lock();

  fetch_call fetch{std::move(files), *final_path, manifest.artifact_hashes().front().sha256(), url,
                   std::move(progress)};
  // result<void, ...> needs a value before the try block; the assignments below always replace it.
  result<void, artifact_error> fetched = unexpected(artifact_error{});
  try {
    // An exception thrown by the blocking work becomes an io error instead of propagating out of
    // the command.
    fetched = co_await run_blocking(pool, std::move(fetch));
  } catch (const std::exception& e) {
    artifact_error failure;
    failure.code = artifact_errc::io;
    failure.detail = e.what();
    fetched = unexpected(std::move(failure));
  }
  if (!fetched) co_return unexpected(std::move(fetched).error());
  // Even a file just hashed during the transfer goes through verify_artifact with the shared
  // store, whose byte count is what gets reported.
  auto bytes = co_await node::verify_artifact(manifest, *final_path, store, pool);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  co_return local_artifact{*final_path, *bytes};
}

asio::awaitable<body_result> download_model_command(command_context ctx, model_library_options options) {
  catalog_source source{
      {}, {}, hub_service_of(ctx), ctx.state->telemetry, &ctx.state->identity_cell};
  {
    auto inner = co_await ctx.state->settings.lock();
    source.data_dir = inner->data_dir;
    source.tracker = inner->tracker;
  }
  // Copied out because source is moved into the catalog call on the next line.
  const std::filesystem::path data_dir = source.data_dir;
  // No profile id is passed, so the first profile of the active catalog is the one downloaded.
  auto profile = co_await active_catalog_profile(*ctx.blocking, std::move(source), std::nullopt);
  if (!profile) co_return unexpected(display_text(profile.error()));
  artifact_store files = open_artifact_store(data_dir, options.model_hub);
  auto opened = co_await open_run_store(*ctx.blocking, data_dir);
  if (!opened) co_return unexpected(store::display_text(opened.error()));
  auto manifest = require_local_artifact(*profile);
  if (!manifest) co_return unexpected(display_text(manifest.error()));
  node::shared_store store{{}, *opened};
  std::shared_ptr<shell_host> shell = ctx.shell;
  // The shell pointer is copied into the sink, which the transfer calls once per received piece.
  progress_sink sink = [shell](const download_progress& p) { emit(*shell, event_download, progress_json(p)); };
  auto prepared = co_await ensure_local_artifact(std::move(files), **manifest, store, *ctx.blocking, std::move(sink));
  if (!prepared) co_return unexpected(display_text(prepared.error()));

  json answer = json::object();
  {
    // The profile is recorded only after the download and verification have succeeded, so a failed
    // run leaves the previous choice in place.
    auto settings = co_await ctx.state->settings.lock();
    settings->profile_id = profile->profile_id;
  }
  {
    auto inner = co_await ctx.state->library.lock();
    inner->artifact = model_artifact{prepared->path.string(), true, prepared->bytes};
    answer["bytes"] = prepared->bytes;
    answer["display_name"] = profile->display_name;
    answer["path"] = lossy_utf8(prepared->path.string());
    answer["profile_id"] = profile->profile_id;
  }
  co_return answer;
}

}  // namespace cvn::desktop
