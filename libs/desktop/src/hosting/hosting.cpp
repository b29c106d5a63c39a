#include "cvn/desktop/hosting/hosting.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/identity_call.hpp"
#include "cvn/desktop/assistant/assistant_backing.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/hosting/cloud_side_serve.hpp"
#include "cvn/desktop/hosting/hosting_error.hpp"
#include "cvn/desktop/hosting/peer_listener.hpp"
#include "cvn/desktop/hosting/relay_watch.hpp"
#include "cvn/desktop/models/machine_hardware.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/desktop/status/status_report.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/async_queue.hpp"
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

// Gives the heap's free pages back to the system once the last share of a
// hosting run goes. A run allocates on the executor's and the pool's
// threads, and its tasks free what they hold as they end, one by one after
// the switch-off; the malloc arenas would otherwise keep those pages. The
// shares own the sending end of a queue that nothing is pushed on: its end
// wakes this task, which trims on the blocking pool (it walks every arena).
// Only the task touches the pool, so a share may outlive the pool.
asio::awaitable<void> return_run_memory(queue_receiver<bool> shares, asio::thread_pool* blocking) {
  while (co_await shares.next()) {
  }
  auto trim = [] { return ::malloc_trim(0) != 0; };
  co_await run_blocking(*blocking, std::move(trim));
}

run_share new_run_share(asio::any_io_executor ex, asio::thread_pool& blocking,
                        std::shared_ptr<telemetry::telemetry> recorder) {
  auto [sender, receiver] = make_async_queue<bool>();
  asio::co_spawn(ex, return_run_memory(std::move(receiver), &blocking), [recorder](std::exception_ptr e) {
    if (e) recorder->record_event(telemetry_level::error, "hosting.task_failed", {{"task", "memory_return"}});
  });
  return std::make_shared<const queue_sender<bool>>(std::move(sender));
}

// A node start and its own stop cell. Each attempt gets a cell of its own, so
// that what a failed attempt left running (an engine whose supervisor
// outlives the failure) is stopped when that cell goes, before the next
// attempt.
struct started_node {
  node::node node;
  broadcast_sender<bool> stop;
};

asio::awaitable<result<started_node, node::node_error>> start_node_with_fallback(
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
  if (!second) co_return unexpected(std::move(second).error());
  co_return started_node{std::move(*second), std::move(second_stop)};
}

hosting_error error_of(hosting_errc code) {
  hosting_error e;
  e.code = code;
  return e;
}

// What a start reads of the settings when it begins. The settings commands
// that could change these during the start wait for hosting's switch, which
// the start holds.
struct start_settings {
  fs::path data_dir;
  std::string tracker;
  std::optional<std::string> profile_id;
  bool privacy_accepted = false;
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
};

// One switch-on under way: what it read when it began, what its steps made
// so far, and the hosting part as the start leaves it. Only the start's own
// task touches it; the part is published when the start ends, whichever way.
struct hosting_start {
  command_context ctx;
  std::shared_ptr<const hosting_environment> env;
  std::shared_ptr<telemetry::telemetry> recorder;
  start_settings settings;
  hosting_part part;

  fs::path cpu_engine;
  profile_choice choice;
  std::optional<model_file> model;
  std::optional<fs::path> vulkan_engine;
  std::optional<started_node> started;
  resource::hardware_profile hardware;
  std::shared_ptr<const node::node_identity> identity;
  broadcast_sender<std::optional<std::string>> relay_addr_cell{std::nullopt};
  broadcast_sender<std::optional<tracker_api::standing>> standing_cell{std::nullopt};
  std::shared_ptr<listen_addrs_sender> listen_addrs;
  std::vector<transport::listener_task_handle> listeners;
  // What the serving loop answers peers with, once one runs: chat's swarm
  // route and the cross-check read it from the record.
  std::shared_ptr<gateway::executor> serving_executor;
  std::optional<std::string> serving_profile_id;
  std::shared_ptr<hosting_record> record;
  run_share share;  // from the node's start on
};
using start_ptr = std::shared_ptr<hosting_start>;

asio::awaitable<start_ptr> begin_start(command_context ctx) {
  auto run = std::make_shared<hosting_start>();
  run->env = hosting_environment_of(ctx);
  run->recorder = ctx.state->telemetry;
  {
    auto s = co_await ctx.state->settings.lock();
    run->settings = start_settings{s->data_dir,          s->tracker,
                                   s->profile_id,        s->privacy_accepted,
                                   s->allow_swarm_pairing, s->allow_content_carriage};
  }
  {
    auto h = co_await ctx.state->hosting.lock();
    run->part = *h;
  }
  run->ctx = std::move(ctx);
  co_return run;
}

// Publishes the hosting part as the start leaves it. Only hosting's switch,
// which the start holds, writes this part, so nothing written meanwhile is
// lost.
asio::awaitable<void> publish_part(start_ptr run) {
  auto h = co_await run->ctx.state->hosting.lock();
  *h = run->part;
}

// A cloud profile: the staged key must be the provider's.
asio::awaitable<result<void, hosting_error>> check_cloud_key(start_ptr run, cloud_manifest cloud) {
  run->choice.cloud = cloud;
  cloud_key_read_call read_key{run->settings.data_dir, run->recorder};
  run->choice.key = co_await run_blocking(*run->ctx.blocking, std::move(read_key));
  const std::string provider(wire_name(cloud.provider));
  if (!run->choice.key || run->choice.key->provider != provider) {
    hosting_error e = error_of(hosting_errc::cloud_key_missing);
    e.provider = provider;
    co_return unexpected(std::move(e));
  }
  co_return result<void, hosting_error>();
}

// A local profile: its model file in place and verified, and the GPU
// engine build if there is one.
asio::awaitable<result<void, hosting_error>> check_local_model(start_ptr run, model_manifest manifest) {
  auto& blocking = *run->ctx.blocking;
  const fs::path& data_dir = run->settings.data_dir;
  run->choice.local = manifest;
  store_open_call open_store{data_dir};
  auto store = co_await run_blocking(blocking, std::move(open_store));
  if (!store) {
    hosting_error e = error_of(hosting_errc::store_failed);
    e.store = store.error();
    co_return unexpected(std::move(e));
  }
  auto check = run->env->ensure_artifact(run->ctx, std::move(manifest), data_dir, &*store);
  auto file = co_await std::move(check);
  if (!file) {
    hosting_error e = error_of(hosting_errc::artifact_failed);
    e.artifact = file.error();
    co_return unexpected(std::move(e));
  }
  run->model = std::move(*file);
  engine_paths_call resolve_vulkan{run->env->engine_dirs};
  run->vulkan_engine = co_await run_blocking(blocking, std::move(resolve_vulkan));
  co_return result<void, hosting_error>();
}  // the store closes here

// The engine build, the profile, and the cloud key or the model file.
asio::awaitable<result<void, hosting_error>> check_engine_and_model(start_ptr run) {
  auto& blocking = *run->ctx.blocking;
  cpu_engine_call resolve_cpu{run->env->engine_dirs};
  run->cpu_engine = co_await run_blocking(blocking, std::move(resolve_cpu));
  regular_file_check engine_present{run->cpu_engine};
  const bool engine_found = co_await run_blocking(blocking, std::move(engine_present));
  if (!engine_found) {
    hosting_error e = error_of(hosting_errc::engine_missing);
    e.engine_path = run->cpu_engine;
    co_return unexpected(std::move(e));
  }

  auto lookup = run->env->lookup_profile(run->ctx, run->settings.tracker, run->settings.data_dir,
                                         run->settings.profile_id);
  auto entry = co_await std::move(lookup);
  if (!entry) {
    hosting_error e = error_of(hosting_errc::catalog_failed);
    e.catalog = std::move(entry).error();
    co_return unexpected(std::move(e));
  }

  run->choice.profile_id = entry->profile_id;
  if (const auto* cloud = std::get_if<cloud_manifest>(&entry->manifest)) {
    co_return co_await check_cloud_key(run, *cloud);
  }
  co_return co_await check_local_model(run, std::get<model_manifest>(entry->manifest));
}

// The node, on the usual gateway port and once more on a free port.
asio::awaitable<result<void, hosting_error>> start_hosted_node(start_ptr run) {
  node::node_config config;
  config.data_dir = run->settings.data_dir;
  config.tracker = run->settings.tracker;
  config.profile_id = run->choice.profile_id;
  config.gateway_port = run->env->gateway_port;
  config.mock = false;
  if (run->choice.local) {
    config.engine_binary = run->cpu_engine;
    config.engine_vulkan_binary = run->vulkan_engine;
    config.engine_model = run->model->path;
    config.threads = run->env->engine_threads;
  } else {
    node::cloud_settings cloud;
    cloud.provider = run->choice.cloud->provider;
    cloud.model = run->choice.cloud->model;
    cloud.api_key = run->choice.key->api_key;
    cloud.request_timeout = cloud_request_timeout;
    config.cloud = std::move(cloud);
  }
  auto ex = co_await asio::this_coro::executor;
  run->share = new_run_share(ex, *run->ctx.blocking, run->recorder);
  node::node_services services{io_context_of(ex), *run->ctx.blocking, run->env->engine_options};
  auto started = co_await start_node_with_fallback(std::move(config), std::move(services));
  if (!started) {
    hosting_error e = error_of(hosting_errc::node_failed);
    e.node = std::move(started).error();
    co_return unexpected(std::move(e));
  }
  run->started = std::move(*started);
  co_return result<void, hosting_error>();
}

// A start that fails after the node started: the node goes down before the
// command answers, so no engine and no gateway port outlive the failure.
asio::awaitable<void> abandon_started_node(start_ptr run) {
  run->started->stop.send(true);
  for (auto& l : run->listeners) l.stop();
  co_await node::node_shutdown(std::move(run->started->node));
  // The backing was made for the gateway that has just closed.
  run->part.assistant.reset();
  run->part.assistant_gap = std::string(assistant_gap_not_hosting);
}

// The assistant's backing over the node's gateway, the machine's hardware,
// a fresh relay ticket cache, and the node identity.
asio::awaitable<result<void, hosting_error>> prepare_node_side(start_ptr run) {
  auto& blocking = *run->ctx.blocking;
  const node::node& n = run->started->node;
  backing_call make_backing{run->settings.data_dir,
                            assistant::gateway_target{n.gateway_addr, run->choice.profile_id},
                            &blocking};
  auto backing = co_await run_blocking(blocking, std::move(make_backing));
  run->part.assistant = std::move(backing.backing);
  run->part.assistant_gap = std::move(backing.gap_label);

  run->hardware = co_await machine_hardware(run->ctx);
  run->part.relay_tickets = std::make_shared<node::relay_ticket_cache>();

  identity_call load_identity{&run->ctx.state->identity_cell, run->settings.data_dir, run->recorder};
  auto identity = co_await run_blocking(blocking, std::move(load_identity));
  if (!identity) {
    hosting_error e = error_of(hosting_errc::identity_failed);
    e.node = std::move(identity).error();
    co_return unexpected(std::move(e));
  }
  run->identity = std::make_shared<const node::node_identity>(std::move(*identity));
  co_return result<void, hosting_error>();
}

// The cells the membership loop fills and the relay watch and the status
// read; the remote dial of an earlier run no longer applies.
asio::awaitable<void> open_run_cells(start_ptr run) {
  run->part.hub_relay_addr = run->relay_addr_cell.subscribe();
  run->part.standing = run->standing_cell.subscribe();
  {
    auto c = co_await run->ctx.state->chat.lock();
    c->last_remote_dial.reset();
  }
  run->listen_addrs = std::make_shared<listen_addrs_sender>(std::vector<std::string>{});
}

// The relay watch of a bound listener, spawned on a strand of its own.
void spawn_relay_watch(const start_ptr& run, const std::string& listen_address,
                       std::shared_ptr<node::relay_slot> slot, asio::any_io_executor ex) {
  const fs::path& data_dir = run->settings.data_dir;
  auto recorder = run->recorder;
  relay_watch_inputs watch{
      .data_dir = data_dir,
      .listen_address = listen_address,
      .hub_relay_addr = run->relay_addr_cell.subscribe(),
      .slot = std::move(slot),
      .listen_addrs = run->listen_addrs,
      .stop = run->started->stop.subscribe(),
      .recorder = recorder,
      .blocking = run->ctx.blocking,
      .check_interval = run->env->relay_check_interval,
      .attempt = [attempt_in = relay_attempt_inputs{data_dir, run->part.relay_tickets, recorder,
                                                    &run->ctx.state->identity_cell,
                                                    run->ctx.blocking}](std::string relay) {
        return reserve_relay_once(attempt_in, std::move(relay));
      }};
  asio::co_spawn(asio::make_strand(ex), relay_watch_task(std::move(watch)),
                 [recorder, share = run->share](std::exception_ptr e) {
                   if (e)
                     recorder->record_event(telemetry_level::error, "hosting.task_failed",
                                            {{"task", "relay_watch"}});
                 });
}

// The family engine's preparation for the node's served profile.
asio::awaitable<family_engine_setup> prepare_family_engine_of(start_ptr run) {
  const node::node& n = run->started->node;
  family_engine_inputs family_in;
  family_in.data_dir = run->settings.data_dir;
  family_in.profile_id = *n.profile_id;
  family_in.model = run->model;
  family_in.hardware = run->hardware;
  if (n.engine) family_in.engine_backend = n.engine->backend;
  family_in.engine = n.runtime;
  family_in.content_carriage_allowed = run->settings.allow_content_carriage;
  auto prepare = run->env->prepare_family(run->ctx, std::move(family_in));
  co_return co_await std::move(prepare);
}

// A bound listener with a serving bridge: the advertised address, the relay
// watch, the family engine and one serving loop.
asio::awaitable<void> serve_on_listener(start_ptr run, listener_listening listening,
                                        identity::verifying_key hub_key) {
  const node::node& n = run->started->node;
  run->listeners.push_back(listening.listener.task);
  run->part.listener_addr = listening.address;
  publish_listen_addrs(run->listen_addrs, listening.address, std::nullopt);
  auto slot = std::make_shared<node::relay_slot>();
  auto ex = co_await asio::this_coro::executor;
  spawn_relay_watch(run, listening.address, slot, ex);

  auto family = co_await prepare_family_engine_of(run);
  run->part.family = std::make_shared<family_status>(family.status);
  run->part.family_governor_verdict = family.status.governor_label;
  run->part.family_context = family.engine;

  auto serving_ctx = serving_context_for(*n.profile_id, run->identity, n.executor,
                                         std::move(hub_key), run->recorder);
  serving_ctx.timeouts.idle = run->env->serving_idle_wait;
  spawn_peer_serving(ex, peer_serving{std::move(listening.listener), std::move(slot),
                                      std::move(serving_ctx), std::move(family.serving),
                                      run->started->stop.subscribe(), run->share});
  run->serving_executor = n.executor;
  run->serving_profile_id = n.profile_id;
}

// The peer listener and what serves on it; without a serving side the
// family is off, with the reason.
asio::awaitable<void> start_serving_side(start_ptr run) {
  const node::node& n = run->started->node;
  std::optional<family_status> family_off;
  auto outcome = co_await start_hosting_listener(run->ctx, run->settings.data_dir,
                                                 run->settings.allow_swarm_pairing);
  if (auto* failed = std::get_if<listener_failed>(&outcome)) {
    family_off = family_status_off(family_off_listener_bind_failed);
    family_off->detail = failed->text;
  } else if (std::holds_alternative<listener_pairing_disabled>(outcome)) {
    family_off = family_status_off(family_off_pairing_disabled);
    family_off->detail = "the allow-swarm-pairing setting is off";
  } else {
    auto& listening = std::get<listener_listening>(outcome);
    const auto hub_key = hub_service_of(run->ctx)->key();
    if (!n.executor || !n.profile_id || !hub_key) {
      listening.listener.task.stop();
      family_off = family_status_off(family_off_serving_bridge_unavailable);
      family_off->detail =
          hub_key ? std::string("the node has no serving executor") : display_text(hub_key.error());
    } else {
      co_await serve_on_listener(run, std::move(listening), *hub_key);
    }
  }
  if (family_off) {
    // Without a serving side nothing of an earlier run's family engine or
    // listener applies any more (model selection re-hosts without clearing
    // them).
    run->part.family = std::make_shared<family_status>(std::move(*family_off));
    run->part.family_governor_verdict.reset();
    run->part.family_context.reset();
    run->part.listener_addr.reset();
  }
}

// The hub membership loop. A cloud model served beside the local one is not
// registered with the hub: its listener is reachable only directly.
asio::awaitable<result<void, hosting_error>> start_membership_loop(start_ptr run) {
  const profile_choice& choice = run->choice;
  auto recorder = run->recorder;
  hub_client_call open_client{hub_service_of(run->ctx), run->settings.tracker,
                              run->settings.data_dir, recorder, &run->ctx.state->identity_cell};
  auto hub_client = co_await run_blocking(*run->ctx.blocking, std::move(open_client));
  if (!hub_client) {
    hosting_error e = error_of(hosting_errc::hub_client_failed);
    e.hub = std::move(hub_client).error();
    co_return unexpected(std::move(e));
  }

  auto record = std::make_shared<hosting_record>();
  record->enrollment = std::make_shared<enrollment_cell>();
  record->membership_task = hosting_task(run->started->stop.subscribe());
  membership_inputs member_in{.build = choice.local
                                           ? choice.local->runtime().build_hash()
                                           : std::string(cloud_build_prefix) + choice.cloud->model,
                              .data_dir = run->settings.data_dir,
                              .profile_id = choice.profile_id,
                              .side_profile_id = std::nullopt,
                              .hub_client = std::move(*hub_client),
                              .advertised_addresses = run->listen_addrs->subscribe(),
                              .stop = record->membership_task.stop_cell(),
                              .status = record->enrollment,
                              .telemetry = recorder,
                              .relay_tickets = run->part.relay_tickets,
                              .standing_out = std::move(run->standing_cell),
                              .relay_addr_out = std::move(run->relay_addr_cell),
                              .blocking = run->ctx.blocking,
                              .cycle_wait = run->env->membership_cycle_wait,
                              .poll_soon_wait = run->env->membership_poll_soon_wait,
                              .clock = nullptr};
  auto ex = co_await asio::this_coro::executor;
  // The completion handlers of the run's tasks hold its share until each
  // task ends.
  run->env->start_membership(
      std::move(member_in), ex,
      record->membership_task.completion([recorder, share = run->share](std::exception_ptr) {
        recorder->record_event(telemetry_level::error, "hosting.task_failed", {{"task", "membership"}});
      }));
  run->record = std::move(record);
  co_return result<void, hosting_error>();
}

void clear_hosting_members(hosting_part& part) {
  part.cloud_label.reset();
  part.side_serve_profile_id.reset();
  part.listener_addr.reset();
  part.family.reset();
  part.relay_tickets.reset();
  part.hub_relay_addr.reset();
  part.standing.reset();
  part.assistant.reset();
  part.family_context.reset();
  part.assistant_gap = std::string(assistant_gap_not_hosting);
}

// Hosting taken to off once its record is out of the hosting part (the
// caller holds hosting's switch; a null record is hosting that was off): the
// run taken down, what it set up cleared and the chat's remote dial
// dropped. The autostart wish is the caller's business.
asio::awaitable<void> end_hosting(std::shared_ptr<desktop_state> state, std::shared_ptr<hosting_record> record) {
  // Held until what the run set up in the state is gone too.
  const run_share share = record ? record->share : nullptr;
  co_await take_down_hosting(std::move(record));
  {
    auto h = co_await state->hosting.lock();
    clear_hosting_members(*h);
  }
  auto c = co_await state->chat.lock();
  c->last_remote_dial.reset();
}

// The run `which` ended because its engine's supervisor gave up: under
// hosting's switch, and only while `which` is still the hosting run (a
// switch-off or a re-host may have come first), hosting is ended as a
// switch-off ends it, with the wish to host kept and the reason kept for
// the page.
asio::awaitable<void> end_hosting_for_engine(std::shared_ptr<desktop_state> state, std::weak_ptr<hosting_record> which,
                                             runtime::engine_give_up why) {
  auto turn = co_await state->hosting_switch.lock();
  std::shared_ptr<hosting_record> record;
  {
    auto h = co_await state->hosting.lock();
    const auto ours = which.lock();
    if (!ours || h->hosting != ours) co_return;
    record = std::move(h->hosting);
  }
  const auto last_exit = engine_last_exit_text(why);
  state->telemetry->record_event(telemetry_level::warn, event_host_engine_stopped,
                                 {{"code", runtime::wire_name(why.code)},
                                  {"ends", std::to_string(why.ends)},
                                  {"last_exit", last_exit.value_or("unknown")}});
  co_await end_hosting(state, std::move(record));
  auto h = co_await state->hosting.lock();
  h->engine_stopped = std::move(why);
}

// Watches the run's engine for the supervisor's give-up. The watch's
// callback runs on the thread that sends or closes the give-up cell, so it
// only starts the ending on `ex`, once (the cell's close after the give-up
// calls again); it holds the state weakly, since the watch lives in the
// state's own record. A cell closed without a value is the run's own stop.
void watch_engine(const start_ptr& run, asio::any_io_executor ex) {
  hosting_record& record = *run->record;
  if (!record.node.engine_given_up) return;
  const runtime::engine_give_up_receiver given_up = *record.node.engine_given_up;
  auto recorder = run->recorder;
  record.engine_watch = given_up.on_change(
      [given_up, ex, recorder, state = std::weak_ptr<desktop_state>(run->ctx.state),
       which = std::weak_ptr<hosting_record>(run->record), started = std::make_shared<std::atomic<bool>>(false)] {
        auto why = given_up.value();
        auto held = state.lock();
        if (!why || !held || started->exchange(true)) return;
        asio::co_spawn(ex, end_hosting_for_engine(std::move(held), which, std::move(*why)),
                       [recorder](std::exception_ptr e) {
                         if (e)
                           recorder->record_event(telemetry_level::error, "hosting.task_failed",
                                                  {{"task", "engine_watch"}});
                       });
      });
}

// The hosting record completed from the started node, and the selection it
// serves: the settings' profile and the library's model file.
asio::awaitable<void> complete_record(start_ptr run) {
  {
    auto s = co_await run->ctx.state->settings.lock();
    s->profile_id = run->choice.profile_id;
  }
  {
    auto l = co_await run->ctx.state->library.lock();
    if (run->model)
      l->artifact = model_artifact{run->model->path.string(), true, run->model->bytes};
    else
      l->artifact.reset();
  }
  hosting_record& record = *run->record;
  record.node = std::move(run->started->node);
  record.stop = std::move(run->started->stop);
  record.listen_addrs = std::move(run->listen_addrs);
  record.listeners = std::move(run->listeners);
  record.serving_executor = std::move(run->serving_executor);
  record.serving_profile_id = std::move(run->serving_profile_id);
  record.share = run->share;
  run->part.hosting = run->record;
  watch_engine(run, co_await asio::this_coro::executor);
}

// The wish to host, kept for the next start: the marker file and the
// consent row. A failure is logged and changes nothing else.
asio::awaitable<void> remember_hosting_wish(start_ptr run) {
  auto& blocking = *run->ctx.blocking;
  marker_write_call write_marker{run->settings.data_dir / autostart_marker_file};
  auto written = co_await run_blocking(blocking, std::move(write_marker));
  if (!written) {
    run->recorder->record_event(telemetry_level::warn, event_host_autostart,
                                {{"phase", "persist"}, {"error", written.error()}});
  }
  autostart_row_call record_row{run->settings.data_dir, true};
  co_await run_blocking(blocking, std::move(record_row));
}

// The cloud model served beside a local one, and the mode label of a hosted
// cloud model.
asio::awaitable<void> finish_cloud_side(start_ptr run) {
  run->part.side_serve_profile_id.reset();
  if (run->choice.local) {
    cloud_side_serve_inputs side{run->settings.data_dir,       run->settings.tracker,
                                 run->settings.allow_swarm_pairing, run->choice.profile_id,
                                 run->record->stop.subscribe(),  run->record};
    run->part.side_serve_profile_id = co_await run_cloud_side_serve(run->ctx, std::move(side));
  }
  if (run->choice.cloud) {
    run->part.cloud_label =
        cloud_hosting_label(wire_name(run->choice.cloud->provider), run->choice.cloud->model);
  } else {
    run->part.cloud_label.reset();
  }
}

json hosting_only(bool on) { return json{{"hosting", on}}; }

// Everything after the node started; a failure takes the node down again.
asio::awaitable<result<json, hosting_error>> run_started_node(start_ptr run) {
  auto prepared = co_await prepare_node_side(run);
  if (!prepared) {
    co_await abandon_started_node(run);
    co_return unexpected(std::move(prepared).error());
  }
  co_await open_run_cells(run);
  co_await start_serving_side(run);
  auto member = co_await start_membership_loop(run);
  if (!member) {
    co_await abandon_started_node(run);
    co_return unexpected(std::move(member).error());
  }
  const node::node& n = run->started->node;
  json answer{{"gateway_addr", "127.0.0.1:" + std::to_string(n.gateway_addr.port())},
              {"hosting", true},
              {"installation_id", n.installation_id},
              {"profile_id", run->choice.profile_id}};
  co_await complete_record(run);
  // Hosting is on from here; nothing below fails the command.
  co_await remember_hosting_wish(run);
  co_await finish_cloud_side(run);
  co_return answer;
}

// Hosting comes on in this order: the consent and engine checks, the
// profile and its model file, the node, the assistant's backing and the
// identity, the serving side (listener, relay watch, family engine, serving
// loop), the membership loop, the record, the wish to host, the cloud
// side-serve. The state sees the outcome only when the start is over.
asio::awaitable<result<json, hosting_error>> switch_on(command_context ctx) {
  auto run = co_await begin_start(std::move(ctx));
  if (!run->settings.privacy_accepted) co_return unexpected(error_of(hosting_errc::privacy_not_accepted));
  if (run->part.hosting) co_return hosting_only(true);
  auto checked = co_await check_engine_and_model(run);
  if (!checked) co_return unexpected(std::move(checked).error());
  auto started = co_await start_hosted_node(run);
  if (!started) co_return unexpected(std::move(started).error());
  auto outcome = co_await run_started_node(run);
  co_await publish_part(run);
  co_return outcome;
}

// The record taken out of the hosting part; the caller holds the switch.
asio::awaitable<std::shared_ptr<hosting_record>> take_record(std::shared_ptr<desktop_state> state) {
  auto h = co_await state->hosting.lock();
  co_return std::move(h->hosting);
}

asio::awaitable<json> switch_off(command_context ctx) {
  auto record = co_await take_record(ctx.state);
  co_await end_hosting(ctx.state, std::move(record));
  fs::path data_dir;
  {
    auto s = co_await ctx.state->settings.lock();
    data_dir = s->data_dir;
  }
  marker_delete_call remove_marker{data_dir / autostart_marker_file};
  co_await run_blocking(*ctx.blocking, std::move(remove_marker));
  autostart_row_call erase_row{data_dir, false};
  co_await run_blocking(*ctx.blocking, std::move(erase_row));
  co_return hosting_only(false);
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

std::optional<std::string> hosted_profile(const hosting_part& part) {
  if (!part.hosting) return std::nullopt;
  return part.hosting->node.profile_id;
}

asio::awaitable<void> stop_hosting_keeping_marker(std::shared_ptr<desktop_state> state) {
  auto turn = co_await state->hosting_switch.lock();
  auto record = co_await take_record(state);
  co_await take_down_hosting(std::move(record));
}

asio::awaitable<body_result> set_hosting(command_context ctx, bool on) {
  auto turn = co_await ctx.state->hosting_switch.lock();
  {
    // The user has answered an engine that stopped: what they switch to
    // now is what the page shows.
    auto h = co_await ctx.state->hosting.lock();
    h->engine_stopped.reset();
  }
  if (!on) co_return co_await switch_off(std::move(ctx));
  auto outcome = co_await switch_on(std::move(ctx));
  if (!outcome) co_return unexpected(page_text(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace cvn::desktop
