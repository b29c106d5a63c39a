/*
 * Builds a program hosting environment whose hooks fetch the catalog from the hub with the
 * built-in hub key and verify a model file already placed on disk. Its family hook reports the
 * engine as not built. catalog_profile_lookup fetches every row on the blocking pool and picks the
 * first or the selected profile. placed_model_file checks the file's presence, then its first
 * listed SHA-256, then runs full verification. hosting_task forwards a stop cell to its own abort
 * cell.
 */
#include "cvn/desktop/hosting_environment.hpp"

#include "cvn/desktop/app_config.hpp"
#include "cvn/desktop/hub_access.hpp"
#include "cvn/node/artifact.hpp"
#include "cvn/node/artifact_local_path.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

// Runs on the blocking pool: opens a hub client and fetches every catalog row, turning both kinds
// of failure into text.
struct catalog_fetch {
  std::string tracker;
  fs::path data_dir;
  std::shared_ptr<telemetry::telemetry> recorder;
  node_identity_cell* identity;
  std::string hub_key_hex;
  // recorder and identity are dereferenced, so both must be non-null.
  result<std::vector<tracker_api::catalog_profile>, std::string> operator()() const {
    auto client = open_desktop_hub_client(tracker, data_dir, *recorder, *identity);
    if (!client) return unexpected(std::move(client).error());
    auto rows = tracker_api::fetch_catalog(**client, hub_key_hex);
    if (!rows) return unexpected(tracker_api::display_text(rows.error()));
    return std::move(*rows);
  }
};

// A presence check for the blocking pool; any filesystem error counts as absent.
struct regular_file_check {
  fs::path path;
  bool operator()() const {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }
};

}  // namespace

// Abort follows stop: a later close or true is forwarded by the watch, and one present at
// construction by the check below; the weak pointer keeps the watch from holding the state alive.
hosting_task::hosting_task(const broadcast_receiver<bool>& stop)
    : shared_(std::make_shared<shared>()) {
  // The watch is called on the thread that sends or closes, and only sends.
  forward_ = stop.on_change([weak = std::weak_ptr<shared>(shared_), stop] {
    if (!stop.closed() && !stop.value()) return;
    if (auto s = weak.lock()) s->abort.send(true);
  });
  if (stop.closed() || stop.value()) shared_->abort.send(true);
}

// ended is set on every completion, faulted or not.
std::function<void(std::exception_ptr)> hosting_task::completion(
    std::function<void(std::exception_ptr)> on_fault) const {
  return [s = shared_, on_fault = std::move(on_fault)](std::exception_ptr e) {
    s->ended.store(true);
    if (e && on_fault) on_fault(e);
  };
}

void hosting_task::abort() {
  if (shared_) shared_->abort.send(true);
}

hosting_environment program_hosting_environment(const env_reader& env) {
  hosting_environment h;
  h.engine_dirs = program_engine_dirs();
  // The hub key comes from the build, not from the environment.
  h.hub_key_hex = std::string(built_in_hub_key_hex());
  auto probe = env(route_probe_env);
  // An unset and an empty variable both fall back to the default probe.
  h.route_probe_addr = probe && !probe->empty() ? *probe : std::string(default_route_probe_addr);
  h.lookup_profile = catalog_profile_lookup;
  h.ensure_artifact = placed_model_file;
  // This environment never prepares the family engine.
  h.prepare_family = family_engine_not_built;
  h.start_membership = spawn_membership_loop;
  return h;
}

std::shared_ptr<const hosting_environment> hosting_environment_of(const command_context& ctx) {
  if (ctx.hosting_env) return ctx.hosting_env;
  // Built once, on the first call from a context without its own environment, and shared after
  // that.
  static const auto program =
      std::make_shared<const hosting_environment>(program_hosting_environment());
  return program;
}

asio::awaitable<result<tracker_api::catalog_profile, std::string>> catalog_profile_lookup(
    command_context ctx, std::string tracker, fs::path data_dir,
    std::optional<std::string> selected) {
  const auto env = hosting_environment_of(ctx);
  catalog_fetch fetch{std::move(tracker), std::move(data_dir), ctx.state->telemetry,
                      &ctx.state->identity_cell, env->hub_key_hex};
  auto rows = co_await run_blocking(*ctx.blocking, std::move(fetch));
  if (!rows) co_return unexpected(std::move(rows).error());
  // With no selection the first row is taken, e.g. rows A, B give A; with selection B, the row
  // whose profile_id is B.
  if (!selected) {
    // An empty catalog is an error only without a selection; with one, the search below finds
    // nothing and reports the missing profile.
    if (rows->empty()) co_return unexpected(std::string("catalog has no active profile"));
    co_return std::move(rows->front());
  }
  for (auto& row : *rows) {
    if (row.profile_id == *selected) co_return std::move(row);
  }
  co_return unexpected("profile " + *selected + " is not in the active catalog");
}

asio::awaitable<result<model_file, artifact_error>> placed_model_file(command_context ctx,
                                                                      model_manifest manifest,
                                                                      fs::path data_dir,
                                                                      store::state_store* store) {
  // The local path follows from the manifest; a manifest that yields no path fails with its
  // artifact error.
  auto path = node::artifact_local_path(data_dir, manifest);
  if (!path) co_return unexpected(std::move(path).error());
  regular_file_check present{*path};
  // Nothing is downloaded here: a missing file fails with a hint to download it from the model
  // list.
  if (!co_await run_blocking(*ctx.blocking, std::move(present))) {
    co_return unexpected(artifact_error{artifact_errc::io,
                                        "the model file is not on this machine (" + path->string() +
                                            "); download it from the model list",
                                        0,
                                        {},
                                        {}});
  }
  // Hashing runs on the blocking pool; a read failure becomes an io error carrying the system
  // message.
  auto digest = co_await node::sha256_file_task(*ctx.blocking, *path);
  if (!digest)
    co_return unexpected(artifact_error{artifact_errc::io, digest.error().message(), 0, {}, {}});
  // Only the first listed hash is compared, and front() requires the manifest to list at least
  // one.
  const std::string& expected = manifest.artifact_hashes().front().sha256();
  if (*digest != expected) {
    // The mismatch error keeps both hashes, the expected one first, then the actual.
    co_return unexpected(artifact_error{artifact_errc::sha256_mismatch, {}, 0, expected, *digest});
  }
  node::shared_store shared{{}, *store};
  // Runs only after the hash matched, and yields the byte count returned with the path.
  auto bytes = co_await node::verify_artifact(manifest, *path, shared, *ctx.blocking);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  co_return model_file{std::move(*path), *bytes};
}

asio::awaitable<family_engine_setup> family_engine_not_built(command_context,
                                                             family_engine_inputs) {
  family_engine_setup setup;
  setup.status = family_status_off(family_off_engine_not_compiled);
  co_return setup;
}

void spawn_membership_loop(membership_inputs inputs, asio::any_io_executor ex,
                           std::function<void(std::exception_ptr)> done) {
  // The membership loop runs on ex, and done receives its end, with the exception if it threw.
  asio::co_spawn(ex, hub_membership_loop(std::move(inputs)), std::move(done));
}

}  // namespace cvn::desktop
