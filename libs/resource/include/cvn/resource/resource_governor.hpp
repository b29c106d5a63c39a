#pragma once
// Admission of one more copy of model weights into the program's process:
// the copy is admitted only when the projected use stays at or under 70% of
// system RAM and, when it lands in video memory, 70% of video memory. What
// cannot be measured is refused, never guessed. An admitted copy arms a
// memory cap (the RAM ceiling less what is used outside the process tree) on
// the engine processes.
//
// A governor lives for one admission on one blocking-pool thread; only the
// verdict leaves it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/resource/resource_probe.hpp"

namespace cvn::resource {

constexpr std::uint64_t ceiling_percent = 70;

struct admission_request {
  std::optional<std::uint64_t> kv_overhead_bytes;  // beyond the weights; absent: not modelled
  std::optional<std::uint64_t> total_vram_bytes;   // the machine's video memory, when known
  std::uint64_t weights_bytes = 0;
  bool lands_in_vram = false;
  bool arm_cap = false;
};

// One resource's figures, all bytes.
struct ceiling_check {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t added = 0;
  std::uint64_t projected = 0;  // used + added, saturating
  std::uint64_t ceiling = 0;    // total * 70 / 100, rounded down
  friend bool operator==(const ceiling_check&, const ceiling_check&) = default;
};

enum class refusal_kind {
  weights_not_positive = 0,
  ram_unobservable,
  vram_unobservable,
  vram_total_unknown,
  ram_ceiling,
  vram_ceiling,
};

// The code the caller records for a refusal.
constexpr std::string_view refusal_code(refusal_kind k) noexcept {
  switch (k) {
    case refusal_kind::weights_not_positive: return "weights_not_positive";
    case refusal_kind::ram_unobservable: return "ram_unobservable";
    case refusal_kind::vram_unobservable: return "vram_unobservable";
    case refusal_kind::vram_total_unknown: return "vram_total_unknown";
    case refusal_kind::ram_ceiling: return "ram_ceiling";
    case refusal_kind::vram_ceiling: return "vram_ceiling";
  }
  return "unknown";
}

struct admission_refusal {
  refusal_kind kind = refusal_kind::weights_not_positive;
  std::optional<ceiling_check> failed;  // the resource that failed, for the two ceiling kinds
  friend bool operator==(const admission_refusal&, const admission_refusal&) = default;
};

// The only known gap of the projection: the KV cache and context are not in it.
constexpr std::string_view kv_unmodeled_gap = "kv_unmodeled";

// The mechanism of an armed cap: a per-process RLIMIT_DATA set with prlimit
// on every engine process group.
constexpr std::string_view cap_mechanism = "prlimit:RLIMIT_DATA";

struct cap_armed {
  std::string mechanism;
  std::uint64_t cap_bytes = 0;
  friend bool operator==(const cap_armed&, const cap_armed&) = default;
};

// Labels of an enforcement that did not happen.
constexpr std::string_view not_enforced_no_admission = "not_enforced_no_admission";
constexpr std::string_view not_enforced_caller_opted_out = "not_enforced_caller_opted_out";
constexpr std::string_view not_enforced_cap_underflow = "not_enforced_cap_underflow";
constexpr std::string_view not_enforced_arm_failed = "not_enforced_arm_failed";

struct not_enforced {
  std::string label;
  friend bool operator==(const not_enforced&, const not_enforced&) = default;
};

using enforcement = std::variant<cap_armed, not_enforced>;

struct admission_verdict {
  std::optional<ceiling_check> ram;
  std::optional<ceiling_check> vram;
  std::uint64_t ceiling_percent = resource::ceiling_percent;
  std::optional<admission_refusal> refusal;
  std::vector<std::string> gaps;
  enforcement enforced = not_enforced{std::string(not_enforced_no_admission)};
  bool refused = false;  // exactly when refusal is present

  // The refusal's code, "unknown" when admitted.
  std::string_view code() const noexcept {
    return refusal ? refusal_code(refusal->kind) : std::string_view("unknown");
  }
  // The enforcement label, or the mechanism when armed.
  std::string_view enforcement_label() const noexcept;
};

// Arms the tree memory cap. Implementations: the engine job registry in
// production, a fake in tests.
class tree_cap_enforcer {
 public:
  virtual ~tree_cap_enforcer() = default;
  virtual enforcement arm(std::uint64_t cap_bytes) = 0;
};

struct resource_governor {
  std::unique_ptr<tree_cap_enforcer> enforcer;
  resource_sampler sampler;
};

// Measures, decides and (when admitted and asked) arms the cap. Replaces the
// sampler's baseline with this tree sample, or drops it when sampling fails.
admission_verdict admit_verify_engine(resource_governor& g, const admission_request& req);

// The verdict as one line for people; figures in decimal megabytes.
std::string explain_admission(const admission_verdict& v);

}  // namespace cvn::resource

namespace cvn::resource {

// Arms the cap through the engine job registry: RLIMIT_DATA on every engine
// process now and on every engine launched later. The registry's error is
// dropped; the label says the arming failed.
class job_cap_enforcer final : public tree_cap_enforcer {
 public:
  enforcement arm(std::uint64_t cap_bytes) override;
};

// The blocking-pool body of the family verification engine's admission:
// probes this process's tree, admits once with the KV overhead unmodelled
// and the cap wanted, and releases the probe. `total_vram_bytes` is the
// machine's video memory as the caller knows it; `lands_in_vram` is true for
// a GPU engine. Without an enforcer the job registry's is used.
admission_verdict family_governor_task(std::optional<std::uint64_t> total_vram_bytes,
                                       std::uint64_t weights_bytes, bool lands_in_vram,
                                       std::unique_ptr<tree_cap_enforcer> enforcer = nullptr);

}  // namespace cvn::resource
