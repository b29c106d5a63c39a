/*
 * Builds the program's hosting environment, the table of hooks hosting calls to look up a catalog
 * profile, place a model file, prepare the family engine and start hub membership, and supplies
 * the default versions of those hooks. A command context may carry its own environment; otherwise
 * one program-wide environment is built on first use and shared. hosting_task turns a stop cell
 * into its own abort cell and marks when the task it completes has ended.
 */
#include "cvn/desktop/hosting/hosting_environment.hpp"

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/family/family_engine_preparation.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/desktop/models/model_download.hpp"
#include "cvn/desktop/models/model_hub.hpp"
#include "cvn/node/admission.hpp"

namespace cvn::desktop {

namespace fs = std::filesystem;

// Forwards stop to abort: the watch sends only when stop is closed or true, and holds a weak
// pointer, so a watch that outlives the task sends nothing.
hosting_task::hosting_task(const broadcast_receiver<bool>& stop)
    : shared_(std::make_shared<shared>()) {
  // The watch is called on the thread that sends or closes, and only sends.
  forward_ = stop.on_change([weak = std::weak_ptr<shared>(shared_), stop] {
    if (!stop.closed() && !stop.value()) return;
    if (auto s = weak.lock()) s->abort.send(true);
  });
  // Checks the stop state present at construction, so a stop that is already closed or true aborts
  // the task without waiting for the watch to fire.
  if (stop.closed() || stop.value()) shared_->abort.send(true);
}

// The returned handler holds the shared state by its own pointer, so ended is set even after this
// hosting_task is gone; on_fault runs only for an exception and only when one was given.
std::function<void(std::exception_ptr)> hosting_task::completion(
    std::function<void(std::exception_ptr)> on_fault) const {
  return [s = shared_, on_fault = std::move(on_fault)](std::exception_ptr e) {
    s->ended.store(true);
    if (e && on_fault) on_fault(e);
  };
}

// Does nothing when there is no shared state; otherwise it sends the same abort that the stop cell
// forwards.
void hosting_task::abort() {
  if (shared_) shared_->abort.send(true);
}

hosting_environment program_hosting_environment(const env_reader& env) {
  hosting_environment h;
  h.engine_dirs = program_engine_dirs();
  auto probe = env(route_probe_env);
  // An unset and an empty variable both fall back to default_route_probe_addr.
  h.route_probe_addr = probe && !probe->empty() ? *probe : std::string(default_route_probe_addr);
  h.lookup_profile = catalog_profile_lookup;
  h.ensure_artifact = library_model_file;
  h.prepare_family = family_engine_prepared;
  h.start_membership = spawn_membership_loop;
  return h;
}

std::shared_ptr<const hosting_environment> hosting_environment_of(const command_context& ctx) {
  if (ctx.hosting_env) return ctx.hosting_env;
  // Built once, on the first call from a context without its own environment, and shared by every
  // later such call; function-local static initialization is thread-safe.
  static const auto program =
      std::make_shared<const hosting_environment>(program_hosting_environment());
  return program;
}

asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> catalog_profile_lookup(
    command_context ctx, std::string tracker, fs::path data_dir,
    std::optional<std::string> selected) {
  // Gathers what active_catalog_profile needs to reach the hub: tracker, data directory, hub
  // service, recorder and the identity cell, which stays owned by the state.
  catalog_source source{std::move(tracker), std::move(data_dir), hub_service_of(ctx),
                        ctx.state->telemetry, &ctx.state->identity_cell};
  co_return co_await active_catalog_profile(*ctx.blocking, std::move(source), std::move(selected));
}

asio::awaitable<result<model_file, artifact_error>> library_model_file(command_context ctx,
                                                                       model_manifest manifest,
                                                                       fs::path data_dir,
                                                                       store::state_store* store) {
  artifact_store files = open_artifact_store(std::move(data_dir), model_hub_origin());
  // store is dereferenced without a null check, so callers must pass one.
  node::shared_store shared{{}, *store};
  auto placed = co_await ensure_local_artifact(std::move(files), std::move(manifest), shared,
                                               *ctx.blocking, {});
  // Placement errors pass through unchanged; on success only the path and byte count are kept.
  if (!placed) co_return unexpected(std::move(placed).error());
  co_return model_file{std::move(placed->path), placed->bytes};
}

asio::awaitable<family_engine_setup> family_engine_prepared(command_context ctx,
                                                            family_engine_inputs inputs) {
  const auto env = hosting_environment_of(ctx);
  family_preparation_inputs in;
  in.data_dir = std::move(inputs.data_dir);
  in.profile_id = std::move(inputs.profile_id);
  // Without a model, model_path and model_bytes keep their defaults.
  if (inputs.model) {
    in.model_path = inputs.model->path;
    in.model_bytes = inputs.model->bytes;
  }
  in.hardware = std::move(inputs.hardware);
  in.engine_backend = std::move(inputs.engine_backend);
  in.engine = std::move(inputs.engine);
  // The key the serving loop checks leases with.
  if (const auto key = hub_service_of(ctx)->key()) in.hub_key = *key;
  in.content_carriage_allowed = inputs.content_carriage_allowed;
  family_preparation_services services;
  services.recorder = ctx.state->telemetry;
  services.blocking = ctx.blocking;
  services.identity_cell = &ctx.state->identity_cell;
  // Engine directories come from the environment, so a context's own environment can point
  // preparation elsewhere.
  services.engine_dirs = env->engine_dirs;
  auto prepared = co_await prepare_family_engine(std::move(in), std::move(services));
  // Only the serving part, the status and the engine of the preparation are handed back.
  co_return family_engine_setup{std::move(prepared.serving), std::move(prepared.status),
                                std::move(prepared.engine)};
}

// Prepares nothing: the status reports the family engine as not compiled, and serving and engine
// stay default.
asio::awaitable<family_engine_setup> family_engine_not_built(command_context,
                                                             family_engine_inputs) {
  family_engine_setup setup;
  setup.status = family_status_off(family_off_engine_not_compiled);
  co_return setup;
}

void spawn_membership_loop(membership_inputs inputs, asio::any_io_executor ex,
                           std::function<void(std::exception_ptr)> done) {
  // done runs when the membership loop ends, receiving its exception if it threw.
  asio::co_spawn(ex, hub_membership_loop(std::move(inputs)), std::move(done));
}

}  // namespace cvn::desktop
