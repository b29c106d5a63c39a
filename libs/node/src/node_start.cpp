/*
 * Starts a node as a coroutine and tears it down again. It opens the event log and then the state
 * store and identity on the blocking pool, and binds the gateway listener on 127.0.0.1. It refuses
 * bad engine configuration, then optionally starts a supervised engine, trying Vulkan before CPU.
 * Next it picks an engine client and builds the tracker and either a cloud or a local executor.
 * Finally it adopts the listener into a gateway server run by gateway_task on a strand.
 * gateway_task finishes the ended queue that node_shutdown awaits before dropping the node's
 * shared resources. The node_* helpers forward single engine calls and turn failures into text.
 */
#include <atomic>
#include <exception>
#include <utility>

#include "cvn/identity/timestamp.hpp"
#include "cvn/node/cloud_executor.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/event_log.hpp"
#include "cvn/node/local_executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/sidecar_settings.hpp"
#include "cvn/runtime/runtime_selection.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/serving_limits.hpp"

namespace cvn::node {

namespace {

using telemetry::telemetry_level;
namespace fs = std::filesystem;

// Recorded as the runtime.unavailable reason when choose_engine_client yields a null client; the
// node still starts.
constexpr std::string_view no_engine_reason =
    "no llama.cpp sidecar configured; gateway will answer no_peer until one is";
// The error every node_* helper returns when given a null engine.
constexpr std::string_view no_engine_text = "no supervised engine";

// The engine supervisor's warnings, into the node's event log.
class recorded_engine_events final : public runtime::engine_events {
 public:
  // Holds a shared reference, so the recorder lives as long as the supervisor keeps this sink.
  explicit recorded_engine_events(std::shared_ptr<telemetry::telemetry> r) : recorder_(std::move(r)) {}
  // record_event takes a span of event_field, so each pair is copied into that type first; every
  // event goes out at warn level.
  void warn(std::string_view event, std::vector<std::pair<std::string, std::string>> fields) override {
    std::vector<telemetry::event_field> f;
    f.reserve(fields.size());
    for (const auto& [k, v] : fields) f.push_back({k, v});
    recorder_->record_event(telemetry_level::warn, event, std::span<const telemetry::event_field>(f));
  }

 private:
  std::shared_ptr<telemetry::telemetry> recorder_;
};

// Only the identity and its id leave the function; the store handle does not.
struct stored_identity {
  node_identity identity;
  std::string installation_id;
};

// Opens the store first, then loads or creates the identity, then upserts the installation row.
// Store failures are wrapped with store_failure, and identity failures pass through unchanged.
// start_node runs this on the blocking pool.
result<stored_identity, node_error> open_store_and_identity(const fs::path& data_dir,
                                                            telemetry::telemetry& recorder) {
  auto store = store::open_state_store(data_dir / state_store_file, &identity::now_rfc3339);
  if (!store) return unexpected(store_failure(store.error()));
  recorder.record_event(telemetry_level::info, "store.opened", {{"file", state_store_file}});
  auto identity = load_or_create_identity(data_dir, recorder);
  if (!identity) return unexpected(std::move(identity).error());
  const auto& key = identity->public_key();
  auto id = identity->installation_id();
  // Pairs the installation id with the raw public key bytes.
  if (auto ok = store->upsert_installation(id, std::span<const std::uint8_t>(key.data(), key.size())); !ok) {
    return unexpected(store_failure(ok.error()));
  }
  recorder.record_event(telemetry_level::info, "identity.ready", {{"installation_id", id}, {"key", "ed25519"}});
  return stored_identity{std::move(*identity), std::move(id)};
}  // the store connection closes here

// Dereferences engine_model and the chosen binary option, so callers must have checked them.
// start_node requires binary and model together, and the Vulkan path runs only when
// names_regular_file is true.
runtime::engine_settings engine_start_settings(const node_config& config, bool vulkan) {
  auto s = default_engine_settings();
  s.engine_binary = vulkan ? *config.engine_vulkan_binary : *config.engine_binary;
  s.engine_model = *config.engine_model;
  s.backend = vulkan ? "vulkan" : "cpu";
  s.threads = config.threads;
  s.gpu_layers.reset();
  // Only the Vulkan start overrides the default health timeout.
  if (vulkan) s.health_timeout = vulkan_health_timeout;
  return s;
}

// The error_code overload keeps filesystem errors from throwing; an empty optional, a missing path
// or any error all give false.
bool names_regular_file(const std::optional<fs::path>& p) {
  std::error_code ec;
  return p && fs::is_regular_file(*p, ec);
}

// The engine client: the started engine's, else an external engine server
// named by the environment, else none.
result<std::shared_ptr<runtime::inference_runtime>, node_error> choose_engine_client(
    bool mock, const std::optional<runtime::supervised_engine>& started) {
  // Once an engine has started, an empty sidecar_env stands in for the environment, so no external
  // sidecar is read in that case.
  auto checked = check_sidecar_settings(mock, started ? sidecar_env{} : read_sidecar_env());
  if (!checked) return unexpected(std::move(checked).error());
  std::optional<runtime::external_engine> external;
  if (*checked) external = runtime::external_engine{(*checked)->url, (*checked)->token};
  auto client = runtime::select_engine_runtime(started, external);
  // Selection errors are reported as sidecar_misconfigured with the runtime's display text.
  if (!client) return unexpected(node_error_from_display(display_text(client.error())));
  return std::move(*client);
}

cloud_executor_config cloud_config(const cloud_settings& c) {
  cloud_executor_config out;
  out.provider = c.provider;
  out.model = c.model;
  out.api_key = c.api_key;
  out.base_url = c.base_url;
  // duration_cast truncates, so any part below a whole millisecond is dropped.
  out.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.request_timeout);
  return out;
}

// Completion handler of the spawned gateway_task. A null exception_ptr means a normal finish, and
// the exception's content is not recorded.
void record_escape(const std::shared_ptr<telemetry::telemetry>& recorder, std::exception_ptr e) {
  if (!e || !recorder) return;
  recorder->record_event(telemetry_level::error, "gateway.failed", {{"error", "unexpected exception"}});
}

// Starts the configured engine: the Vulkan bundle first when its binary is a
// regular file (its failure recorded as "engine.gpu_fallback"), then the CPU
// bundle, whose failure ends the node's start. Records "engine.started".
asio::awaitable<result<runtime::supervised_engine, node_error>> start_configured_engine(
    node_config config, runtime::shutdown_receiver shutdown, runtime::engine_start_options options,
    std::shared_ptr<telemetry::telemetry> rec) {
  std::optional<runtime::supervised_engine> started;
  if (names_regular_file(config.engine_vulkan_binary)) {
    auto settings = engine_start_settings(config, true);
    // The receiver and options are copied for each attempt because each start call takes them by
    // move; the CPU attempt still needs the originals.
    auto receiver = shutdown;
    auto opts = options;
    auto vulkan = co_await runtime::start_supervised_engine(std::move(settings), std::move(receiver), std::move(opts));
    if (vulkan) {
      started = std::move(*vulkan);
    } else {
      const auto reason = display_text(vulkan.error());
      rec->record_event(telemetry_level::warn, "engine.gpu_fallback", {{"variant", "vulkan"}, {"reason", reason}});
    }
  }
  if (!started) {
    auto settings = engine_start_settings(config, false);
    auto receiver = shutdown;
    auto opts = options;
    auto cpu = co_await runtime::start_supervised_engine(std::move(settings), std::move(receiver), std::move(opts));
    if (!cpu) co_return unexpected(engine_error(std::move(cpu).error()));
    started = std::move(*cpu);
  }
  // This event is recorded only after one attempt succeeded, and its backend field tells which one
  // it was.
  const auto port = std::to_string(started->port);
  rec->record_event(telemetry_level::info, "engine.started",
                    {{"port", port}, {"version", started->tag}, {"build_hash", started->canonical_build_hash},
                     {"backend", started->backend}});
  co_return std::move(*started);
}

}  // namespace

asio::awaitable<void> gateway_task(std::unique_ptr<gateway::gateway_server> server,
                                   runtime::shutdown_receiver shutdown, std::shared_ptr<telemetry::telemetry> recorder,
                                   queue_sender<bool> ended) {
  // One wake-up per change of the shutdown signal and one for a server
  // failure, from whichever thread they happen on; the loop checks both
  // again after each, and a wake-up that comes before the wait is kept.
  auto [wake_tx, wake_rx] = make_async_queue<bool>();
  // The wake sender is shared because both callbacks keep it and may outlive this frame. failed is
  // atomic because the server callback may run on another thread.
  auto wake = std::make_shared<queue_sender<bool>>(std::move(wake_tx));
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // watch stays in scope for the whole coroutine, so the on_change callback covers every wait
  // below.
  auto watch = shutdown.on_change([wake] { wake->push(true); });
  server->start([wake, failed, recorder](std::error_code ec) {
    const auto text = gateway::display_text(gateway::gateway_error{gateway::errc::io, {}, ec});
    recorder->record_event(telemetry_level::error, "gateway.failed", {{"error", text}});
    failed->store(true);
    wake->push(true);
  });
  while (!shutdown.value() && !shutdown.closed() && !failed->load()) co_await wake_rx.next();
  // The server is stopped and fully closed before it and the recorder are dropped. ended.finish
  // comes last, so anyone awaiting the ended queue resumes only after the gateway has closed.
  server->stop();
  co_await server->wait_closed();
  server.reset();
  recorder.reset();
  ended.finish();
}

// On each early return, whatever was already created is released by its own destructor. The checks
// at the engine step run before any engine starts.
asio::awaitable<result<node, node_error>> start_node(node_config config, runtime::shutdown_receiver shutdown,
                                                     node_services services) {
  auto data_dir = config.data_dir;
  auto open_log = [data_dir] { return open_event_log(data_dir); };
  // Opening the log is blocking file work, so it runs on the blocking pool; its error is returned
  // as is.
  auto recorder = co_await run_blocking(services.blocking, std::move(open_log));
  if (!recorder) co_return unexpected(std::move(recorder).error());
  auto rec = std::move(*recorder);

  // The listener binds before the store opens. local_endpoint reports the port actually bound, so
  // with gateway_port 0 the node records the port the system picked.
  auto listener = gateway::gateway_server::listen(
      services.ioc, {asio::ip::make_address_v4("127.0.0.1"), config.gateway_port});
  if (!listener) co_return unexpected(io_error(listener.error().io_error));
  boost::system::error_code ec;
  const auto gateway_addr = listener->local_endpoint(ec);
  if (ec) co_return unexpected(io_error(ec));

  // rec is captured by shared_ptr copy, so the recorder stays alive while the lambda runs on the
  // blocking pool.
  auto open_store = [data_dir, rec] { return open_store_and_identity(data_dir, *rec); };
  auto stored = co_await run_blocking(services.blocking, std::move(open_store));
  if (!stored) co_return unexpected(std::move(stored).error());

  // Engine. Everything that refuses the configuration is checked before an
  // engine starts, since a started engine runs on until the node stops.
  std::optional<runtime::supervised_engine> started;
  std::optional<engine_summary> summary;
  // For example, engine_binary set with no engine_model is refused here, before anything starts.
  if (config.engine_binary.has_value() != config.engine_model.has_value()) {
    co_return unexpected(sidecar_misconfigured("engine_binary and engine_model must be set together"));
  }
  if (config.cloud && config.engine_binary) {
    co_return unexpected(cloud_executor_error("cloud and engine_binary are mutually exclusive"));
  }
  if (config.engine_binary) {
    auto options = services.engine_options;
    // The caller's events sink and blocking pool are kept when given; otherwise warnings go to the
    // event log and the node's pool is used.
    if (!options.events) options.events = std::make_shared<recorded_engine_events>(rec);
    if (!options.blocking) options.blocking = &services.blocking;
    // Named arguments only: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto engine_config = config;
    auto receiver = shutdown;
    auto engine =
        co_await start_configured_engine(std::move(engine_config), std::move(receiver), std::move(options), rec);
    if (!engine) co_return unexpected(std::move(engine).error());
    started = std::move(*engine);
    summary = engine_summary{started->port, started->tag, started->canonical_build_hash, started->backend};
  }

  // The mock flag goes into the sidecar check along with the started engine, if any.
  auto engine_client = choose_engine_client(config.mock, started);
  if (!engine_client) co_return unexpected(std::move(engine_client).error());
  std::shared_ptr<runtime::inference_runtime> engine = std::move(*engine_client);
  // A null engine is allowed: the node starts without one, and the local executor and node_*
  // helpers receive the null.
  if (engine) {
    const auto d = engine->descriptor();
    rec->record_event(telemetry_level::info, "runtime.selected",
                      {{"name", d.name}, {"version", d.version}, {"build_hash", d.build_hash}});
  } else {
    rec->record_event(telemetry_level::info, "runtime.unavailable", {{"reason", no_engine_reason}});
  }

  std::shared_ptr<tracker_api::tracker_client> tracker;
  if (config.tracker) {
    // The tracker client gets its own shared copy of the identity's key pair.
    auto client = tracker_api::new_tracker_client(
        *config.tracker, std::make_shared<const identity::key_pair>(stored->identity.keys()));
    if (!client) co_return unexpected(io_error(std::move(client).error()));
    tracker = std::move(*client);
    rec->record_event(telemetry_level::info, "tracker.configured", {{"base", *config.tracker}});
  }

  std::shared_ptr<gateway::executor> executor;
  if (config.cloud) {
    // The cloud path builds no engine queue and no give-up receiver, since an engine cannot have
    // started alongside cloud.
    auto cloud = cloud_executor::create(cloud_config(*config.cloud), services.blocking);
    if (!cloud) co_return unexpected(cloud_executor_error(std::move(cloud).error()));
    executor = std::move(*cloud);
  } else {
    std::optional<runtime::engine_give_up_receiver> given_up;
    // The give-up receiver is copied here and again onto the node at the end, so both the executor
    // and the node can observe it.
    if (started) given_up = started->given_up;
    std::shared_ptr<engine_queue> queue;
    if (engine) {
      // The queue exists only with an engine; the throughput lambda keeps the engine alive by
      // capturing its shared_ptr.
      queue = engine_queue::create(
          runtime::engine_sequences, [engine] { return engine->throughput().decode_tokens_per_ms; }, rec);
    }
    executor = std::make_shared<local_executor>(config.profile_id, engine, rec, std::move(given_up), std::move(queue));
  }

  std::vector<gateway::served_model> models;
  // Without a profile_id the gateway advertises an empty model list.
  if (config.profile_id) models.push_back({*config.profile_id, max_generated_tokens});
  auto server = gateway::gateway_server::adopt(
      services.ioc, std::move(*listener),
      gateway::gateway_state{executor, std::make_shared<gateway::fixed_model_list>(std::move(models))});
  if (!server) co_return unexpected(io_error(server.error().io_error));
  auto [ended_tx, ended_rx] = make_async_queue<bool>();
  // shutdown is passed by copy because it is moved into the node later; ended_rx stays here for
  // the node's gateway_task handle.
  asio::co_spawn(asio::make_strand(services.ioc), gateway_task(std::move(*server), shutdown, rec, std::move(ended_tx)),
                 [rec](std::exception_ptr e) { record_escape(rec, e); });

  rec->increment_counter("node.starts");
  const auto gateway_text = "127.0.0.1:" + std::to_string(gateway_addr.port());
  rec->record_event(telemetry_level::info, "node.started",
                    {{"installation_id", stored->installation_id},
                     {"gateway_addr", gateway_text},
                     {"profile_id", config.profile_id ? std::string_view(*config.profile_id) : "(none)"},
                     {"mock", config.mock ? "true" : "false"},
                     {"tracker", config.tracker ? "true" : "false"}});

  // Fields are moved out of config and stored only after their last use above.
  node n;
  n.installation_id = std::move(stored->installation_id);
  n.data_dir = std::move(config.data_dir);
  n.profile_id = std::move(config.profile_id);
  n.engine = std::move(summary);
  n.gateway_addr = gateway_addr;
  n.shutdown = std::move(shutdown);
  n.gateway_task = std::make_unique<gateway_task_handle>(std::move(ended_rx));
  n.tracker = std::move(tracker);
  n.runtime = std::move(engine);
  n.executor = std::move(executor);
  // engine_given_up stays empty when no engine was supervised.
  if (started) n.engine_given_up = started->given_up;
  n.mock = config.mock;
  co_return n;
}

// Waits for the gateway task to end before releasing anything it might still use, then drops every
// shared resource the node holds.
asio::awaitable<void> node_shutdown(node n) {
  if (n.gateway_task) co_await n.gateway_task->end();
  n.installation_id.clear();
  n.data_dir.clear();
  n.profile_id.reset();
  n.tracker.reset();
  n.runtime.reset();
  n.engine.reset();
  n.executor.reset();
  n.gateway_task.reset();
  n.shutdown.reset();
  n.engine_given_up.reset();
}

asio::awaitable<result<std::vector<std::uint32_t>, std::string>> node_tokenize(
    std::shared_ptr<runtime::inference_runtime> engine, std::string text) {
  if (!engine) co_return unexpected(std::string(no_engine_text));
  auto ids = co_await engine->tokenize(std::move(text));
  if (!ids) co_return unexpected(display_text(ids.error()));
  co_return std::move(*ids);
}

asio::awaitable<result<std::string, std::string>> node_detokenize(std::shared_ptr<runtime::inference_runtime> engine,
                                                                  std::vector<std::uint32_t> ids) {
  if (!engine) co_return unexpected(std::string(no_engine_text));
  auto text = co_await engine->detokenize(std::move(ids));
  if (!text) co_return unexpected(display_text(text.error()));
  co_return std::move(*text);
}

asio::awaitable<result<std::optional<std::uint32_t>, std::string>> node_context_tokens(
    std::shared_ptr<runtime::inference_runtime> engine, std::string profile_id) {
  if (!engine) co_return unexpected(std::string(no_engine_text));
  auto model = co_await engine->load(std::move(profile_id));
  // Load errors get the "engine load: " prefix so callers can tell them apart from decode errors.
  if (!model) co_return unexpected("engine load: " + display_text(model.error()));
  // context_tokens is optional and passed through as is, so an empty value is a success, not an
  // error.
  co_return model->context_tokens;
}

asio::awaitable<result<std::vector<std::uint32_t>, std::string>> node_propose_tokens(
    std::shared_ptr<runtime::inference_runtime> engine, std::string profile_id, std::vector<std::uint32_t> prefix,
    std::uint32_t n) {
  if (!engine) co_return unexpected(std::string(no_engine_text));
  auto model = co_await engine->load(std::move(profile_id));
  if (!model) co_return unexpected("engine load: " + display_text(model.error()));
  // The loaded model handle is moved into decode_steps, which proposes n tokens after prefix.
  auto ids = co_await engine->decode_steps(std::move(*model), std::move(prefix), n);
  if (!ids) co_return unexpected("engine propose: " + display_text(ids.error()));
  co_return std::move(*ids);
}

}  // namespace cvn::node
