#pragma once
// The command bodies this build has. Each part of the program that owns a
// command sets its body here; a command left unset answers that it is not
// available in this build.

#include "cvn/desktop/dispatcher.hpp"

namespace cvn::desktop {

command_bodies program_bodies();

// Starts the tasks that run from launch on the shared executor `ex`, once
// the state exists and before the page loads, in this order: hosting
// autostart, then the updater loop. Neither is awaited. Each part of the
// program that owns one starts it here.
void start_background_tasks(const command_context& ctx, asio::any_io_executor ex);

}  // namespace cvn::desktop
