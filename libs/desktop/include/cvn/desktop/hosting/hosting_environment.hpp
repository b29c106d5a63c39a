#pragma once
// What hosting takes from the program around it besides the desktop state:
// where the engine builds are, the address
// the route probe aims at, the services of the model library, the family
// engine's preparation and the membership loop, and the waits of its tasks.
// The program uses program_hosting_environment(); the headless driver and
// the tests hand their own to the commands through command_context.
//
// Built once before the first command and never changed afterwards; any
// thread may read it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// First: its error enumerators share names with serving limits that other
// headers declare, which -Wshadow reports in the other order.
#include "cvn/tracker_api/catalog.hpp"
//
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/engine_paths.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/family_status.hpp"
#include "cvn/desktop/membership/membership.hpp"
#include "cvn/node/serving_session.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/resource/hardware_probe.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/artifact.hpp"
#include "cvn/types/environment.hpp"
#include "cvn/types/model_manifest.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The setting that names the route probe's target ("ip:port", IPv4), and
// its value when unset: a public address on port 80. Connecting a UDP socket
// to it only makes the system choose a route; nothing is sent.
inline constexpr std::string_view route_probe_env = "CVN_ROUTE_PROBE_ADDR";
inline constexpr std::string_view default_route_probe_addr = "1.1.1.1:80";

// The hosted node's gateway port; where it is taken the node takes a free one.
inline constexpr std::uint16_t hosting_gateway_port = 11435;

// The hosted model's file as the model library placed and verified it.
struct model_file {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// The active catalog entry for `selected` (the first entry when none is
// selected): the model library's lookup, or its failure.
using profile_lookup =
    std::function<asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>>(
        command_context ctx, std::string tracker, std::filesystem::path data_dir,
        std::optional<std::string> selected)>;

// Makes sure the manifest's model file is in place and verified (the model
// library downloads a missing or wrong one), without progress events. The
// state store is hosting's, open for the call.
using artifact_check = std::function<asio::awaitable<result<model_file, artifact_error>>(
    command_context ctx, model_manifest manifest, std::filesystem::path data_dir,
    store::state_store* store)>;

// What the family engine's preparation gets from hosting's start.
struct family_engine_inputs {
  std::filesystem::path data_dir;
  std::string profile_id;           // the node's served profile
  std::optional<model_file> model;  // none for a cloud profile
  resource::hardware_profile hardware;
  std::optional<std::string>
      engine_backend;  // the node's ("cpu", "vulkan"), none without an engine
  std::shared_ptr<runtime::inference_runtime> engine;  // the node's engine client, for tokenizing
  bool content_carriage_allowed = true;
};

// Its outcome: with the family on, the serving part (the composed serving
// loop then serves) and the engine source (chat opens verify engines from
// it), both or neither; always the status.
struct family_engine_setup {
  std::shared_ptr<const node::family_verifier_bundle> serving;
  family_status status;
  std::shared_ptr<family_context> engine;
};

using family_preparation = std::function<asio::awaitable<family_engine_setup>(
    command_context ctx, family_engine_inputs inputs)>;

// Starts the hub membership loop on `ex` with `inputs`; `done` is its
// completion handler.
using membership_starter = std::function<void(membership_inputs inputs, asio::any_io_executor ex,
                                              std::function<void(std::exception_ptr)> done)>;

struct hosting_environment {
  engine_search_dirs engine_dirs;  // the program's resource folder
  std::string route_probe_addr;    // "ip:port"
  // The port the gateway tries first (hosting_gateway_port); a test that
  // shows the move to a free port holds a port of its own here.
  std::uint16_t gateway_port = hosting_gateway_port;
  runtime::engine_start_options engine_options;

  profile_lookup lookup_profile;
  artifact_check ensure_artifact;
  family_preparation prepare_family;
  membership_starter start_membership;

  // The waits of hosting's tasks; tests shorten them.
  std::chrono::milliseconds listen_address_wait{10'000};
  std::chrono::milliseconds relay_check_interval{30'000};
  std::array<std::chrono::milliseconds, 5> autostart_delays{
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(120),
      std::chrono::seconds(600), std::chrono::seconds(1800)};
  std::chrono::milliseconds membership_cycle_wait{30'000};
  // How long a serving session waits for a peer's next request before it
  // ends the session.
  std::chrono::steady_clock::duration serving_idle_wait = node::serving_timeouts{}.idle;
  // The engine server's worker threads; none, as the program has it: the
  // engine decides.
  std::optional<std::uint32_t> engine_threads;
  std::chrono::milliseconds membership_poll_soon_wait{1'000};
};

// The program's: its own folder, the built-in hub key, the route probe from
// `env` (CVN_ROUTE_PROBE_ADDR, else the default), and the services below.
hosting_environment program_hosting_environment(const env_reader& env = process_env);

// The environment a command runs with: the context's, else the program's.
std::shared_ptr<const hosting_environment> hosting_environment_of(const command_context& ctx);

// The model library's services: the catalog fetched and checked with the
// environment's hub key, and the model file made present and verified
// (downloaded when missing or wrong; no progress events).
asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> catalog_profile_lookup(
    command_context ctx, std::string tracker, std::filesystem::path data_dir,
    std::optional<std::string> selected);
asio::awaitable<result<model_file, artifact_error>> library_model_file(
    command_context ctx, model_manifest manifest, std::filesystem::path data_dir,
    store::state_store* store);

// The family verification engine's preparation (family_engine_preparation.hpp)
// with the environment's engine folders and hub key.
asio::awaitable<family_engine_setup> family_engine_prepared(command_context ctx,
                                                            family_engine_inputs inputs);

// The preparation of a build without the family verification engine: off,
// "engine_bridge_not_compiled".
asio::awaitable<family_engine_setup> family_engine_not_built(command_context ctx,
                                                             family_engine_inputs inputs);

// Spawns hub_membership_loop.
void spawn_membership_loop(membership_inputs inputs, asio::any_io_executor ex,
                           std::function<void(std::exception_ptr)> done);

}  // namespace cvn::desktop
