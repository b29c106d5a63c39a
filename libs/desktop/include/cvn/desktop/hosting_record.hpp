#pragma once
// What the desktop state holds while hosting is on: the running node and the
// handles through which switching hosting off takes everything down again.
// Owned by desktop_inner::hosting, which is present exactly while hosting is
// on; only set_hosting creates, changes or drops it. Readers (chat, status,
// the assistant) copy what they need while holding the state's lock.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/desktop/membership.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

struct hosting_record {
  node::node node;  // engine, executor, loopback gateway
  broadcast_sender<bool> stop;  // set to true when hosting stops
  std::shared_ptr<enrollment_cell> enrollment;  // the membership loop's status
  broadcast_sender<std::vector<std::string>> listen_addrs;  // the node's advertised addresses
  // While a cloud model is served beside the local one: its executor and
  // profile id.
  std::shared_ptr<gateway::executor> serving_executor;
  std::optional<std::string> serving_profile_id;
};

// The family verification handle that hosting's start prepares: the source
// the in-process verify engine is opened from, present while hosting runs
// and the family engine could be prepared.
struct family_context {
  std::shared_ptr<const node::verify_engine_source> verify_source;
};

}  // namespace cvn::desktop
