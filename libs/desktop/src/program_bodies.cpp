/*
 * Fills a `command_bodies` record with this build's command bodies and starts its background
 * tasks. The assistant core here is the advisory one. Its turn body is set only when that core
 * provides a turn function, while its reset body is always set. Hosting autostart is the only
 * background work.
 */
#include "cvn/desktop/program_bodies.hpp"

#include "assistant_bridge.hpp"

#include "cvn/desktop/census.hpp"
#include "cvn/desktop/conversation_commands.hpp"
#include "cvn/desktop/hosting.hpp"
#include "cvn/desktop/hosting_autostart.hpp"
#include "cvn/desktop/peer_lookup.hpp"
#include "cvn/desktop/resource_sample.hpp"
#include "cvn/desktop/settings_commands.hpp"

namespace cvn::desktop {
namespace {

assistant_core wired_assistant_core() { return advisory_assistant_core(); }

}  // namespace

command_bodies program_bodies() {
  command_bodies b;
  b.set_pairing_allowed = set_pairing_allowed_command;
  b.set_execution_preset = set_execution_preset_command;
  b.set_content_carriage = set_content_carriage_command;
  b.accept_privacy = accept_privacy_command;
  b.census = census_command;
  // Wrapped in a lambda to pick the one-argument overload of `resource_sample_command`.
  b.resource_sample = [](command_context ctx) { return resource_sample_command(std::move(ctx)); };
  // Key protection is chosen once here and shared by every call.
  b.set_cloud_key = [protection = default_key_protection()](command_context ctx, std::string provider,
                                                           std::string key) {
    return set_cloud_key_command(std::move(ctx), std::move(provider), std::move(key), protection);
  };
  b.set_tracker = set_tracker_command;
  // The hosting toggle goes straight to `set_hosting` with the requested value.
  b.set_hosting = [](command_context ctx, bool on) { return set_hosting(std::move(ctx), on); };
  b.clear_cloud_key = clear_cloud_key_command;
  b.lookup_peers = lookup_peers_command;
  b.clear_chat = clear_chat_command;
  // Built once and copied into both assistant bodies.
  const assistant_core assistant = wired_assistant_core();
  if (assistant.turn) {
    b.assistant_turn = [assistant](command_context ctx, std::string message) {
      return assistant_turn_command(std::move(ctx), std::move(message), assistant);
    };
  }
  b.assistant_reset = [assistant](command_context ctx) { return assistant_reset_command(std::move(ctx), assistant); };
  b.assistant_acknowledge = assistant_acknowledge_command;
  b.set_assistant_enabled = set_assistant_enabled_command;
  b.open_approval_page = open_approval_page_command;
  return b;
}

void start_background_tasks(const command_context& ctx, asio::any_io_executor ex) {
  start_hosting_autostart(ctx, ex);
  // TODO: the updater loop starts here once its wiring into the program is
  // built (its loop exists; the status report and its settings come first).
}

}  // namespace cvn::desktop
