#pragma once
// What the resource governor and the resource panel measure, and the
// interface through which they measure it. Every measurement is blocking
// (/proc reads) and runs on the blocking pool; a probe and its sampler are
// used by one thread at a time (the governor's task, or the panel under its
// cell lock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::resource {

using steady_time = std::chrono::steady_clock::time_point;

// One process of the sampled tree.
struct process_sample {
  std::uint32_t pid = 0;
  // User plus system time the process has used since it started; zero when
  // it could not be read.
  std::chrono::nanoseconds cpu_time{0};
  // Resident set size; absent when it could not be read.
  std::optional<std::uint64_t> working_set_bytes;
};

struct system_memory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// The busiest graphics adapter. The sample as a whole is optional: absent
// means the adapters cannot be observed at all.
struct gpu_sample {
  std::optional<double> utilization_percent;  // 0..100
  std::optional<std::uint64_t> vram_used_bytes;
};

class resource_probe {
 public:
  virtual ~resource_probe() = default;
  virtual steady_time now() = 0;
  // Logical processors; at least 1.
  virtual std::uint32_t processor_count() = 0;
  // The process tree below the probe's roots, roots first, breadth-first.
  virtual cvn::result<std::vector<process_sample>, std::error_code> sample_tree() = 0;
  virtual cvn::result<system_memory, std::error_code> read_system_memory() = 0;
  virtual std::optional<gpu_sample> sample_gpu() = 0;
};

using cpu_time_map = std::unordered_map<std::uint32_t, std::chrono::nanoseconds>;

// pid to cpu_time; a pid that occurs twice keeps its last sample.
cpu_time_map index_process_samples(const std::vector<process_sample>& samples);

// Processor time the tree used since the baseline. Processes without a
// baseline entry (started since) add nothing, and neither does a process
// whose time went backwards (a reused pid).
std::chrono::nanoseconds sum_cpu_durations(const std::vector<process_sample>& samples,
                                           const cpu_time_map& baseline);

// Processor use as a share of all logical processors, capped at 100; absent
// for a zero processor count or a zero wall interval.
std::optional<double> tree_cpu_percent(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall,
                                       std::uint32_t processor_count);

// Sum of the known working sets, saturating; absent when no process
// reported one.
std::optional<std::uint64_t> tree_working_set(const std::vector<process_sample>& samples);

// The ids of the tree below `roots`, breadth-first: the roots in the order
// given (also when `parent_of` does not hold them), then each visited
// process's children in ascending order. Each id appears once, so cycles in
// the parent links end.
std::vector<std::uint32_t> collect_descendants(
    const std::vector<std::uint32_t>& roots,
    const std::unordered_map<std::uint32_t, std::uint32_t>& parent_of);

// A probe with the process-tree sample it last took. Owned by one user.
class resource_sampler {
 public:
  struct baseline {
    steady_time at;
    cpu_time_map cpu;
  };

  // Takes a first tree sample at once; it becomes the baseline when it
  // succeeds.
  explicit resource_sampler(std::unique_ptr<resource_probe> probe);

  // Starts without a baseline, so the first reading has no interval to
  // measure processor use over.
  struct no_baseline_t {};
  static constexpr no_baseline_t no_baseline{};
  resource_sampler(std::unique_ptr<resource_probe> probe, no_baseline_t) : probe_(std::move(probe)) {}

  resource_probe& probe() noexcept { return *probe_; }
  const std::optional<baseline>& last() const noexcept { return baseline_; }
  void set_baseline(std::optional<baseline> b) { baseline_ = std::move(b); }

 private:
  std::unique_ptr<resource_probe> probe_;
  std::optional<baseline> baseline_;
};

}  // namespace cvn::resource
