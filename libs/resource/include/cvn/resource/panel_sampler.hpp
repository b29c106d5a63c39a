#pragma once
// The resource panel's once-a-second reading: processor use of the
// program's process tree since the previous reading, physical memory, and
// the busiest graphics adapter. The monitor (probe plus baseline) lives in
// one cell for the life of the program; each reading runs as one blocking
// task on the blocking pool and holds the cell's lock for the whole
// measurement, so readings are serialised.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/resource/resource_probe.hpp"
#include "cvn/runtime/poisoning_mutex.hpp"
#include "cvn/types/result.hpp"

namespace cvn::resource {

// Every member absent when it could not be measured.
struct panel_sample {
  std::optional<double> process_tree_cpu_percent;
  std::optional<double> system_ram_used_percent;
  std::optional<std::uint64_t> system_ram_used_bytes;
  std::optional<std::uint64_t> system_ram_total_bytes;
  std::optional<std::uint64_t> process_tree_working_set_bytes;
  std::optional<double> gpu_utilization_percent;
  std::optional<std::uint64_t> gpu_vram_used_bytes;
};

// Builds the probe for a root list (the /proc probe in production).
using probe_factory = std::function<std::unique_ptr<resource_probe>(std::vector<std::uint32_t> roots)>;

struct panel_monitor {
  std::vector<std::uint32_t> roots;  // ascending, no duplicates
  std::unique_ptr<resource_sampler> sampler;
};

// The shared cell. Owned by the desktop state; empty until the first reading.
struct panel_cell {
  runtime::poisoning_mutex mu;
  std::optional<panel_monitor> monitor;  // guarded by mu
};

// The one failure of a reading: an earlier reading failed while it held the
// lock, so the monitor may be half-updated. The reading that finds the lock
// so answers this text and drops the monitor; the next one builds a new
// monitor, so the panel recovers without a restart.
constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

// Makes sure `monitor` holds a sampler for exactly `roots` (sorted, unique),
// building a new one when the list changed. A new monitor has no previous
// reading, so its first processor figure is absent.
void ensure_panel_monitor(std::optional<panel_monitor>& monitor, std::vector<std::uint32_t> roots,
                          const probe_factory& make_probe);

// One reading. `own_pid` and `job_pids` (the engine job processes) form the
// roots. Blocking.
cvn::result<panel_sample, std::string> sample_panel(panel_cell& cell, std::uint32_t own_pid,
                                                    std::vector<std::uint32_t> job_pids,
                                                    const probe_factory& make_probe);

// One reading of this program's tree: this process and the processes of the
// engine job registry, measured through /proc.
cvn::result<panel_sample, std::string> sample_panel(panel_cell& cell);

}  // namespace cvn::resource
