#pragma once
// The running node of this installation: started by start_node when hosting
// is switched on and taken apart by node_shutdown. Between the two it holds
// what hosting, chat and the local API use: the gateway address, the
// installation id, the served profile, the engine client, the executor and
// the hub client.
//
// The node is stopped through its shutdown signal, whose sender hosting
// keeps: sending true (or dropping the sender) ends the gateway task after
// its open requests and makes the engine supervisor kill the engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/gateway/gateway_server.hpp"
#include "cvn/node/node_error.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/runtime/shutdown_signal.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

// Health time-out of the Vulkan engine start (the CPU one uses the default).
inline constexpr std::chrono::seconds vulkan_health_timeout{600};

// A cloud provider that answers instead of the local engine.
struct cloud_settings {
  cloud_provider provider = cloud_provider::deepseek;
  std::string model;                    // the provider's model name
  std::string api_key;                  // never logged
  std::optional<std::string> base_url;  // replaces the provider's default
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
};

struct node_config {
  std::filesystem::path data_dir;                       // created when missing
  std::optional<std::string> tracker;                   // the hub's base address
  std::optional<std::string> profile_id;                // the profile served
  std::optional<std::filesystem::path> engine_binary;   // llama-server of the CPU bundle
  std::optional<std::filesystem::path> engine_vulkan_binary;
  std::optional<std::filesystem::path> engine_model;    // the GGUF file served
  std::optional<cloud_settings> cloud;
  std::optional<std::uint32_t> threads;  // engine worker threads
  std::uint16_t gateway_port = 0;        // on 127.0.0.1; 0 lets the system choose
  bool mock = false;                     // asks for a mock engine, which fails the start
};

// What the node keeps of the engine it started.
struct engine_summary {
  std::uint16_t port = 0;
  std::string version;
  std::string build_hash;
  std::string backend;  // "vulkan" or "cpu"
};

// The gateway task's handle: its end() resumes once the task has ended.
class gateway_task_handle {
 public:
  explicit gateway_task_handle(queue_receiver<bool> ended) : ended_(std::move(ended)) {}
  asio::awaitable<void> end() {
    for (;;) {
      auto item = co_await ended_.next();
      if (!item) co_return;
    }
  }

 private:
  queue_receiver<bool> ended_;
};

struct node {
  std::string installation_id;
  std::filesystem::path data_dir;
  std::optional<std::string> profile_id;
  std::optional<engine_summary> engine;
  asio::ip::tcp::endpoint gateway_addr;
  std::optional<runtime::shutdown_receiver> shutdown;
  std::unique_ptr<gateway_task_handle> gateway_task;
  std::shared_ptr<tracker_api::tracker_client> tracker;  // null without a hub
  std::shared_ptr<runtime::inference_runtime> runtime;    // null without an engine
  std::shared_ptr<gateway::executor> executor;
  // The supervisor's give-up of the engine the node started; none without
  // a supervised engine. Whoever runs the node ends it when a value comes.
  std::optional<runtime::engine_give_up_receiver> engine_given_up;
  bool mock = false;
};

// What the start takes from the program beyond its configuration: the io
// context that serves the gateway and runs the engine supervisor, the
// blocking pool for files, SQLite and cloud transfers, and the engine start's
// options (tests give their own job registry).
struct node_services {
  asio::io_context& ioc;
  asio::thread_pool& blocking;
  runtime::engine_start_options engine_options;
};

// Builds the node, in order: event log, gateway listener, state store,
// identity and installation row, engine (Vulkan first when its binary is a
// regular file, then CPU), engine client, hub client, executor, gateway task.
// Records "store.opened", "identity.ready", "engine.gpu_fallback",
// "engine.started", "runtime.selected" or "runtime.unavailable",
// "tracker.configured" and "node.started". Refuses a configuration with both
// `cloud` and `engine_binary` before any engine starts. A failed start leaves
// a started engine to its supervisor, which the shutdown signal stops.
asio::awaitable<result<node, node_error>> start_node(node_config config, runtime::shutdown_receiver shutdown,
                                                     node_services services);

// Serves the gateway until the shutdown signal turns true or closes, then
// stops accepting and waits for open connections to finish. A server failure
// records "gateway.failed" and ends the task. `ended` finishes when the task
// does.
asio::awaitable<void> gateway_task(std::unique_ptr<gateway::gateway_server> server,
                                   runtime::shutdown_receiver shutdown, std::shared_ptr<telemetry::telemetry> recorder,
                                   queue_sender<bool> ended);

// Waits for the gateway task to end, then releases the node's parts. The
// caller sets the shutdown signal first; the engine process ends through it
// and is not waited for here.
asio::awaitable<void> node_shutdown(node n);

// The engine's tokens of `text`; "no supervised engine" without an engine,
// otherwise an engine failure's text.
asio::awaitable<result<std::vector<std::uint32_t>, std::string>> node_tokenize(
    std::shared_ptr<runtime::inference_runtime> engine, std::string text);

asio::awaitable<result<std::string, std::string>> node_detokenize(std::shared_ptr<runtime::inference_runtime> engine,
                                                                  std::vector<std::uint32_t> ids);

// The most tokens one request for `profile_id` may hold, prompt and reply
// together, as the engine reports it (model_handle::context_tokens): the one
// source of that figure, whatever context the engine was started with and
// however it shares it among requests. Nothing when the engine does not
// say; "no supervised engine" or "engine load: …" on failure.
asio::awaitable<result<std::optional<std::uint32_t>, std::string>> node_context_tokens(
    std::shared_ptr<runtime::inference_runtime> engine, std::string profile_id);

// The next `n` tokens the engine proposes after `prefix` for `profile_id`:
// "engine load: …" or "engine propose: …" on failure.
asio::awaitable<result<std::vector<std::uint32_t>, std::string>> node_propose_tokens(
    std::shared_ptr<runtime::inference_runtime> engine, std::string profile_id, std::vector<std::uint32_t> prefix,
    std::uint32_t n);

}  // namespace cvn::node
