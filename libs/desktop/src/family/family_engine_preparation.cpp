/*
 * Brings up the family verify engine in a fixed order: read the node identity, ask the resource
 * governor whether a second copy of the model weights fits, establish the prompt pin, pick an
 * engine bundle folder, load the engine, then build the lease roster from the hub key. Every step
 * can end the preparation with an off status, and each such exit records a warning event with its
 * reason. Blocking work runs on the services' thread pool through run_blocking, and an exception
 * from the governor or load task is caught and turned into an off status or a runtime error
 * instead of propagating. On success the status is "on", and the serving bundle and engine context
 * share one engine source.
 */
#include "cvn/desktop/family/family_engine_preparation.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "core/identity_call.hpp"
#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/desktop/family/family_prompt_pin.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/node/verifydrafts_serve.hpp"
#include "cvn/runtime/capi_library.hpp"
#include "cvn/runtime/runtime_error.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using telemetry::telemetry_level;

// The event name shared by every warning that turns the family off.
constexpr std::string_view fallback_event = "family.fallback";
// The in-process engine library's own log lines, beside the event log.
constexpr std::string_view engine_log_file = "engine.log";

// Message of a captured exception, with a fixed text for a throw of a type not derived from
// std::exception.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A copyable callable, so run_blocking can run the governor on the pool with its inputs captured.
struct governor_call {
  family_governor governor;
  std::optional<std::uint64_t> vram_bytes;
  std::uint64_t weights_bytes = 0;
  bool gpu = false;
  resource::admission_verdict operator()() const { return governor(vram_bytes, weights_bytes, gpu); }
};

struct load_call {
  runtime::capi_config config;
  runtime::bundle_verifier verify;
  std::string profile_id;
  std::vector<std::uint32_t> pinned;
  engine_backend backend = engine_backend::cpu;
  asio::thread_pool* blocking = nullptr;
  // The pool pointer is dereferenced here, so it must be set before the call; prepare sets it from
  // services.blocking.
  runtime::runtime_result<node::family_engine> operator()() const {
    return node::load_family_engine(config, verify, profile_id, pinned, backend, *blocking);
  }
};

// A bundle directory and whether it carries the GPU backend.
struct chosen_bundle {
  fs::path dir;
  bool gpu = false;
};

// The bundle folders in the order they are tried: the GPU folder first when
// the node's engine runs on it, the CPU folder first otherwise.
std::vector<fs::path> bundle_candidates(const engine_search_dirs& dirs, const std::optional<std::string>& backend) {
  const fs::path cpu = resolve_cpu_engine_path(dirs).parent_path();
  const auto vulkan_server = resolve_vulkan_engine_path(dirs);
  // Without a Vulkan server path that has a parent folder, only the CPU folder is tried.
  if (!vulkan_server || !vulkan_server->has_parent_path()) return {cpu};
  const fs::path gpu = vulkan_server->parent_path();
  // Example: backend "vulkan" gives {gpu, cpu}; any other value or none gives {cpu, gpu}.
  if (backend == "vulkan") return {gpu, cpu};
  return {cpu, gpu};
}

// Example: folders /a and /b give "/a, /b".
std::string joined_display(const std::vector<fs::path>& dirs) {
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += ", ";
    out += d.string();
  }
  return out;
}

family_engine_preparation off(family_status status) {
  family_engine_preparation p;
  p.status = std::move(status);
  return p;
}

// Records a warning with the error's display text and answers an off status carrying the same text
// as detail.
family_engine_preparation bridge_failed(telemetry::telemetry& recorder, const runtime::runtime_error& e) {
  const std::string text = runtime::display_text(e);
  recorder.record_event(telemetry_level::warn, fallback_event,
                        {{"reason", family_off_engine_bridge_failed}, {"error", text}});
  auto status = family_status_off(family_off_engine_bridge_failed);
  status.detail = text;
  return off(std::move(status));
}

// The governor's word on a second copy of the weights beside everything
// else: none when it fits, else the off status after recording why.
asio::awaitable<std::optional<family_status>> admit_second_copy(family_preparation_inputs in,
                                                               family_preparation_services services) {
  auto& recorder = *services.recorder;
  governor_call admit;
  admit.governor = services.governor;
  // With no governor injected, the default governor task is used.
  if (!admit.governor) {
    admit.governor = [](std::optional<std::uint64_t> vram, std::uint64_t weights, bool gpu) {
      return resource::family_governor_task(vram, weights, gpu);
    };
  }
  // The GPU's megabytes are scaled by 10^6: 8,192 MB gives 8,192,000,000 bytes. Without a GPU,
  // vram_bytes stays empty.
  if (in.hardware.gpu) admit.vram_bytes = in.hardware.gpu->vram_mb * 1'000'000;
  admit.weights_bytes = in.model_bytes;
  // The governor is told the weights go on the GPU only when the backend is "vulkan".
  admit.gpu = in.engine_backend == "vulkan";
  std::optional<resource::admission_verdict> verdict;
  std::exception_ptr governor_failure;
  try {
    verdict = co_await run_blocking(*services.blocking, std::move(admit));
  } catch (...) {
    governor_failure = std::current_exception();
  }
  // A governor that throws turns the family off as unavailable, rather than letting the exception
  // escape the coroutine.
  if (governor_failure) {
    const std::string detail = "resource governor task failed: " + exception_text(governor_failure);
    recorder.record_event(telemetry_level::warn, fallback_event,
                          {{"reason", family_off_governor_unavailable}, {"detail", detail}});
    auto status = family_status_off(family_off_governor_unavailable);
    status.detail = detail;
    co_return status;
  }
  // When no exception was caught, verdict is set; a verdict that does not refuse lets preparation
  // go on.
  if (!verdict->refused) co_return std::nullopt;
  const std::string explanation = resource::explain_admission(*verdict);
  const std::string label(verdict->code());
  std::string gaps;
  for (std::size_t i = 0; i < verdict->gaps.size(); ++i) {
    if (i > 0) gaps += ',';
    gaps += resource::kv_unmodeled_gap;
  }
  recorder.record_event(telemetry_level::warn, fallback_event,
                        {{"reason", family_off_resource_ceiling},
                         {"governor_reason", label},
                         {"gaps", gaps},
                         {"enforcement", verdict->enforcement_label()},
                         {"detail", explanation}});
  auto status = family_status_off(family_off_resource_ceiling);
  status.detail = explanation;
  status.governor_label = label;
  co_return status;
}

// The engine bundle: the first candidate folder that holds the library.
result<chosen_bundle, runtime::runtime_error> choose_bundle(const engine_search_dirs& dirs,
                                                            const std::optional<std::string>& backend) {
  const auto candidates = bundle_candidates(dirs, backend);
  for (const auto& dir : candidates) {
    // The first folder where capi_bundle_has_gpu answers a value wins, and that value says whether
    // the bundle is the GPU one; when none answers, the error lists every folder tried.
    if (auto gpu = runtime::capi_bundle_has_gpu(dir)) return chosen_bundle{dir, *gpu};
  }
  return unexpected(runtime::runtime_error::malformed(
      "no C-API engine bundle among " + joined_display(candidates) +
      " \u2014 the family engine needs a pinned bundle with the C-API library"));
}

// Loads the verify engine from the bundle on the blocking pool. The load
// checks the bundle against the engine pins before its library comes into
// the process.
asio::awaitable<runtime::runtime_result<node::family_engine>> load_verify_engine(
    family_preparation_inputs in, family_preparation_services services, chosen_bundle bundle,
    std::vector<std::uint32_t> pinned) {
  // The library's own lines go to its log file, not to the terminal.
  runtime::set_capi_log_file(in.data_dir / node::logs_folder / engine_log_file);
  load_call load;
  load.config.bundle_dir = bundle.dir;
  load.config.model_path = in.model_path;
  load.config.n_ctx = family_engine_context_tokens;
  load.config.batch_window_max = family_engine_window_tokens;
  load.config.logits_on_sync = true;
  load.config.warmup_on_load = true;
  // An injected pin check takes the place of the default pinned verifier, which is asked for the
  // "vulkan" pins only for a GPU bundle.
  load.verify = services.pins ? services.pins(bundle.gpu)
                              : runtime::pinned_bundle_verifier(bundle.gpu ? std::optional<std::string>("vulkan")
                                                                           : std::nullopt);
  load.profile_id = in.profile_id;
  load.pinned = std::move(pinned);
  // The backend follows the bundle actually found, so a Vulkan request falls back to CPU when only
  // the CPU folder holds the library.
  load.backend = bundle.gpu ? engine_backend::vulkan : engine_backend::cpu;
  load.blocking = services.blocking;
  std::optional<runtime::runtime_result<node::family_engine>> loaded;
  std::exception_ptr load_failure;
  try {
    loaded = co_await run_blocking(*services.blocking, std::move(load));
  } catch (...) {
    load_failure = std::current_exception();
  }
  // A thrown load becomes a malformed runtime error, which the caller reports through
  // bridge_failed like any other load failure.
  if (load_failure) {
    co_return unexpected(runtime::runtime_error::malformed("engine load task failed: " + exception_text(load_failure)));
  }
  co_return std::move(*loaded);
}

// Backend text is empty when the disclosure lacks it or it is not a string; the window size is its
// JSON text, or "null" when absent.
void record_engine_ready(telemetry::telemetry& recorder, const nlohmann::json& disclosure) {
  const auto backend = disclosure.find("backend");
  const std::string backend_text =
      backend != disclosure.end() && backend->is_string() ? backend->get<std::string>() : std::string();
  const std::string window_text =
      disclosure.contains("batch_window_max") ? disclosure.at("batch_window_max").dump() : std::string("null");
  recorder.record_event(telemetry_level::info, "family.engine_ready",
                        {{"backend", backend_text}, {"batch_window_max", window_text}, {"batch_verify", "true"}});
}

}  // namespace

asio::awaitable<family_engine_preparation> prepare_family_engine(family_preparation_inputs in,
                                                                 family_preparation_services services) {
  auto& recorder = *services.recorder;
  auto& blocking = *services.blocking;

  // Node identity: it signs every verification result.
  identity_call read_identity{services.identity_cell ? services.identity_cell : &process_identity_cell(),
                              in.data_dir, services.recorder};
  // Read on the blocking pool; without an identity, nothing else is attempted.
  auto identity = co_await run_blocking(blocking, std::move(read_identity));
  if (!identity) {
    recorder.record_event(telemetry_level::warn, fallback_event, {{"reason", family_off_identity_unavailable}});
    co_return off(family_status_off(family_off_identity_unavailable));
  }
  node::verifier_session_config config =
      node::family_verifier_config(in.profile_id, std::make_shared<const node::node_identity>(std::move(*identity)));
  // Carriage is refused unless the user allowed it.
  config.carriage_refused = !in.content_carriage_allowed;

  auto admitting = admit_second_copy(in, services);
  std::optional<family_status> refused = co_await std::move(admitting);
  // A refusal already carries its recorded reason, so it is returned as is.
  if (refused) co_return off(std::move(*refused));

  // The prompt both peers of a session prefill.
  auto establish = establish_family_pin(in.data_dir, in.engine, services.recorder, &blocking);
  auto pinned = co_await std::move(establish);
  if (!pinned) {
    const std::string detail = display_text(pinned.error());
    recorder.record_event(telemetry_level::warn, fallback_event,
                          {{"reason", family_off_prompt_unpinned}, {"file", family_pin_file_name}, {"detail", detail}});
    co_return off(family_status_off(family_off_prompt_unpinned));
  }

  auto bundle = choose_bundle(services.engine_dirs, in.engine_backend);
  // Bundle and load failures share the engine-bridge-failed reason, with the error text as detail.
  if (!bundle) co_return bridge_failed(recorder, bundle.error());
  auto loading = load_verify_engine(in, services, *bundle, pinned->ids);
  runtime::runtime_result<node::family_engine> loaded = co_await std::move(loading);
  if (!loaded) co_return bridge_failed(recorder, loaded.error());
  // One shared source backs both the serving bundle and the engine context built below.
  auto source = std::make_shared<const node::verify_engine_source>(node::verify_engine_source{std::move(*loaded)});
  nlohmann::json disclosure = engine_disclosure_fields(*source);
  record_engine_ready(recorder, disclosure);

  // Without the hub's key no lease can be admitted; hosting does not prepare
  // the family then, so this refusal only guards a caller that skipped that check.
  if (!in.hub_key) co_return bridge_failed(recorder, runtime::runtime_error::malformed("no hub key"));
  // The roster's peer count is recorded and also shown in the status.
  auto roster = std::make_shared<node::family_lease_roster>(*in.hub_key);
  const std::uint64_t roster_peers = roster->size();
  const std::string roster_text = std::to_string(roster_peers);
  recorder.record_event(telemetry_level::info, "family.enabled",
                        {{"profile", in.profile_id},
                         {"lease_path", "presented_at_session_open"},
                         {"lease_roster_peers", roster_text}});

  family_engine_preparation ready;
  ready.status.state = "on";
  ready.status.disclosure = std::move(disclosure);
  ready.status.lease_roster_peers = roster_peers;
  ready.status.pin = std::move(pinned->pin);
  // The carriage flag comes with its fixed on or off text for display.
  ready.status.carriage = family_carriage{
      in.content_carriage_allowed,
      std::string(in.content_carriage_allowed ? family_carriage_on_text : family_carriage_off_text)};
  // Everything the verifier needs to serve sessions: session config, engine source and lease
  // roster.
  ready.serving = std::make_shared<const node::family_verifier_bundle>(
      node::family_verifier_bundle{std::move(config), source, std::move(roster)});
  ready.engine = std::make_shared<family_context>(family_context{source});
  co_return ready;
}

}  // namespace cvn::desktop
