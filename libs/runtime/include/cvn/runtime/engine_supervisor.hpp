#pragma once
// Starting the node's engine server and keeping it alive.
//
// start_supervised_engine checks the pinned bundle, picks a loopback port,
// draws a fresh bearer token, starts the supervisor and waits until the
// engine answers its health check, then reads the model's vocabulary. The
// supervisor (a coroutine on the caller's executor) launches llama-server,
// registers it as a job, restarts it up to three times, and kills it when
// the node's shutdown signal changes or closes. A start and its supervisor
// share only the give-up cell and the shutdown signal; the started engine
// hands a receiver of that cell on, so that whoever runs the engine learns
// when the supervisor stops keeping it alive.
//
// The token reaches the engine through its environment (LLAMA_API_KEY),
// never its command line, which any local user can read from /proc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/runtime/engine_pins.hpp"
#include "cvn/runtime/engine_process.hpp"
#include "cvn/runtime/engine_start_error.hpp"
#include "cvn/runtime/shutdown_signal.hpp"
#include "cvn/runtime/token_vocabulary.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime {

struct engine_settings {
  std::filesystem::path engine_binary;  // llama-server inside the engine bundle
  std::filesystem::path engine_model;   // the GGUF file served
  std::string backend = "cpu";          // "cpu" means no pinned variant
  std::optional<std::uint32_t> threads;     // -t
  std::optional<std::uint32_t> gpu_layers;  // -ngl
  std::chrono::nanoseconds health_timeout = std::chrono::seconds(120);
  std::uint32_t ctx_size = 4096;  // -c, in tokens
};

// Sequences the engine runs at once (-np). One, so that each request the
// engine admits has the whole context (ctx_size, capped by the engine at
// the model's training context) for its prompt and its answer, and the
// requests that come meanwhile wait in the engine's own queue of tasks.
// Sequences that ran side by side would share the one context (the
// engine's default): a long answer beside two others finds it full part-way
// through. The engine reports the room of one request itself (its slots'
// n_ctx).
inline constexpr std::uint32_t engine_sequences = 1;

// Why the supervisor stopped keeping the engine alive. Sent once, when it
// gives up; a supervisor that the node's shutdown signal stops sends
// nothing, and its cell closes without a value.
enum class engine_give_up_code {
  restart_budget_exhausted,  // an engine ended with no restart left
  spawn_failed,              // a launch, the first or a restart, failed
};

// The wire name of the code, as the "engine.exited" event and the status
// report write it.
constexpr std::string_view wire_name(engine_give_up_code c) noexcept {
  switch (c) {
    case engine_give_up_code::restart_budget_exhausted: return "restart_budget_exhausted";
    case engine_give_up_code::spawn_failed: return "spawn_failed";
  }
  return "restart_budget_exhausted";
}

struct engine_give_up {
  engine_give_up_code code = engine_give_up_code::restart_budget_exhausted;
  // How many engines of this start ran and ended (a launch that failed is
  // not one of them): four when every launch ended.
  std::uint32_t ends = 0;
  // How the last of them ended: its exit status, or the signal that ended
  // it; neither when no engine ended or its wait failed.
  std::optional<int> last_exit_status;
  std::optional<int> last_signal;
  // The launch's failure (spawn_failed only).
  std::error_code spawn_error;
  friend bool operator==(const engine_give_up&, const engine_give_up&) = default;
};

// The supervisor's give-up cell: no value until it gives up.
using engine_give_up_receiver = broadcast_receiver<std::optional<engine_give_up>>;

struct supervised_engine {
  std::string base_url;  // "http://127.0.0.1:{port}", no trailing slash
  std::string token;     // 32 lowercase hex digits, fresh per start
  std::string tag;
  std::string canonical_build_hash;
  std::string backend;
  std::shared_ptr<const token_vocabulary> vocabulary;
  std::uint16_t port = 0;
  // The supervisor's give-up; set by start_supervised_engine.
  std::optional<engine_give_up_receiver> given_up;
};

// The supervisor's events, all at level "warn": "engine.spawn_failed",
// "engine.job_assign_failed", "engine.restarting", "engine.exited". The node
// forwards them to its telemetry. Called from the supervisor's executor.
class engine_events {
 public:
  virtual ~engine_events() = default;
  virtual void warn(std::string_view event, std::vector<std::pair<std::string, std::string>> fields) = 0;
};

// What the engine start takes from the rest of the program; the defaults are
// the production ones, tests replace them.
struct engine_start_options {
  std::string pins_document = std::string(builtin_runtime_pins());
  std::string platform_key = std::string(this_platform_key);
  std::function<cvn::result<std::shared_ptr<const token_vocabulary>, std::string>(const std::filesystem::path&)>
      read_vocabulary = read_token_vocabulary;
  std::shared_ptr<engine_events> events;  // may be null
  engine_job_registry* jobs = nullptr;    // null: the process-wide registry
  // Where read_vocabulary runs (it reads the model file); null: a one-thread
  // pool of the runtime's own, made at the first start that needs it.
  asio::thread_pool* blocking = nullptr;
  // How the supervisor waits for its engine to end. Whatever this says, the
  // supervisor takes the engine for ended only once it has reaped it.
  std::function<asio::awaitable<cvn::result<int, std::error_code>>(launched_process&)> wait_exit =
      [](launched_process& p) { return p.wait_exit(); };
};

inline constexpr std::uint32_t engine_restart_budget = 3;
inline constexpr std::chrono::milliseconds engine_restart_pause{500};
inline constexpr std::chrono::milliseconds health_poll_interval{250};
inline constexpr std::chrono::seconds health_request_timeout{2};

// The engine's arguments (the token is not among them).
std::vector<std::string> engine_arguments(const engine_settings& settings, std::uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago.
cvn::result<std::uint16_t, engine_start_error> pick_free_loopback_port();

// 16 bytes of the system's random source as 32 lowercase hex digits.
cvn::result<std::string, engine_start_error> new_engine_token();

// Runs until the engine is healthy or the start fails. The supervisor it
// starts outlives a failed start too; only the shutdown signal stops it.
asio::awaitable<cvn::result<supervised_engine, engine_start_error>> start_supervised_engine(
    engine_settings settings, shutdown_receiver shutdown, engine_start_options options);

}  // namespace cvn::runtime
