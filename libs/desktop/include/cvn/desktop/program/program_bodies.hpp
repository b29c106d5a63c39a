#pragma once
// The page commands this build has, in one table: each feature declares its
// commands' signatures beside their bodies, and the table pairs them here. A
// command whose body is not set answers that it is not available in this
// build.

#include <functional>
#include <memory>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/updates/updater_loop.hpp"

namespace cvn::desktop {

// `hub`: the hub whose key the chat routes check the catalog under.
command_table program_commands(std::shared_ptr<const hub_service> hub = built_in_hub_service());

// Starts the tasks that run from launch, once the state exists and before
// the page loads, in this order: hosting autostart, then the updater loop.
// Neither is awaited; both run on `executor`, the shared one. Each part of
// the program that owns one starts it here.
void start_background_tasks(const command_context& ctx, asio::any_io_executor executor);

// The update loop's view of the program: the state's updater part and its
// lock, the desktop's recorder, the blocking pool, the Linux self-updater
// with the settings built into this program, and `stop_hosting`, which the
// loop calls after an install that failed once the engines were closed.
// The context keeps the state alive.
std::shared_ptr<updater_context> program_updater_context(const command_context& ctx,
                                                         std::function<asio::awaitable<void>()> stop_hosting);

// Starts the update loop on `executor`; it ends at once with the status
// `disabled` when CVN_NO_AUTOUPDATE is "1". A fault that escapes it is
// recorded as "desktop.task_failed".
void start_updater_loop(std::shared_ptr<const updater_context> ctx, asio::any_io_executor executor);

}  // namespace cvn::desktop
