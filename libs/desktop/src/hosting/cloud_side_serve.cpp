/*
 * Starts serving a cloud-hosted profile alongside local hosting. It needs a stored cloud key, a
 * catalog row whose cloud provider matches that key, a cloud executor, a bound listener, the node
 * identity and the hub key, in that order. A missing key, catalog or match at the start ends the
 * call quietly. Any later failure is recorded as a warning and ends the call. On success, the
 * listener's task is added to the hosting record, peer serving is spawned, and the chosen profile
 * id is returned.
 */
#include "cvn/desktop/hosting/cloud_side_serve.hpp"

#include "core/identity_call.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/hosting/hosting.hpp"
#include "cvn/desktop/hosting/peer_listener.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/node/cloud_executor.hpp"
#include "cvn/tracker_api/catalog.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/run_blocking.hpp"
#include "hosting/peer_serving.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using telemetry::telemetry_level;

struct chosen_cloud {
  std::string profile_id;
  cloud_manifest manifest;
};

}  // namespace

asio::awaitable<std::optional<std::string>> run_cloud_side_serve(command_context ctx,
                                                                 cloud_side_serve_inputs in) {
  const auto recorder = ctx.state->telemetry;
  const fs::path data_dir = in.data_dir;
  auto& blocking = *ctx.blocking;

  // Skipped without a trace: no key, no hub, no catalog, no matching model.
  cloud_key_read_call read_key{data_dir, recorder};
  // A missing key here returns nullopt without any telemetry event.
  auto key = co_await run_blocking(blocking, std::move(read_key));
  if (!key) co_return std::nullopt;
  catalog_source source{in.tracker, data_dir, hub_service_of(ctx), recorder,
                        &ctx.state->identity_cell};
  auto rows = co_await read_active_catalog_on(blocking, std::move(source));
  if (!rows) co_return std::nullopt;
  std::optional<chosen_cloud> chosen;
  // Takes the first active row whose cloud provider's wire name equals the key's provider, so the
  // catalog's order decides between several matches.
  for (const auto& row : *rows) {
    const auto* cloud = std::get_if<cloud_manifest>(&row.manifest);
    if (cloud && wire_name(cloud->provider) == key->provider) {
      chosen = chosen_cloud{row.profile_id, *cloud};
      break;
    }
  }
  if (!chosen) co_return std::nullopt;

  // Serving; a failure is recorded and leaves nothing running.
  auto failed = [&](std::string text) {
    recorder->record_event(telemetry_level::warn, event_host_mixed,
                           {{"phase", side_serve_phase}, {"error", text}});
  };
  cloud_key_read_call read_again{data_dir, recorder};
  // The key is read a second time, and from here a missing key is recorded as a failure instead of
  // being skipped silently.
  key = co_await run_blocking(blocking, std::move(read_again));
  if (!key) {
    failed(std::string(no_cloud_key_text));
    co_return std::nullopt;
  }
  node::cloud_executor_config config;
  config.model = chosen->manifest.model;
  config.api_key = key->api_key;
  // cloud_request_timeout is converted to whole milliseconds, so any finer part is truncated.
  config.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cloud_request_timeout);
  config.provider = chosen->manifest.provider;
  auto executor = node::cloud_executor::create(std::move(config), blocking);
  if (!executor) {
    failed(std::move(executor).error());
    co_return std::nullopt;
  }

  auto outcome = co_await start_hosting_listener(ctx, data_dir, in.allow_swarm_pairing);
  auto* listening = std::get_if<listener_listening>(&outcome);
  if (!listening) {
    failed(std::string(side_serve_bind_text));
    co_return std::nullopt;
  }

  identity_call load_identity{&ctx.state->identity_cell, data_dir, recorder};
  auto identity = co_await run_blocking(blocking, std::move(load_identity));
  const auto hub_key = hub_service_of(ctx)->key();
  if (!identity || !hub_key) {
    // The listener has already bound, so its task is stopped before returning, leaving nothing
    // running.
    listening->listener.task.stop();
    // When the identity loaded, the failure must be the hub key's, so its error text is the one
    // recorded.
    failed(identity ? display_text(hub_key.error()) : node::display_text(identity.error()));
    co_return std::nullopt;
  }

  auto serving_ctx = serving_context_for(
      chosen->profile_id, std::make_shared<const node::node_identity>(std::move(*identity)),
      *executor, *hub_key, recorder);
  // The task is registered before serving is spawned, so the hosting record can stop the listener
  // later.
  if (in.record) in.record->listeners.push_back(listening->listener.task);
  auto ex = co_await asio::this_coro::executor;
  spawn_peer_serving(
      ex, peer_serving{std::move(listening->listener), std::make_shared<node::relay_slot>(),
                       std::move(serving_ctx), nullptr, std::move(in.stop),
                       in.record ? in.record->share : nullptr});

  recorder->record_event(telemetry_level::info, event_host_mixed,
                         {{"local", in.local_profile_id}, {"cloud", chosen->profile_id}});
  // Only this path returns a profile id; every failure and skip above returns nullopt.
  co_return chosen->profile_id;
}

}  // namespace cvn::desktop
