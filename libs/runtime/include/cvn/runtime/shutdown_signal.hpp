#pragma once
// The node's shutdown signal: a broadcast cell holding a boolean, false at
// first. Hosting keeps the sender and sends true to stop the node; the
// engine start, its supervisor, the gateway task and the serving loop hold
// receivers. A held true, a newly sent value or the sender's destruction
// (the cell closing) each mean the node is stopping. Receivers watch it with
// on_change (callbacks on the sending thread) or wait with changed().

#include "cvn/types/broadcast_cell.hpp"

namespace cvn::runtime {

using shutdown_sender = broadcast_sender<bool>;
using shutdown_receiver = broadcast_receiver<bool>;

}  // namespace cvn::runtime
