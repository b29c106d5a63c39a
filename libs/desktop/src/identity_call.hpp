#pragma once
// The node identity load as a named call object for run_blocking: the load
// reads (or creates) identity.seed, so it runs on the blocking pool, and a
// named object keeps GCC 12 from destroying a temporary closure twice inside
// the co_await.

#include <filesystem>
#include <memory>
#include <string>

#include "cvn/desktop/node_identity_cell.hpp"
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
  result<node::node_identity, std::string> operator()() const {
    return cell->get_or_init(data_dir, *recorder);
  }
};

}  // namespace cvn::desktop
