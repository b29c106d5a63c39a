#pragma once
// The one place the process loads the node's Ed25519 identity. The first
// caller loads (or creates) identity.seed in its data directory and records
// the identity events on its recorder; every later caller, whatever it
// passes, gets a copy of that outcome: the identity, or the failure. A failure is kept for the life
// of the process; trying again takes a restart.
//
// Any thread may call; concurrent first callers wait for the one load (a
// blocking file read, so callers on an executor go through the blocking
// pool), and reads after it take no lock.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "cvn/node/node_error.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

class node_identity_cell {
 public:
  result<node::node_identity, node::node_error> get_or_init(const std::filesystem::path& data_dir,
                                                            telemetry::telemetry& recorder);

 private:
  std::once_flag once_;
  std::optional<node::node_identity> identity_;  // set once under once_
  node::node_error failure_;                     // set once under once_, when identity_ is not
};

// The cell of this process.
node_identity_cell& process_identity_cell();

}  // namespace cvn::desktop
