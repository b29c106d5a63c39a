/*
 * Opens the node's event log as a file sink under the data directory's logs folder, falling back
 * to in-memory telemetry when that fails.
 */
#include "cvn/node/event_log.hpp"

#include "cvn/node/data_dir.hpp"

namespace cvn::node {

result<std::shared_ptr<telemetry::telemetry>, node_error> open_event_log(const std::filesystem::path& data_dir) {
  const auto logs = data_dir / logs_folder;
  if (auto ec = create_data_dir(logs)) return unexpected(io_error(ec));
  auto sink = telemetry::open_file_sink(logs / event_log_file);
  if (!sink) return unexpected(io_error(sink.error()));
  return telemetry::new_telemetry(std::move(*sink));
}

std::shared_ptr<telemetry::telemetry> open_event_log_or_memory(const std::filesystem::path& data_dir) {
  // Any failure, in making the folder or opening the sink, is dropped here, and only the first
  // element of the memory pair is kept.
  if (auto t = open_event_log(data_dir)) return std::move(*t);
  return telemetry::new_memory_telemetry().first;
}

}  // namespace cvn::node
