#include "cvn/desktop/hosting/hosting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/identity_call.hpp"
#include "cvn/desktop/assistant/assistant_backing.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/hub_access.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/hosting/cloud_side_serve.hpp"
#include "cvn/desktop/hosting/peer_listener.hpp"
#include "cvn/desktop/hosting/relay_watch.hpp"
#include "cvn/desktop/models/machine_hardware.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/run_blocking.hpp"
#include "hosting/peer_serving.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::telemetry_level;

// Runtime build text of a cloud profile: this prefix and the model name.
constexpr std::string_view cloud_build_prefix = "openai-chat-v1:";

// The io_context behind the shared executor, which the node's gateway and
// engine supervisor are built on.
asio::io_context& io_context_of(const asio::any_io_executor& ex) {
  using plain = asio::io_context::executor_type;
  if (const auto* e = ex.target<plain>()) return e->context();
  if (const auto* s = ex.target<asio::strand<plain>>()) return s->get_inner_executor().context();
  throw std::logic_error("set_hosting runs on an executor without an io_context");
}

struct regular_file_check {
  fs::path path;
  bool operator()() const {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }
};

struct engine_paths_call {
  engine_search_dirs dirs;
  std::optional<fs::path> operator()() const { return resolve_vulkan_engine_path(dirs); }
};

struct cpu_engine_call {
  engine_search_dirs dirs;
  fs::path operator()() const { return resolve_cpu_engine_path(dirs); }
};

struct cloud_key_call {
  fs::path data_dir;
  std::shared_ptr<telemetry::telemetry> recorder;
  std::optional<cloud_key_record> operator()() const { return load_cloud_key_masked(data_dir, *recorder); }
};

struct store_open_call {
  fs::path data_dir;
  result<store::state_store, store::store_error> operator()() const {
    return store::open_state_store(data_dir / node::state_store_file, &identity::now_rfc3339);
  }
};

struct backing_call {
  fs::path data_dir;
  assistant::gateway_target gateway;
  asio::thread_pool* blocking;
  assistant::built_backing operator()() const {
    return assistant::build_assistant_backing(data_dir, gateway, *blocking);
  }
};

// Creates or truncates the empty marker file; the I/O error's text on
// failure (a directory of that name, an unwritable folder).
struct marker_write_call {
  fs::path path;
  result<void, std::string> operator()() const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()).message());
    ::close(fd);
    return {};
  }
};

// Removes the marker file; a missing file, or a directory of that name, is
// left as it is.
struct marker_delete_call {
  fs::path path;
  bool operator()() const { return ::unlink(path.c_str()) == 0; }
};

struct autostart_row_call {
  fs::path data_dir;
  bool on;
  bool operator()() const {
    set_hosting_autostart(data_dir, on);
    return true;
  }
};

// The hosted profile, as set_hosting resolves it.
struct profile_choice {
  std::string profile_id;
  std::optional<model_manifest> local;
  std::optional<cloud_manifest> cloud;
  std::optional<cloud_key_record> key;  // a cloud profile's staged key
};

// A node start and its own stop cell. Each attempt gets a cell of its own, so
// that what a failed attempt left running (an engine whose supervisor
// outlives the failure) is stopped when that cell goes, before the next
// attempt.
struct started_node {
  node::node node;
  broadcast_sender<bool> stop;
};

asio::awaitable<result<started_node, std::string>> start_node_with_fallback(
    node::node_config config, node::node_services services) {
  broadcast_sender<bool> first_stop(false);
  auto first_config = config;
  auto first_receiver = first_stop.subscribe();
  auto first_services = services;
  auto first = co_await node::start_node(std::move(first_config), std::move(first_receiver),
                                         std::move(first_services));
  if (first) co_return started_node{std::move(*first), std::move(first_stop)};
  { auto released = std::move(first_stop); }  // stops what the failed attempt left running

  broadcast_sender<bool> second_stop(false);
  config.gateway_port = 0;
  auto second_receiver = second_stop.subscribe();
  auto second =
      co_await node::start_node(std::move(config), std::move(second_receiver), std::move(services));
  if (!second) co_return unexpected(node::display_text(second.error()));
  co_return started_node{std::move(*second), std::move(second_stop)};
}

// A start that fails after the node started: the node goes down before the
// command answers, so no engine and no gateway port outlive the failure.
asio::awaitable<void> abandon_started_node(started_node started,
                                           std::vector<transport::listener_task_handle> listeners,
                                           desktop_inner& inner) {
  started.stop.send(true);
  for (auto& l : listeners) l.stop();
  co_await node::node_shutdown(std::move(started.node));
  // The backing was made for the gateway that has just closed.
  inner.assistant.reset();
  inner.assistant_gap = std::string(assistant_gap_not_hosting);
}

void clear_hosting_members(desktop_inner& inner) {
  inner.cloud_label.reset();
  inner.side_serve_profile_id.reset();
  inner.listener_addr.reset();
  inner.family.reset();
  inner.relay_tickets.reset();
  inner.hub_relay_addr.reset();
  inner.standing.reset();
  inner.last_remote_dial.reset();
  inner.assistant.reset();
  inner.family_context.reset();
  inner.assistant_gap = std::string(assistant_gap_not_hosting);
}

json hosting_only(bool on) { return json{{"hosting", on}}; }

asio::awaitable<body_result> switch_off(command_context ctx, desktop_state::locked& inner) {
  if (auto record = std::move(inner->hosting)) co_await take_down_hosting(std::move(record));
  marker_delete_call remove_marker{inner->data_dir / autostart_marker_file};
  co_await run_blocking(*ctx.blocking, std::move(remove_marker));
  autostart_row_call erase_row{inner->data_dir, false};
  co_await run_blocking(*ctx.blocking, std::move(erase_row));
  clear_hosting_members(*inner);
  co_return hosting_only(false);
}

asio::awaitable<body_result> switch_on(command_context ctx, desktop_state::locked& inner) {
  if (!inner->privacy_accepted) co_return unexpected(std::string(privacy_first_text));
  if (inner->hosting) co_return hosting_only(true);

  const auto env = hosting_environment_of(ctx);
  const auto recorder = ctx.state->telemetry;
  const fs::path data_dir = inner->data_dir;
  const std::string tracker = inner->tracker;
  auto& blocking = *ctx.blocking;

  // Checks: engine file, profile, cloud key or model file.
  cpu_engine_call resolve_cpu{env->engine_dirs};
  const fs::path cpu_engine = co_await run_blocking(blocking, std::move(resolve_cpu));
  regular_file_check engine_present{cpu_engine};
  const bool engine_found = co_await run_blocking(blocking, std::move(engine_present));
  if (!engine_found) co_return unexpected(engine_missing_text(cpu_engine));

  auto lookup = env->lookup_profile(ctx, tracker, data_dir, inner->profile_id);
  auto entry = co_await std::move(lookup);
  if (!entry) co_return unexpected("catalog: " + entry.error());

  profile_choice choice;
  choice.profile_id = entry->profile_id;
  std::optional<model_file> model;
  std::optional<fs::path> vulkan_engine;
  if (const auto* cloud = std::get_if<cloud_manifest>(&entry->manifest)) {
    choice.cloud = *cloud;
    cloud_key_call read_key{data_dir, recorder};
    choice.key = co_await run_blocking(blocking, std::move(read_key));
    const std::string provider(wire_name(cloud->provider));
    if (!choice.key || choice.key->provider != provider)
      co_return unexpected(cloud_key_missing_text(provider));
  } else {
    choice.local = std::get<model_manifest>(entry->manifest);
    store_open_call open_store{data_dir};
    auto store = co_await run_blocking(blocking, std::move(open_store));
    if (!store) co_return unexpected(store::display_text(store.error()));
    auto check = env->ensure_artifact(ctx, *choice.local, data_dir, &*store);
    auto file = co_await std::move(check);
    if (!file) co_return unexpected("artifact: " + display_text(file.error()));
    model = std::move(*file);
    engine_paths_call resolve_vulkan{env->engine_dirs};
    vulkan_engine = co_await run_blocking(blocking, std::move(resolve_vulkan));
  }  // the store closes here

  // The node, on port 11435 and once more on a free port.
  node::node_config config;
  config.data_dir = data_dir;
  config.tracker = tracker;
  config.profile_id = choice.profile_id;
  config.gateway_port = hosting_gateway_port;
  config.mock = false;
  if (choice.local) {
    config.engine_binary = cpu_engine;
    config.engine_vulkan_binary = vulkan_engine;
    config.engine_model = model->path;
  } else {
    node::cloud_settings cloud;
    cloud.provider = choice.cloud->provider;
    cloud.model = choice.cloud->model;
    cloud.api_key = choice.key->api_key;
    cloud.request_timeout = cloud_request_timeout;
    config.cloud = std::move(cloud);
  }
  auto ex = co_await asio::this_coro::executor;
  node::node_services services{io_context_of(ex), blocking, env->engine_options};
  auto started = co_await start_node_with_fallback(std::move(config), std::move(services));
  if (!started) co_return unexpected(std::move(started).error());
  node::node& n = started->node;

  backing_call make_backing{
      data_dir, assistant::gateway_target{n.gateway_addr, choice.profile_id}, &blocking};
  auto backing = co_await run_blocking(blocking, std::move(make_backing));
  inner->assistant = std::move(backing.backing);
  inner->assistant_gap = std::move(backing.gap_label);

  auto hardware = co_await machine_hardware(ctx);

  auto tickets = std::make_shared<node::relay_ticket_cache>();
  inner->relay_tickets = tickets;

  identity_call load_identity{&ctx.state->identity_cell, data_dir, recorder};
  auto identity = co_await run_blocking(blocking, std::move(load_identity));
  if (!identity) {
    std::vector<transport::listener_task_handle> none;
    co_await abandon_started_node(std::move(*started), std::move(none), *inner);
    co_return unexpected(std::move(identity).error());
  }
  auto node_identity = std::make_shared<const node::node_identity>(std::move(*identity));

  broadcast_sender<std::optional<std::string>> relay_addr_cell(std::nullopt);
  inner->hub_relay_addr = relay_addr_cell.subscribe();
  broadcast_sender<std::optional<tracker_api::standing>> standing_cell(std::nullopt);
  inner->standing = standing_cell.subscribe();
  inner->last_remote_dial.reset();
  auto listen_addrs = std::make_shared<listen_addrs_sender>(std::vector<std::string>{});

  // The peer listener, the relay watch, the family engine and one serving loop.
  std::vector<transport::listener_task_handle> listeners;
  // What the serving loop answers peers with, once one runs: chat's swarm
  // route and the cross-check read it from the record.
  std::shared_ptr<gateway::executor> serving_executor;
  std::optional<std::string> serving_profile_id;
  std::optional<family_status> family_off;
  peer_listener_inputs listener_in{data_dir,
                                   recorder,
                                   inner->allow_swarm_pairing,
                                   &ctx.state->identity_cell,
                                   &blocking,
                                   env->route_probe_addr,
                                   env->listen_address_wait};
  auto outcome = co_await start_p2p_listener(std::move(listener_in));
  if (auto* failed = std::get_if<listener_failed>(&outcome)) {
    family_off = family_status_off(family_off_listener_bind_failed);
    family_off->detail = failed->text;
  } else if (std::holds_alternative<listener_pairing_disabled>(outcome)) {
    family_off = family_status_off(family_off_pairing_disabled);
    family_off->detail = "the allow-swarm-pairing setting is off";
  } else {
    auto& listening = std::get<listener_listening>(outcome);
    const auto hub_key = hub_service_of(ctx)->key();
    if (!n.executor || !n.profile_id || !hub_key) {
      listening.listener.task.stop();
      family_off = family_status_off(family_off_serving_bridge_unavailable);
      family_off->detail =
          hub_key ? std::string("the node has no serving executor") : hub_key.error();
    } else {
      listeners.push_back(listening.listener.task);
      inner->listener_addr = listening.address;
      publish_listen_addrs(listen_addrs, listening.address, std::nullopt);
      auto slot = std::make_shared<node::relay_slot>();

      relay_watch_inputs watch{
          .data_dir = data_dir,
          .listen_address = listening.address,
          .hub_relay_addr = relay_addr_cell.subscribe(),
          .slot = slot,
          .listen_addrs = listen_addrs,
          .stop = started->stop.subscribe(),
          .recorder = recorder,
          .blocking = &blocking,
          .check_interval = env->relay_check_interval,
          .attempt = [attempt_in = relay_attempt_inputs{data_dir, tickets, recorder,
                                                        &ctx.state->identity_cell,
                                                        &blocking}](std::string relay) {
            return reserve_relay_once(attempt_in, std::move(relay));
          }};
      asio::co_spawn(asio::make_strand(ex), relay_watch_task(std::move(watch)),
                     [recorder](std::exception_ptr e) {
                       if (e)
                         recorder->record_event(telemetry_level::error, "hosting.task_failed",
                                                {{"task", "relay_watch"}});
                     });

      family_engine_inputs family_in;
      family_in.data_dir = data_dir;
      family_in.profile_id = *n.profile_id;
      family_in.model = model;
      family_in.hardware = hardware;
      if (n.engine) family_in.engine_backend = n.engine->backend;
      family_in.engine = n.runtime;
      family_in.content_carriage_allowed = inner->allow_content_carriage;
      auto prepare = env->prepare_family(ctx, std::move(family_in));
      auto family = co_await std::move(prepare);
      inner->family = std::make_shared<family_status>(family.status);
      inner->family_governor_verdict = family.status.governor_label;
      inner->family_context = family.engine;

      node::serving_context serving_ctx{.profile_id = *n.profile_id,
                                        .identity = node_identity,
                                        .executor = n.executor,
                                        .hub_key = *hub_key,
                                        .admission = nullptr,
                                        .telemetry = recorder,
                                        .now = {},
                                        .timeouts = {}};
      spawn_peer_serving(
          ex, peer_serving{std::move(listening.listener), std::move(slot), std::move(serving_ctx),
                           std::move(family.serving), started->stop.subscribe()});
      serving_executor = n.executor;
      serving_profile_id = n.profile_id;
    }
  }
  if (family_off) {
    // Without a serving side nothing of an earlier run's family engine or
    // listener applies any more (model selection re-hosts without clearing
    // them).
    inner->family = std::make_shared<family_status>(std::move(*family_off));
    inner->family_governor_verdict.reset();
    inner->family_context.reset();
    inner->listener_addr.reset();
  }

  hub_client_call open_client{tracker, data_dir, recorder, &ctx.state->identity_cell};
  auto hub_client = co_await run_blocking(blocking, std::move(open_client));
  if (!hub_client) {
    co_await abandon_started_node(std::move(*started), std::move(listeners), *inner);
    co_return unexpected(std::move(hub_client).error());
  }

  // The membership loop. A cloud model served beside the local one is not
  // registered with the hub: its listener is reachable only directly.
  auto enrollment = std::make_shared<enrollment_cell>();
  hosting_task membership_task(started->stop.subscribe());
  membership_inputs member_in{.build = choice.local
                                           ? choice.local->runtime().build_hash()
                                           : std::string(cloud_build_prefix) + choice.cloud->model,
                              .data_dir = data_dir,
                              .profile_id = choice.profile_id,
                              .side_profile_id = std::nullopt,
                              .hub_client = std::move(*hub_client),
                              .advertised_addresses = listen_addrs->subscribe(),
                              .stop = membership_task.stop_cell(),
                              .status = enrollment,
                              .telemetry = recorder,
                              .relay_tickets = tickets,
                              .standing_out = std::move(standing_cell),
                              .relay_addr_out = std::move(relay_addr_cell),
                              .blocking = &blocking,
                              .cycle_wait = env->membership_cycle_wait,
                              .poll_soon_wait = env->membership_poll_soon_wait,
                              .clock = nullptr};
  env->start_membership(std::move(member_in), ex,
                        membership_task.completion([recorder](std::exception_ptr) {
                          recorder->record_event(telemetry_level::error, "hosting.task_failed",
                                                 {{"task", "membership"}});
                        }));

  json answer{{"gateway_addr", "127.0.0.1:" + std::to_string(n.gateway_addr.port())},
              {"hosting", true},
              {"installation_id", n.installation_id},
              {"profile_id", choice.profile_id}};
  inner->profile_id = choice.profile_id;
  if (model)
    inner->artifact = model_artifact{model->path.string(), true, model->bytes};
  else
    inner->artifact.reset();

  auto record = std::make_shared<hosting_record>();
  record->node = std::move(started->node);
  record->stop = std::move(started->stop);
  record->membership_task = std::move(membership_task);
  record->enrollment = std::move(enrollment);
  record->listen_addrs = std::move(listen_addrs);
  record->listeners = std::move(listeners);
  record->serving_executor = std::move(serving_executor);
  record->serving_profile_id = std::move(serving_profile_id);
  auto side_stop = record->stop.subscribe();
  inner->hosting = std::move(record);
  // Hosting is on from here; nothing below fails the command.

  marker_write_call write_marker{data_dir / autostart_marker_file};
  auto written = co_await run_blocking(blocking, std::move(write_marker));
  if (!written) {
    recorder->record_event(telemetry_level::warn, event_host_autostart,
                           {{"phase", "persist"}, {"error", written.error()}});
  }
  autostart_row_call record_row{data_dir, true};
  co_await run_blocking(blocking, std::move(record_row));
  inner->side_serve_profile_id.reset();
  if (choice.local)
    co_await run_cloud_side_serve(ctx, inner, choice.profile_id, std::move(side_stop));
  if (choice.cloud) {
    inner->cloud_label = cloud_hosting_label(wire_name(choice.cloud->provider), choice.cloud->model);
  } else {
    inner->cloud_label.reset();
  }
  co_return answer;
}

}  // namespace

std::string engine_missing_text(const fs::path& expected) {
  return "pinned engine not found next to the app (expected " + expected.string() + ")";
}

std::string cloud_key_missing_text(std::string_view provider) {
  return "add your " + std::string(provider) +
         " API key in Settings first \u2014 the key stays on this machine";
}

std::string cloud_hosting_label(std::string_view provider, std::string_view model) {
  return "cloud \u2014 " + std::string(provider) + " " + std::string(model) + " (API)";
}

void set_hosting_autostart(const fs::path& data_dir, bool on) {
  auto store = store::open_state_store(data_dir / node::state_store_file, &identity::now_rfc3339);
  if (!store) return;
  // The identity's own events go to a recorder nobody reads.
  auto [throwaway, lines] = telemetry::new_memory_telemetry();
  auto identity = node::load_or_create_identity(data_dir, *throwaway);
  if (!identity) return;
  const auto id = installation_id_of(*identity);
  if (on)
    (void)store->record_license_acceptance(id, autostart_consent_profile);
  else
    (void)store->remove_license_acceptance(id, autostart_consent_profile);
}

asio::awaitable<void> take_down_hosting(std::shared_ptr<hosting_record> record) {
  if (!record) co_return;
  record->stop.send(true);
  record->membership_task.abort();
  for (auto& l : record->listeners) l.stop();
  co_await node::node_shutdown(std::move(record->node));
  record->serving_executor.reset();
}

std::optional<std::string> hosted_profile(const desktop_inner& inner) {
  if (!inner.hosting) return std::nullopt;
  return inner.hosting->node.profile_id;
}

asio::awaitable<void> stop_hosting_for_rehost(desktop_inner& inner) {
  auto record = std::move(inner.hosting);
  co_await take_down_hosting(std::move(record));
}

asio::awaitable<void> stop_hosting_keeping_marker(std::shared_ptr<desktop_state> state) {
  auto inner = co_await state->lock();
  co_await stop_hosting_for_rehost(*inner);
}

asio::awaitable<body_result> set_hosting_locked(command_context ctx, desktop_state::locked& inner,
                                                bool on) {
  if (on) co_return co_await switch_on(std::move(ctx), inner);
  co_return co_await switch_off(std::move(ctx), inner);
}

asio::awaitable<body_result> set_hosting(command_context ctx, bool on) {
  auto inner = co_await ctx.state->lock();
  co_return co_await set_hosting_locked(std::move(ctx), inner, on);
}

}  // namespace cvn::desktop
