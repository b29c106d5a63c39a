#pragma once
// What hosting's start and the cloud side-serve share: the staged cloud key's
// read, the peer listener's start with the environment's settings, the
// serving context of one profile, and serving peers on one bound listener,
// from the accept loops to the serving loop, as one task.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// First: its error enumerators share names with serving limits that the
// serving headers declare, which -Wshadow reports in the other order.
#include "cvn/tracker_api/catalog.hpp"
//
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/hosting/peer_listener.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/transport/peer_listener.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

// The staged cloud key, read (and masked in the log) on the blocking pool.
struct cloud_key_read_call {
  std::filesystem::path data_dir;
  std::shared_ptr<telemetry::telemetry> recorder;
  std::optional<cloud_key_record> operator()() const;
};

// start_p2p_listener with this program's identity cell, blocking pool, route
// probe and address wait.
asio::awaitable<listener_outcome> start_hosting_listener(command_context ctx,
                                                         std::filesystem::path data_dir,
                                                         bool allow_swarm_pairing);

// What a serving loop answers peers for `profile_id` with: this node's
// identity, the executor, the hub's key and the recorder; no admission hook,
// the default clock and timeouts.
node::serving_context serving_context_for(std::string profile_id,
                                          std::shared_ptr<const node::node_identity> identity,
                                          std::shared_ptr<gateway::executor> executor,
                                          identity::verifying_key hub_key,
                                          std::shared_ptr<telemetry::telemetry> recorder);

struct peer_serving {
  transport::peer_listener listener;
  std::shared_ptr<node::relay_slot> slot;
  node::serving_context ctx;  // the served profile, identity, executor, hub key, recorder
  // With the family engine ready: the composed loop, which serves plain and
  // cooperative sessions from one queue; null: the plain serving loop.
  std::shared_ptr<const node::family_verifier_bundle> composed;
  broadcast_receiver<bool> stop;
  run_share share;  // the hosting run's, held until the serving loop ends
};

// Starts the accept loops (the listener's and the relay slot's) and exactly
// one serving loop on `ex`. When the loop ends (the stop cell says stop or
// loses its sender) the listener is stopped, which closes its socket and
// ends the direct accept loop. An escaped exception is recorded as
// "serving.task_failed".
void spawn_peer_serving(asio::any_io_executor ex, peer_serving serving);

}  // namespace cvn::desktop
