#include "cvn/desktop/hosting/hosting_autostart.hpp"

#include "cvn/desktop/hosting/hosting.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using telemetry::telemetry_level;

// Whether the user's wish to host is recorded: the marker as a regular
// file, else the consent row of the installation whose seed is in the data
// directory. The identity's own events go to a recorder nobody reads.
struct wish_check {
  fs::path data_dir;
  bool operator()() const {
    std::error_code ec;
    if (fs::is_regular_file(data_dir / autostart_marker_file, ec)) return true;
    auto store = store::open_state_store(data_dir / node::state_store_file, &identity::now_rfc3339);
    if (!store) return false;
    auto [throwaway, lines] = telemetry::new_memory_telemetry();
    auto identity = node::load_or_create_identity(data_dir, *throwaway);
    if (!identity) return false;
    auto row =
        store->has_license_acceptance(installation_id_of(*identity), autostart_consent_profile);
    return row && *row;
  }
};

}  // namespace

asio::awaitable<void> hosting_autostart_task(command_context ctx, autostart_switch switch_on) {
  if (!switch_on) switch_on = [](command_context c) { return set_hosting(std::move(c), true); };
  const auto env = hosting_environment_of(ctx);
  const auto recorder = ctx.state->telemetry;
  auto ex = co_await asio::this_coro::executor;
  const auto& delays = env->autostart_delays;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string attempt = std::to_string(i + 1);
    asio::steady_timer timer(ex, delays[i]);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    bool wished = false;
    {
      // Looked at under hosting's switch, so that a start or a stop under
      // way ends first: a switch-off takes the hosting record out before it
      // removes the wish, and an attempt that looked in between would
      // switch hosting on again just after the user switched it off.
      auto turn = co_await ctx.state->hosting_switch.lock();
      {
        auto inner = co_await ctx.state->hosting.lock();
        if (inner->hosting) co_return;
      }
      fs::path data_dir;
      {
        auto inner = co_await ctx.state->settings.lock();
        data_dir = inner->data_dir;
      }
      wish_check check{data_dir};
      wished = co_await run_blocking(*ctx.blocking, std::move(check));
    }
    if (!wished) co_return;

    auto pending = switch_on(ctx);
    auto outcome = co_await std::move(pending);
    if (outcome) {
      recorder->record_event(telemetry_level::info, event_host_autostart,
                             {{"outcome", "resumed"}, {"attempt", attempt}});
      co_return;
    }
    const bool last = i + 1 == delays.size();
    recorder->record_event(
        last ? telemetry_level::warn : telemetry_level::info, event_host_autostart,
        {{"outcome", last ? "gave_up" : "retry_scheduled"}, {"error", outcome.error()}});
  }
}

void start_hosting_autostart(command_context ctx, asio::any_io_executor ex) {
  auto recorder = ctx.state->telemetry;
  asio::co_spawn(ex, hosting_autostart_task(std::move(ctx)), [recorder](std::exception_ptr e) {
    if (e)
      recorder->record_event(telemetry_level::error, "hosting.task_failed",
                             {{"task", "autostart"}});
  });
}

}  // namespace cvn::desktop
