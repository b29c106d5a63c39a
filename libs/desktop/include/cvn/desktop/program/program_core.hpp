#pragma once
// The program without its shell: the desktop state built from the data
// directory, the one dispatcher over the program's command bodies, and the
// tasks that run from launch. The window program and the headless node
// driver both start through here, so they run the same wiring; each brings
// only its shell (the window, or JSON lines on standard streams).

#include <filesystem>
#include <memory>
#include <string>

#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/shell_host.hpp"

namespace cvn::desktop {

struct program_core {
  command_context ctx;
  std::shared_ptr<dispatcher> commands;
};

// Builds the state on the runtime's blocking pool while the calling thread
// waits (so no command can find it missing), then the dispatcher over
// program_commands(), then starts the background tasks (start_background_tasks).
// `hub` is the hub the program uses (its address is the one a fresh data
// directory starts with); every command reaches it through the context;
// `hosting_env` null: the program's own. Called once, from the thread that
// owns the shell, before any command arrives.
program_core start_program_core(desktop_runtime& runtime, const std::filesystem::path& data_dir,
                                std::shared_ptr<const hub_service> hub, std::shared_ptr<shell_host> shell,
                                std::shared_ptr<const hosting_environment> hosting_env = nullptr);

}  // namespace cvn::desktop
