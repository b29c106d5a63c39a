/*
 * Produces one reading for the resource panel: CPU share and working set of the process tree
 * rooted at this process and the engine job processes, plus system RAM and GPU figures.
 * sample_panel holds the cell's lock, builds a sorted, duplicate-free root list, and
 * ensure_panel_monitor keeps the cell's monitor while those roots are unchanged and rebuilds it
 * otherwise. A CPU share needs two readings, because each tree sample becomes the baseline for the
 * next one. The first reading after a rebuild or a failed tree sample therefore has no CPU figure.
 * A poisoned lock drops the monitor and returns an error text.
 */
#include "cvn/resource/panel_sampler.hpp"

#include <unistd.h>

#include <algorithm>

#include "cvn/resource/proc_probe.hpp"
#include "cvn/runtime/engine_jobs.hpp"

namespace cvn::resource {

void ensure_panel_monitor(std::optional<panel_monitor>& monitor, std::vector<std::uint32_t> roots,
                          const probe_factory& make_probe) {
  // Roots are compared as whole vectors, so order counts; sample_panel sorts and deduplicates them
  // so the same set of pids always compares equal.
  if (monitor && monitor->roots == roots) return;
  // The old monitor (and its probe) goes before the new one is built.
  monitor.reset();
  // With no baseline, the first reading from a rebuilt monitor can report memory but no CPU share.
  auto sampler = std::make_unique<resource_sampler>(make_probe(roots), resource_sampler::no_baseline);
  monitor = panel_monitor{std::move(roots), std::move(sampler)};
}

cvn::result<panel_sample, std::string> sample_panel(panel_cell& cell, std::uint32_t own_pid,
                                                    std::vector<std::uint32_t> job_pids,
                                                    const probe_factory& make_probe) {
  runtime::poisoning_mutex::guard lock(cell.mu);
  if (lock.poisoned()) {
    // Whatever the failed reading left is thrown away; the next reading
    // starts from a new monitor.
    cell.monitor.reset();
    lock.clear_poison();
    return cvn::unexpected(std::string(poisoned_lock_text));
  }

  std::vector<std::uint32_t> roots = std::move(job_pids);
  roots.push_back(own_pid);
  std::sort(roots.begin(), roots.end());
  // Example: job pids {7, 3, 7} and own pid 5 become {3, 5, 7}.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  ensure_panel_monitor(cell.monitor, std::move(roots), make_probe);

  auto& sampler = *cell.monitor->sampler;
  auto& probe = sampler.probe();
  panel_sample out;

  const auto now = probe.now();
  if (auto tree = probe.sample_tree()) {
    out.process_tree_working_set_bytes = tree_working_set(*tree);
    // The strict time check keeps zero or negative wall time out of the division. Example: 2 s of
    // tree CPU over 1 s of wall time on 8 processors gives 25%.
    if (const auto& base = sampler.last(); base && now > base->at) {
      out.process_tree_cpu_percent =
          tree_cpu_percent(sum_cpu_durations(*tree, base->cpu), now - base->at, probe.processor_count());
    }
    sampler.set_baseline(resource_sampler::baseline{now, index_process_samples(*tree)});
  } else {
    // A failed tree sample clears the baseline, so the next reading reports no CPU share rather
    // than one measured across the gap.
    sampler.set_baseline(std::nullopt);
  }

  if (auto mem = probe.read_system_memory()) {
    // If available ever exceeds total, used is clamped to 0 instead of wrapping around.
    const std::uint64_t used = mem->total_bytes > mem->available_bytes ? mem->total_bytes - mem->available_bytes : 0;
    out.system_ram_total_bytes = mem->total_bytes;
    out.system_ram_used_bytes = used;
    if (mem->total_bytes != 0) {
      // Example: 16 GB total and 4 GB available give 12 GB used and 75%. A zero total leaves the
      // percent unset.
      out.system_ram_used_percent =
          std::min(static_cast<double>(used) / static_cast<double>(mem->total_bytes) * 100.0, 100.0);
    }
  }

  if (auto gpu = probe.sample_gpu()) {
    out.gpu_utilization_percent = gpu->utilization_percent;
    out.gpu_vram_used_bytes = gpu->vram_used_bytes;
  }
  return out;
}

cvn::result<panel_sample, std::string> sample_panel(panel_cell& cell) {
  // Built once and then reused by every call; it opens a /proc probe for whatever roots it is
  // given.
  static const probe_factory proc = [](std::vector<std::uint32_t> roots) { return open_proc_probe(std::move(roots)); };
  return sample_panel(cell, static_cast<std::uint32_t>(::getpid()),
                      runtime::engine_job_registry::instance().list_job_process_ids(), proc);
}

}  // namespace cvn::resource
