/*
 * Serves peers on a bound listener and builds the pieces hosting hands to that service.
 * spawn_peer_serving runs serve_peers, which starts the accept loops that feed one queue. It then
 * runs either the composed or the plain serving loop until stop. The listener is stopped when the
 * loop returns and again in the completion handler, which covers a loop that threw.
 */
#include "hosting/peer_serving.hpp"

#include "cvn/desktop/hosting/hosting_environment.hpp"

namespace cvn::desktop {
namespace {

asio::awaitable<void> serve_peers(peer_serving s) {
  auto ex = co_await asio::this_coro::executor;
  // The accept loops take over the listener's event stream and the relay slot, and the serving
  // loop reads what they accept from the returned queue.
  auto queue =
      node::spawn_serving_accept_loops(ex, std::move(s.listener.events), s.slot, s.ctx.telemetry);
  if (s.composed) {
    co_await node::composed_serving_loop(std::move(s.composed), std::move(s.ctx), std::move(queue),
                                         s.stop);
  } else {
    co_await node::serving_loop(std::move(queue), std::move(s.ctx), s.stop);
  }
  // Reached only when the serving loop returns normally; the completion handler covers the
  // exceptional case.
  s.listener.task.stop();
}

}  // namespace

std::optional<cloud_key_record> cloud_key_read_call::operator()() const {
  // recorder is dereferenced here, so it must be set.
  return load_cloud_key_masked(data_dir, *recorder);
}

asio::awaitable<listener_outcome> start_hosting_listener(command_context ctx,
                                                         std::filesystem::path data_dir,
                                                         bool allow_swarm_pairing) {
  const auto env = hosting_environment_of(ctx);
  // Aggregate initialization by position: the order must match the fields of peer_listener_inputs.
  peer_listener_inputs in{std::move(data_dir),
                          ctx.state->telemetry,
                          allow_swarm_pairing,
                          &ctx.state->identity_cell,
                          ctx.blocking,
                          env->route_probe_addr,
                          env->listen_address_wait};
  co_return co_await start_p2p_listener(std::move(in));
}

node::serving_context serving_context_for(std::string profile_id,
                                          std::shared_ptr<const node::node_identity> identity,
                                          std::shared_ptr<gateway::executor> executor,
                                          identity::verifying_key hub_key,
                                          std::shared_ptr<telemetry::telemetry> recorder) {
  return node::serving_context{.profile_id = std::move(profile_id),
                               .identity = std::move(identity),
                               .executor = std::move(executor),
                               .hub_key = std::move(hub_key),
                               .admission = nullptr,
                               .telemetry = std::move(recorder),
                               .now = {},
                               .timeouts = {}};
}

void spawn_peer_serving(asio::any_io_executor ex, peer_serving serving) {
  auto recorder = serving.ctx.telemetry;
  // Copied before serving is moved into the coroutine, so the handler can still stop the listener
  // afterwards.
  auto task = serving.listener.task;
  asio::co_spawn(ex, serve_peers(std::move(serving)),
                 [recorder, task](std::exception_ptr e) mutable {
                   // The listener must not outlive its serving loop, however the loop ended.
                   task.stop();
                   // Without a recorder the report is skipped, but the listener has already been
                   // stopped.
                   if (e && recorder) {
                     recorder->record_event(telemetry::telemetry_level::error,
                                            "serving.task_failed", {{"task", "hosting_serving"}});
                   }
                 });
}

}  // namespace cvn::desktop
