/*
 * Wires this program's command bodies into the dispatcher's table and starts its background tasks.
 * `program_commands` builds each body once, capturing what it needs: the model library's hosting
 * hooks, the chat routes bound to the hub client, the assistant core, key protection and the model
 * hub origin. `program_updater_context` packages the desktop state's update part, telemetry, the
 * blocking pool, an updater factory and a hosting stop into a context that keeps the state alive.
 * `start_background_tasks` starts hosting autostart and then the update loop on the given
 * executor.
 */
#include "cvn/desktop/program/program_bodies.hpp"

#include "assistant/assistant_bridge.hpp"

#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/chat/cross_check.hpp"
#include "cvn/desktop/chat/cross_family_chat.hpp"
#include "cvn/desktop/chat/swarm_chat.hpp"
#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/family/family_probe.hpp"
#include "cvn/desktop/family/family_verified_chat.hpp"
#include "cvn/desktop/hosting/hosting.hpp"
#include "cvn/desktop/hosting/hosting_autostart.hpp"
#include "cvn/desktop/membership/census.hpp"
#include "cvn/desktop/membership/lease.hpp"
#include "cvn/desktop/membership/peer_lookup.hpp"
#include "cvn/desktop/models/model_hub.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/desktop/settings/conversation_commands.hpp"
#include "cvn/desktop/settings/settings_commands.hpp"
#include "cvn/desktop/status/resource_sample.hpp"
#include "cvn/desktop/status/status_report.hpp"

namespace cvn::desktop {
namespace {

// The routes a chat turn takes beyond this node's own model. A route left
// empty yields nothing. Every route gets its hub client from `hub`;
// cross-family chat and the cross-check trust the catalog under its key;
// the swarm turn offers an elected peer's turn to family-verified chat
// first.
chat_routes wired_chat_routes(const std::shared_ptr<const hub_service>& hub) {
  chat_routes r;
  // Each route holds its own copy of the `hub` pointer, keeping the client alive as long as the
  // routes are.
  r.swarm_chat = [hub](swarm_turn t) {
    return swarm_chat(std::move(t), swarm_chat_options{family_verified_chat, process_env, hub});
  };
  r.earn_lease = [hub](lease_turn t) {
    // The turn's fields are moved into the lease request, with this program's `hub` added at its
    // end.
    return earn_lease(
        std::move(t.state), t.blocking,
        lease_request{std::move(t.hub), std::move(t.data_dir), std::move(t.gateway_addr),
                      std::move(t.profile_id), t.now_ms, hub});
  };
  r.cross_family_chat = [hub](cross_family_turn t) { return cross_family_chat(std::move(t), hub); };
  r.cross_check_chat = [hub](cross_check_request q) { return cross_check_chat(std::move(q), hub); };
  return r;
}

assistant_core wired_assistant_core() { return desktop_assistant_core(); }

// Hosting's stop as model selection does it (the autostart marker stays),
// for the update loop after a failed install.
std::function<asio::awaitable<void>()> hosting_stop_for_updater(const command_context& ctx) {
  // The lambda captures the state pointer rather than the context, so it keeps the state alive for
  // the update loop however long that runs.
  return [state = ctx.state] { return stop_hosting_keeping_marker(state); };
}

}  // namespace

command_table program_commands(std::shared_ptr<const hub_service> hub) {
  model_library_options models = default_model_library_options();
  // Selection re-hosts through the set_hosting command's body.
  models.hosting.served_profile = hosted_profile;
  models.hosting.stop = [](command_context ctx) { return stop_hosting_keeping_marker(ctx.state); };
  models.hosting.start = [](command_context ctx) { return set_hosting(std::move(ctx), true); };
  const assistant_core assistant = wired_assistant_core();
  // Stays empty when the assistant core has no turn function, and is registered empty in that
  // case.
  command_body<std::string> assistant_turn;
  if (assistant.turn) {
    assistant_turn = [assistant](command_context ctx, std::string message) {
      return assistant_turn_command(std::move(ctx), std::move(message), assistant);
    };
  }
  // The page's commands in registration order: each command's signature
  // (declared beside its body) with that body as this program wires it.
  return {
      {commands::get_status,
       [env = program_status_environment()](command_context ctx) { return get_status_command(std::move(ctx), env); }},
      {commands::set_pairing_allowed, set_pairing_allowed_command},
      {commands::set_execution_preset, set_execution_preset_command},
      {commands::set_content_carriage, set_content_carriage_command},
      {commands::accept_privacy, accept_privacy_command},
      {commands::list_models, [models](command_context ctx) { return list_models_command(std::move(ctx), models); }},
      {commands::census, census_command},
      {commands::resource_sample, [](command_context ctx) { return resource_sample_command(std::move(ctx)); }},
      {commands::download_model,
       [models](command_context ctx) { return download_model_command(std::move(ctx), models); }},
      {commands::set_hosting, [](command_context ctx, bool on) { return set_hosting(std::move(ctx), on); }},
      {commands::set_cloud_key,
       [protection = default_key_protection()](command_context ctx, std::string provider, std::string key) {
         // Like the status environment above, `protection` is computed once when the table is
         // built and shared by every call.
         return set_cloud_key_command(std::move(ctx), std::move(provider), std::move(key), protection);
       }},
      {commands::set_tracker, set_tracker_command},
      {commands::clear_cloud_key, clear_cloud_key_command},
      {commands::select_model,
       [models](command_context ctx, std::string profile_id) {
         // Each selection gets its own copy of `models`, including the hosting hooks set above.
         return select_model_command(std::move(ctx), std::move(profile_id), models);
       }},
      {commands::lookup_peers, lookup_peers_command},
      {commands::family_probe, family_probe_command},
      {commands::send_chat,
       [routes = wired_chat_routes(hub)](command_context ctx, std::string message,
                                         std::optional<std::uint32_t> max_tokens, std::optional<double> temperature) {
         // The routes were built once from `hub` when the table was made; the optional token limit
         // and temperature pass through unchanged.
         return send_chat_command(std::move(ctx), std::move(message), max_tokens, temperature, routes);
       }},
      {commands::clear_chat, clear_chat_command},
      {commands::assistant_turn, std::move(assistant_turn)},
      {commands::assistant_reset,
       [assistant](command_context ctx) { return assistant_reset_command(std::move(ctx), assistant); }},
      {commands::assistant_acknowledge, assistant_acknowledge_command},
      {commands::set_assistant_enabled, set_assistant_enabled_command},
      {commands::open_approval_page, open_approval_page_command},
      {commands::hf_search_models,
       [origin = models.model_hub](command_context ctx, std::string query) {
         // Both model hub searches use the origin taken from the model library options, the same
         // origin that model selection gives to artifact fetching.
         return hf_search_models_command(std::move(ctx), std::move(query), origin);
       }},
      {commands::hf_list_ggufs,
       [origin = models.model_hub](command_context ctx, std::string repo) {
         return hf_list_ggufs_command(std::move(ctx), std::move(repo), origin);
       }},
      {commands::request_model, request_model_command},
      {commands::analyze_hardware, analyze_hardware_command},
  };
}

std::shared_ptr<updater_context> program_updater_context(const command_context& ctx,
                                                         std::function<asio::awaitable<void>()> stop_hosting) {
  // The context points into the state, so it keeps the state alive.
  struct held {
    std::shared_ptr<desktop_state> state;
    updater_context context;
  };
  auto h = std::make_shared<held>();
  h->state = ctx.state;
  // Aliasing constructor: `u` shares ownership of the whole `held` block but points at its
  // context, so any copy of `u` keeps `state` alive too.
  std::shared_ptr<updater_context> u(h, &h->context);
  u->state_mutex = &ctx.state->updates.mutex();
  u->status = &ctx.state->updates.part_while_locked();  // read and written only under state_mutex
  u->telemetry = ctx.state->telemetry;
  u->blocking_pool = ctx.blocking;
  // The updater factory is built from the built-in settings for this app version.
  u->make_updater = linux_updater_factory(builtin_updater_settings(std::string(app_version)));
  u->stop_hosting = std::move(stop_hosting);
  return u;
}

void start_updater_loop(std::shared_ptr<const updater_context> ctx, asio::any_io_executor executor) {
  // The recorder is copied before `ctx` is moved into the loop, so the completion handler can
  // still log.
  auto recorder = ctx->telemetry;
  asio::co_spawn(std::move(executor), updater_loop(std::move(ctx)), [recorder](std::exception_ptr e) {
    // Only a loop that ends with an exception is logged, and only when telemetry exists; a normal
    // end records nothing.
    if (e && recorder) {
      recorder->record_event(telemetry::telemetry_level::error, "desktop.task_failed", {{"task", "updater_loop"}});
    }
  });
}

void start_background_tasks(const command_context& ctx, asio::any_io_executor executor) {
  // Autostart is started before the update loop; both run on the same executor.
  start_hosting_autostart(ctx, executor);
  start_updater_loop(program_updater_context(ctx, hosting_stop_for_updater(ctx)), std::move(executor));
}

}  // namespace cvn::desktop
