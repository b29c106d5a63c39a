/*
 * Decides whether a verify engine may start by adding its memory to current use and comparing the
 * result with ceiling_percent of system RAM and, when the copy lands in VRAM, of VRAM.
 * admit_verify_engine samples the tree, memory and GPU, runs its checks in a fixed order, and
 * returns at the first refusal through refuse. A passing request may then arm a commit cap on the
 * process tree, sized to the room left under the RAM ceiling. explain_admission turns a verdict
 * into one log line. family_governor_task builds a governor around this process and a job-registry
 * enforcer.
 */
#include "cvn/resource/resource_governor.hpp"

#include <limits>

namespace cvn::resource {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > u64_max - a ? u64_max : a + b; }
// The a != 0 test avoids dividing by zero; any product past 2^64-1 is clipped to that maximum.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > u64_max / a ? u64_max : a * b; }

ceiling_check make_check(std::uint64_t total, std::uint64_t used, std::uint64_t added) {
  // Projected is used + added, saturating. Example: 10e9 used plus 4e9 added projects 14e9. The
  // ceiling multiplies before dividing by 100, so a total large enough to saturate gives a ceiling
  // below its true share.
  return ceiling_check{total, used, added, sat_add(used, added), sat_mul(total, ceiling_percent) / 100};
}

// Decimal megabytes, truncated: 1,999,999 bytes prints as "1".
std::string mb(std::uint64_t bytes) { return std::to_string(bytes / 1'000'000); }

std::string pct() { return std::to_string(ceiling_percent); }

std::string ceiling_refusal_text(std::string_view resource, const ceiling_check& c) {
  return std::string(resource) + ": projected " + mb(c.projected) + "/" + mb(c.total) + " MB would pass the " +
         pct() + "% ceiling (" + mb(c.used) + " MB in use + the verify engine's " + mb(c.added) + " MB copy)";
}

std::string pass_text(std::string_view resource, const ceiling_check& c) {
  return std::string(resource) + ": projected " + mb(c.projected) + "/" + mb(c.total) + " MB stays under the " +
         pct() + "% ceiling";
}

std::string refusal_text(const admission_refusal& r) {
  switch (r.kind) {
    case refusal_kind::weights_not_positive:
      return "added weights bytes is zero \u2014 not a valid admission request";
    case refusal_kind::ram_unobservable:
      return "system RAM usage unobservable \u2014 the " + pct() +
             "% ceiling cannot be enforced; degrading (fail closed, never a guessed pass)";
    case refusal_kind::vram_unobservable:
      return "VRAM usage unobservable while the added copy lands in VRAM \u2014 the " + pct() +
             "% ceiling cannot be enforced; degrading (fail closed)";
    case refusal_kind::vram_total_unknown:
      return "total VRAM unknown (no GPU geometry) while the added copy lands in VRAM \u2014 the " + pct() +
             "% ceiling cannot be enforced; degrading (fail closed)";
    case refusal_kind::ram_ceiling:
      // A refusal of this kind without a failed check prints a default-constructed check.
      return ceiling_refusal_text("system RAM", r.failed.value_or(ceiling_check{}));
    case refusal_kind::vram_ceiling:
      return ceiling_refusal_text("VRAM", r.failed.value_or(ceiling_check{}));
  }
  // Reached only for a kind value outside the listed cases.
  return {};
}

// Checks and gaps already on v are kept, so the explanation can still show the KV gap; refused
// verdicts never carry an armed cap.
admission_verdict refuse(admission_verdict v, refusal_kind k, std::optional<ceiling_check> failed = std::nullopt) {
  v.refusal = admission_refusal{k, failed};
  v.refused = true;
  v.enforced = not_enforced{std::string(not_enforced_no_admission)};
  return v;
}

}  // namespace

std::string_view admission_verdict::enforcement_label() const noexcept {
  if (const auto* n = std::get_if<not_enforced>(&enforced)) return n->label;
  // Any verdict that is not not_enforced is read as cap_armed.
  return std::get<cap_armed>(enforced).mechanism;
}

admission_verdict admit_verify_engine(resource_governor& g, const admission_request& req) {
  auto& probe = g.sampler.probe();
  const auto at = probe.now();
  std::optional<std::uint64_t> tree_ws;
  // Sampling the tree also resets the sampler's baseline, so a later CPU reading from this sampler
  // measures from this moment.
  if (auto tree = probe.sample_tree()) {
    tree_ws = tree_working_set(*tree);
    g.sampler.set_baseline(resource_sampler::baseline{at, index_process_samples(*tree)});
  } else {
    g.sampler.set_baseline(std::nullopt);
  }
  const auto mem = probe.read_system_memory();
  const auto gpu = probe.sample_gpu();

  admission_verdict v;
  std::uint64_t added = req.weights_bytes;
  // Without a KV figure the projection is weights-only, and the gap is recorded before any refusal
  // can return.
  if (req.kv_overhead_bytes) {
    added = sat_add(added, *req.kv_overhead_bytes);
  } else {
    v.gaps.emplace_back(kv_unmodeled_gap);
  }

  // Order matters: a zero weight refuses before memory is even considered, and unreadable RAM
  // refuses before any VRAM test.
  if (req.weights_bytes == 0) return refuse(std::move(v), refusal_kind::weights_not_positive);
  if (!mem) return refuse(std::move(v), refusal_kind::ram_unobservable);

  const std::uint64_t used = mem->total_bytes > mem->available_bytes ? mem->total_bytes - mem->available_bytes : 0;
  v.ram = make_check(mem->total_bytes, used, added);
  // The check fails only when projected is strictly above the ceiling, so landing exactly on it
  // passes.
  if (v.ram->projected > v.ram->ceiling) return refuse(std::move(v), refusal_kind::ram_ceiling, v.ram);

  if (req.lands_in_vram) {
    // Both the GPU sample and its used-VRAM figure must be present. The total comes from the
    // request, not the probe.
    if (!gpu || !gpu->vram_used_bytes) return refuse(std::move(v), refusal_kind::vram_unobservable);
    if (!req.total_vram_bytes) return refuse(std::move(v), refusal_kind::vram_total_unknown);
    v.vram = make_check(*req.total_vram_bytes, *gpu->vram_used_bytes, added);
    if (v.vram->projected > v.vram->ceiling) return refuse(std::move(v), refusal_kind::vram_ceiling, v.vram);
  }

  // The admission passes but no cap is set.
  if (!req.arm_cap) {
    v.enforced = not_enforced{std::string(not_enforced_caller_opted_out)};
    return v;
  }
  // Memory used by everything outside our tree; with no working set known
  // all of it counts as outside, which gives the smaller (safer) cap.
  const std::uint64_t outside = tree_ws ? (used > *tree_ws ? used - *tree_ws : 0) : used;
  // Example: ceiling 14e9, used 10e9, tree 2e9 gives 8e9 outside and a 6e9 cap. When outside
  // already reaches the ceiling there is no room left, so no cap is armed.
  if (v.ram->ceiling <= outside) {
    v.enforced = not_enforced{std::string(not_enforced_cap_underflow)};
    return v;
  }
  // The enforcer's own result is stored, which may itself be not_enforced.
  v.enforced = g.enforcer->arm(v.ram->ceiling - outside);
  return v;
}

// Builds the refusal text, or the RAM and VRAM pass texts joined by "; ". The gap note follows
// when any gap exists, then the enforcement tag.
std::string explain_admission(const admission_verdict& v) {
  std::string line;
  if (v.refusal) {
    line = refusal_text(*v.refusal);
  } else {
    if (v.ram) line = pass_text("system RAM", *v.ram);
    if (v.vram) {
      if (!line.empty()) line += "; ";
      line += pass_text("VRAM", *v.vram);
    }
  }
  if (!v.gaps.empty()) line += " [gap: KV/context overhead not modeled \u2014 projection is weights-only]";
  if (const auto* a = std::get_if<cap_armed>(&v.enforced)) {
    line += " [enforcement: " + mb(a->cap_bytes) + " MB tree commit cap armed via " + a->mechanism + "]";
  } else {
    line += " [enforcement: " + std::get<not_enforced>(v.enforced).label + "]";
  }
  return line;
}

}  // namespace cvn::resource

#include <unistd.h>

#include "cvn/resource/proc_probe.hpp"
#include "cvn/runtime/engine_jobs.hpp"

namespace cvn::resource {

enforcement job_cap_enforcer::arm(std::uint64_t cap_bytes) {
  // A failure in the registry becomes the arm-failed label instead of an armed cap.
  if (!runtime::engine_job_registry::instance().apply_tree_memory_cap(cap_bytes)) {
    return not_enforced{std::string(not_enforced_arm_failed)};
  }
  return cap_armed{std::string(cap_mechanism), cap_bytes};
}

admission_verdict family_governor_task(std::optional<std::uint64_t> total_vram_bytes,
                                       std::uint64_t weights_bytes, bool lands_in_vram,
                                       std::unique_ptr<tree_cap_enforcer> enforcer) {
  // A null enforcer falls back to the job-registry enforcer.
  if (!enforcer) enforcer = std::make_unique<job_cap_enforcer>();
  resource_governor g{std::move(enforcer),
                      resource_sampler(open_proc_probe({static_cast<std::uint32_t>(::getpid())}))};
  return admit_verify_engine(g, admission_request{std::nullopt, total_vram_bytes, weights_bytes, lands_in_vram, true});
}

}  // namespace cvn::resource
