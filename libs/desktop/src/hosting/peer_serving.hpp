#pragma once
// What hosting's start and the cloud side-serve share: serving peers on one
// bound listener, from the accept loops to the serving loop, as one task.

#include <memory>
#include <string>

#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/transport/peer_listener.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

struct peer_serving {
  transport::peer_listener listener;
  std::shared_ptr<node::relay_slot> slot;
  node::serving_context ctx;  // the served profile, identity, executor, hub key, recorder
  // With the family engine ready: the composed loop, which serves plain and
  // cooperative sessions from one queue; null: the plain serving loop.
  std::shared_ptr<const node::family_verifier_bundle> composed;
  broadcast_receiver<bool> stop;
};

// Starts the accept loops (the listener's and the relay slot's) and exactly
// one serving loop on `ex`. When the loop ends (the stop cell says stop or
// loses its sender) the listener is stopped, which closes its socket and
// ends the direct accept loop. An escaped exception is recorded as
// "serving.task_failed".
void spawn_peer_serving(asio::any_io_executor ex, peer_serving serving);

}  // namespace cvn::desktop
