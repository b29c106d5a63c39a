#pragma once
// The update loop: one cycle at start, then one every 6 hours, each checking
// for a newer signed release, downloading it with progress, and installing
// it. Every step shows in `updater_status`, which the desktop state keeps
// in its updater part; every outcome is recorded on the desktop's event log.
// A failure changes only the status line and the log: the running version
// goes on.
//
// Runs as coroutines on the shared executor. The blocking calls of the
// self-update facility (updater.hpp) run on the blocking pool; the status is
// read and replaced only under the lock of the state's updater part.
// Nothing cancels the loop: it ends when a cycle leaves the status `ready`
// (the program then ends) or with the process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "cvn/desktop/core/update_status.hpp"
#include "cvn/desktop/updates/updater.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/async_mutex.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/environment.hpp"

namespace cvn::desktop {

// What the loop reaches of the program. The pointed-to objects outlive the
// loop (they belong to the desktop state, which lives as long as the process).
struct updater_context {
  async_mutex* state_mutex = nullptr;  // the lock of the state's updater part
  updater_status* status = nullptr;    // guarded by *state_mutex
  std::shared_ptr<telemetry::telemetry> telemetry;  // the desktop's recorder
  asio::thread_pool* blocking_pool = nullptr;
  self_updater_factory make_updater;
  // Ends every engine process and answers how many engine jobs closed;
  // nothing: the process-wide engine job registry.
  std::function<std::uint64_t()> close_engine_jobs;
  // After an install that failed once the before-exit hook had ended the
  // engines: stops hosting the way model selection does (the autostart
  // marker stays), so the page does not show hosting on with no engine.
  // Called with no part of the state locked (the updater part included).
  std::function<asio::awaitable<void>()> stop_hosting;
  env_reader env = process_env;
  std::chrono::steady_clock::duration check_interval = update_check_interval;
  std::chrono::steady_clock::duration download_limit = update_download_limit;
};

// The background task, started once after the desktop state exists. With
// CVN_NO_AUTOUPDATE exactly "1" it sets the status to `disabled` and ends.
asio::awaitable<void> updater_loop(std::shared_ptr<const updater_context> ctx);

// One update cycle; every failure ends in the status and the log. After a
// successful install it does not return (the program ends).
asio::awaitable<void> updater_check_and_install(std::shared_ptr<const updater_context> ctx);

// Takes the updater part's lock, applies `change` by the transition table,
// releases.
asio::awaitable<void> set_updater_status(std::shared_ptr<const updater_context> ctx,
                                         updater_status_change change);

// Applies each progress message as a `progress` change, in order, until the
// channel is closed and empty.
asio::awaitable<void> updater_progress_task(std::shared_ptr<const updater_context> ctx,
                                            queue_receiver<update_progress> progress);

// The hook a cycle hands to the facility: ends every engine process and
// records "updater.before_exit" with `jobs_closed`. Holds only the recorder
// and the closer.
before_exit_hook updater_before_exit(std::shared_ptr<telemetry::telemetry> telemetry,
                                     std::function<std::uint64_t()> close_engine_jobs);

}  // namespace cvn::desktop
