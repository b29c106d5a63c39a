/*
 * Reduces per-process samples to tree-wide figures. index_process_samples stores pid-to-CPU-time
 * maps used as baselines. sum_cpu_durations subtracts such a baseline from a newer sample, and
 * tree_cpu_percent turns that CPU time into a share of all processors over the elapsed wall time.
 * tree_working_set sums resident memory, and collect_descendants walks a parent map breadth-first
 * from a set of roots. The sampler's constructor records a first baseline.
 */
#include "cvn/resource/resource_probe.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>

namespace cvn::resource {

cpu_time_map index_process_samples(const std::vector<process_sample>& samples) {
  cpu_time_map m;
  m.reserve(samples.size());
  // If a pid appears twice, its last sample wins.
  for (const auto& s : samples) m.insert_or_assign(s.pid, s.cpu_time);
  return m;
}

std::chrono::nanoseconds sum_cpu_durations(const std::vector<process_sample>& samples,
                                           const cpu_time_map& baseline) {
  std::chrono::nanoseconds total{0};
  for (const auto& s : samples) {
    auto it = baseline.find(s.pid);
    // Pids absent from the baseline, and pids whose CPU time went backwards, add nothing to the
    // total.
    if (it == baseline.end() || s.cpu_time < it->second) continue;
    total += s.cpu_time - it->second;
  }
  return total;
}

std::optional<double> tree_cpu_percent(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall,
                                       std::uint32_t processor_count) {
  if (processor_count == 0 || wall.count() <= 0) return std::nullopt;
  const double cpu_s = std::chrono::duration<double>(cpu).count();
  const double wall_s = std::chrono::duration<double>(wall).count();
  // Example: 3 s of CPU over 1.5 s of wall time on 4 processors gives 50%; the result is capped at
  // 100.
  return std::min(cpu_s / wall_s * 100.0 / processor_count, 100.0);
}

std::optional<std::uint64_t> tree_working_set(const std::vector<process_sample>& samples) {
  // Stays empty when no sample has a working set, so "unknown" stays distinct from 0; the sum
  // saturates instead of overflowing.
  std::optional<std::uint64_t> sum;
  for (const auto& s : samples) {
    if (!s.working_set_bytes) continue;
    const std::uint64_t have = sum.value_or(0);
    const std::uint64_t add = *s.working_set_bytes;
    sum = add > std::numeric_limits<std::uint64_t>::max() - have
              ? std::numeric_limits<std::uint64_t>::max()
              : have + add;
  }
  return sum;
}

std::vector<std::uint32_t> collect_descendants(
    const std::vector<std::uint32_t>& roots,
    const std::unordered_map<std::uint32_t, std::uint32_t>& parent_of) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  // Inverts the map into parent-to-children lists, sorted so siblings are visited in ascending pid
  // order.
  for (const auto& [pid, ppid] : parent_of) children[ppid].push_back(pid);
  for (auto& [ppid, list] : children) std::sort(list.begin(), list.end());

  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  std::deque<std::uint32_t> queue;
  for (auto r : roots) {
    if (seen.insert(r).second) queue.push_back(r);
  }
  while (!queue.empty()) {
    const auto pid = queue.front();
    queue.pop_front();
    // Roots come first in their given order, whether or not they appear in parent_of. Descendants
    // follow breadth-first, and the seen set visits each pid once even if the map holds a cycle.
    out.push_back(pid);
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (auto c : it->second) {
      if (seen.insert(c).second) queue.push_back(c);
    }
  }
  return out;
}

resource_sampler::resource_sampler(std::unique_ptr<resource_probe> probe) : probe_(std::move(probe)) {
  const auto at = probe_->now();
  // A failed first sample leaves the baseline empty.
  if (auto tree = probe_->sample_tree()) baseline_ = baseline{at, index_process_samples(*tree)};
}

}  // namespace cvn::resource
