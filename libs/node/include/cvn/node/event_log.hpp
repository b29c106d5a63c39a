#pragma once
// Opening the program's event log, <data dir>/logs/node.jsonl. The desktop
// and the running node each open their own recorder on it; lines from the
// two never mix (one appending write per line).

#include <filesystem>
#include <memory>

#include "cvn/node/node_error.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

// The node's recorder: creates the data directory and its logs folder
// (owner-only, with missing parents) and opens node.jsonl for appending.
// Any failure is the io kind, which ends the node's start.
result<std::shared_ptr<telemetry::telemetry>, node_error> open_event_log(const std::filesystem::path& data_dir);

// The desktop's recorder: the same, but when the log cannot be opened the
// events go to a memory log that nobody reads, and nothing reports it.
std::shared_ptr<telemetry::telemetry> open_event_log_or_memory(const std::filesystem::path& data_dir);

}  // namespace cvn::node
