/*
 * Switches the node to another catalog profile and re-hosts it. The request is refused until
 * privacy is accepted, and answers at once when the running hosting already serves that profile.
 * Otherwise the profile is looked up in the catalog and its model artifact is fetched into the
 * data directory, with progress events sent to the shell. Hosting is then stopped, the new id is
 * saved in the settings, and hosting is started again through the hooks in `options.hosting`. The
 * settings and hosting parts are each locked only for short steps, never across the lookup or the
 * download.
 */
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/desktop/models/model_download.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/desktop/settings/settings_commands.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

}  // namespace

asio::awaitable<body_result> select_model_command(command_context ctx, std::string profile_id,
                                                  model_library_options options) {
  const hosting_switch& hosting = options.hosting;
  {
    auto inner = co_await ctx.state->settings.lock();
    if (!inner->privacy_accepted) co_return unexpected(std::string(privacy_first_text));
  }
  {
    // Only the profile the running hosting really serves answers at once: the
    // selected id alone may have been changed by a download since.
    auto inner = co_await ctx.state->hosting.lock();
    if (inner->hosting && hosting.served_profile) {
      const std::optional<std::string> served = hosting.served_profile(*inner);
      if (served && *served == profile_id) co_return json{{"hosting", true}, {"profile_id", profile_id}};
    }
  }
  // The first two fields are filled from the settings just below; no lock is held during the
  // catalog lookup.
  catalog_source source{
      {}, {}, hub_service_of(ctx), ctx.state->telemetry, &ctx.state->identity_cell};
  {
    auto inner = co_await ctx.state->settings.lock();
    source.data_dir = inner->data_dir;
    source.tracker = inner->tracker;
  }
  // Kept aside because `source` is moved into the lookup.
  const std::filesystem::path data_dir = source.data_dir;

  // The old model keeps serving while the new one is looked up and fetched.
  auto profile = co_await active_catalog_profile(*ctx.blocking, std::move(source), profile_id);
  if (!profile) co_return unexpected("catalog: " + display_text(profile.error()));
  artifact_store files = open_artifact_store(data_dir, options.model_hub);
  auto opened = co_await open_run_store(*ctx.blocking, data_dir);
  if (!opened) co_return unexpected(store::display_text(opened.error()));
  // Only a profile whose manifest is a `model_manifest` has an artifact to fetch; other kinds go
  // straight to the switch.
  if (const auto* manifest = std::get_if<model_manifest>(&profile->manifest)) {
    node::shared_store store{{}, *opened};
    std::shared_ptr<shell_host> shell = ctx.shell;
    progress_sink sink = [shell](const download_progress& p) { emit(*shell, event_download, progress_json(p)); };
    auto prepared = co_await ensure_local_artifact(std::move(files), *manifest, store, *ctx.blocking, std::move(sink));
    if (!prepared) co_return unexpected("artifact: " + display_text(prepared.error()));
  }

  bool hosting_on = false;
  {
    auto inner = co_await ctx.state->hosting.lock();
    hosting_on = inner->hosting != nullptr;
  }
  if (hosting_on && hosting.stop) {
    auto stopping = hosting.stop(ctx);
    co_await std::move(stopping);
  } else if (hosting_on) {
    // Without hosting in this build only the record is dropped, under
    // hosting's switch as every change of it.
    auto turn = co_await ctx.state->hosting_switch.lock();
    auto inner = co_await ctx.state->hosting.lock();
    inner->hosting.reset();
  }
  {
    // The new id is saved before the start hook is checked, so in a build without that hook the
    // selection still persists while the command answers with an error.
    auto inner = co_await ctx.state->settings.lock();
    inner->profile_id = profile_id;
    auto saved = co_await save_settings(*inner, *ctx.blocking);
    if (!saved) co_return unexpected(display_text(saved.error()));
  }
  if (!hosting.start) co_return unexpected(std::string("the set_hosting command is not available in this build"));
  auto starting = hosting.start(ctx);
  co_return co_await std::move(starting);
}

}  // namespace cvn::desktop
