/*
 * Starts the program's core. It builds the desktop state on the blocking pool while the calling
 * thread waits for it, then creates the command dispatcher over the program's command table and
 * starts the background tasks.
 */
#include "cvn/desktop/program/program_core.hpp"

#include <future>

#include "cvn/desktop/assistant/assistant_backing.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/program/program_bodies.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

struct build_state_call {
  build_options opts;
  // A named callable, so the build options travel into `run_blocking` by value.
  std::shared_ptr<desktop_state> operator()() const { return build_desktop_state(opts); }
};

}  // namespace

program_core start_program_core(desktop_runtime& runtime, const std::filesystem::path& data_dir,
                                std::shared_ptr<const hub_service> hub, std::shared_ptr<shell_host> shell,
                                std::shared_ptr<const hosting_environment> hosting_env) {
  // The assistant's gap at start: no gateway runs yet, so its settings alone
  // decide between "not_hosting", "disabled" and "no_config".
  auto start_gap = [pool = &runtime.blocking()](const std::filesystem::path& dir) {
    return assistant::build_assistant_backing(dir, std::nullopt, *pool).gap_label;
  };
  build_state_call call{build_options{data_dir, hub->default_address(), nullptr, start_gap}};
  auto pending = asio::co_spawn(runtime.executor(), run_blocking(runtime.blocking(), std::move(call)),
                                asio::use_future);
  // Blocks the calling thread until the state is built; an exception from the build is rethrown
  // here.
  std::shared_ptr<desktop_state> state = pending.get();

  command_context ctx{state, std::move(shell), &runtime.blocking(), std::move(hosting_env), hub};
  auto commands = std::make_shared<dispatcher>(ctx, program_commands(std::move(hub)), runtime.executor());
  // Started only after the dispatcher exists, with the same context the commands use.
  start_background_tasks(ctx, runtime.executor());
  return program_core{std::move(ctx), std::move(commands)};
}

}  // namespace cvn::desktop
