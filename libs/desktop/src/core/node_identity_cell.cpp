/*
 * Loads or creates the node identity once for each cell, and gives every later caller the same
 * outcome, whether success or failure.
 */
#include "cvn/desktop/core/node_identity_cell.hpp"

namespace cvn::desktop {

result<node::node_identity, node::node_error> node_identity_cell::get_or_init(
    const std::filesystem::path& data_dir, telemetry::telemetry& recorder) {
  // call_once runs the load a single time, even when several callers arrive at once. A failed load
  // is not retried.
  std::call_once(once_, [&] {
    auto loaded = node::load_or_create_identity(data_dir, recorder);
    if (loaded) {
      identity_.emplace(std::move(*loaded));
    } else {
      failure_ = std::move(loaded).error();
    }
  });
  if (identity_) return *identity_;
  return unexpected(failure_);
}

node_identity_cell& process_identity_cell() {
  static node_identity_cell cell;
  return cell;
}

}  // namespace cvn::desktop
