#pragma once
// The node identity load and the hub client's opening as named call objects
// for run_blocking: both read (or create) identity.seed, so they run on the
// blocking pool, and a named object keeps GCC 12 from destroying a temporary
// closure twice inside the co_await.

#include <filesystem>
#include <memory>
#include <string>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// Holds the recorder alive until the load has run; the cell is not owned and
// must outlive the call (the process cell, or one in the desktop state).
struct identity_call {
  node_identity_cell* cell;
  std::filesystem::path data_dir;
  std::shared_ptr<telemetry::telemetry> recorder;
  result<node::node_identity, node::node_error> operator()() const {
    return cell->get_or_init(data_dir, *recorder);
  }
};

// The same for the hub client the hub service opens under the node identity.
struct hub_client_call {
  std::shared_ptr<const hub_service> hub;
  std::string tracker;
  std::filesystem::path data_dir;
  std::shared_ptr<telemetry::telemetry> recorder;
  node_identity_cell* identity;
  result<std::shared_ptr<tracker_api::tracker_client>, hub_error> operator()() const {
    return hub->open_client(tracker, data_dir, *recorder, *identity);
  }
};

}  // namespace cvn::desktop
