/*
 * Checks the verify-engine admission of the resource governor against scripted probe readings and
 * then against this machine. Each case builds a governor from a recording enforcer and a sampler
 * over a fake probe that replays one script, runs admit_verify_engine, and compares the refusal
 * code, the cap handed to arm() and the explanation line. With a 16 GB machine and 7 GB available,
 * 9 GB is in use and the 70% ceiling is 11.2 GB, so a 2.2 GB copy lands exactly on it.
 */
#include "cvn/resource/resource_governor.hpp"

#include <gtest/gtest.h>

#include "fake_probe.hpp"

namespace cvn::resource {
namespace {

using namespace std::chrono_literals;
using test::fake_probe;
using test::probe_script;

// Decimal, so the explanation lines' MB figures come out round: 16 * GB prints as 16000 MB.
constexpr std::uint64_t GB = 1'000'000'000;

// Stands in for the real cap mechanism: it writes the cap it was given into the test's optional,
// so a case can check the cap even when arming is made to fail.
class recording_enforcer final : public tree_cap_enforcer {
 public:
  recording_enforcer(std::optional<std::uint64_t>* armed, bool fail) : armed_(armed), fail_(fail) {}
  // The cap is recorded before the failure branch, which is why arm_failure_keeps_admission still
  // expects 3'200'000'000.
  enforcement arm(std::uint64_t cap) override {
    *armed_ = cap;
    if (fail_) return not_enforced{std::string(not_enforced_arm_failed)};
    return cap_armed{std::string(cap_mechanism), cap};
  }

 private:
  std::optional<std::uint64_t>* armed_;
  bool fail_;
};

// One admission scenario; the `req` values read, by these cases, as extra RAM bytes (absent adds
// the KV gap note), VRAM total, weights bytes, whether the copy lands in VRAM, and whether to arm
// a cap.
struct admission_case {
  const char* name;
  admission_request req;
  std::optional<system_memory> memory;
  std::optional<gpu_sample> gpu;
  std::optional<std::vector<process_sample>> tree;
  bool arm_fails;
  std::string_view want_code;
  // Absent when arm() must not be called: on every refusal, and when the request opts out of
  // arming.
  std::optional<std::uint64_t> want_cap;  // what arm() was given
  std::string want_line;
};

// Its 1 GB working set counts as the tree's own use. So with 9 GB in use, 8 GB is outside use and
// the armed cap is 11.2 - 8 = 3.2 GB.
const std::vector<process_sample> idle_tree{test::proc(1, 0s, 1 * GB)};

// The cap cases trace one rule. The cap is the 11.2 GB ceiling less use outside the tree. A 12 GB
// tree leaves no outside use, so the cap is the full ceiling. A failed tree sample counts all 9 GB
// as outside, giving 2.2 GB. The VRAM ceiling is 7 GB of 10, so 5 GB in use plus 2 GB passes and
// one more byte refuses.
const admission_case admission_cases[] = {
    {"weights_zero_refused_even_when_free", {std::nullopt, std::nullopt, 0, false, true},
     system_memory{16 * GB, 16 * GB}, std::nullopt, idle_tree, false, "weights_not_positive", std::nullopt,
     "added weights bytes is zero \u2014 not a valid admission request"
     " [gap: KV/context overhead not modeled \u2014 projection is weights-only]"
     " [enforcement: not_enforced_no_admission]"},
    {"ram_unobservable", {0, std::nullopt, 1, false, true}, std::nullopt, std::nullopt, idle_tree, false,
     "ram_unobservable", std::nullopt,
     "system RAM usage unobservable \u2014 the 70% ceiling cannot be enforced; degrading (fail closed, never a "
     "guessed pass) [enforcement: not_enforced_no_admission]"},
    {"ram_exactly_at_ceiling_passes", {200'000'000, std::nullopt, 2 * GB, false, false},
     system_memory{16 * GB, 7 * GB}, std::nullopt, idle_tree, false, "unknown", std::nullopt,
     "system RAM: projected 11200/16000 MB stays under the 70% ceiling [enforcement: not_enforced_caller_opted_out]"},
    {"ram_one_byte_over_refused", {200'000'001, std::nullopt, 2 * GB, false, true},
     system_memory{16 * GB, 7 * GB}, std::nullopt, idle_tree, false, "ram_ceiling", std::nullopt,
     "system RAM: projected 11200/16000 MB would pass the 70% ceiling (9000 MB in use + the verify engine's "
     "2200 MB copy) [enforcement: not_enforced_no_admission]"},
    {"admitted_arms_ceiling_less_outside_use", {std::nullopt, std::nullopt, 2 * GB, false, true},
     system_memory{16 * GB, 7 * GB}, std::nullopt, idle_tree, false, "unknown", 3'200'000'000,
     "system RAM: projected 11000/16000 MB stays under the 70% ceiling"
     " [gap: KV/context overhead not modeled \u2014 projection is weights-only]"
     " [enforcement: 3200 MB tree commit cap armed via prlimit:RLIMIT_DATA]"},
    {"tree_larger_than_used_caps_at_ceiling", {0, std::nullopt, 2 * GB, false, true},
     system_memory{16 * GB, 7 * GB}, std::nullopt, std::vector<process_sample>{test::proc(1, 0s, 12 * GB)}, false,
     "unknown", 11'200'000'000,
     "system RAM: projected 11000/16000 MB stays under the 70% ceiling"
     " [enforcement: 11200 MB tree commit cap armed via prlimit:RLIMIT_DATA]"},
    {"failed_tree_sample_counts_all_use_as_outside", {0, std::nullopt, 2 * GB, false, true},
     system_memory{16 * GB, 7 * GB}, std::nullopt, std::nullopt, false, "unknown", 2'200'000'000,
     "system RAM: projected 11000/16000 MB stays under the 70% ceiling"
     " [enforcement: 2200 MB tree commit cap armed via prlimit:RLIMIT_DATA]"},
    {"arm_failure_keeps_admission", {0, std::nullopt, 2 * GB, false, true}, system_memory{16 * GB, 7 * GB},
     std::nullopt, idle_tree, true, "unknown", 3'200'000'000,
     "system RAM: projected 11000/16000 MB stays under the 70% ceiling [enforcement: not_enforced_arm_failed]"},
    {"available_above_total_means_nothing_used", {0, std::nullopt, 1 * GB, false, false},
     system_memory{10 * GB, 11 * GB}, std::nullopt, idle_tree, false, "unknown", std::nullopt,
     "system RAM: projected 1000/10000 MB stays under the 70% ceiling [enforcement: not_enforced_caller_opted_out]"},
    {"vram_without_any_adapter_refused", {0, 10 * GB, 2 * GB, true, true}, system_memory{16 * GB, 16 * GB},
     std::nullopt, idle_tree, false, "vram_unobservable", std::nullopt,
     "VRAM usage unobservable while the added copy lands in VRAM \u2014 the 70% ceiling cannot be enforced; "
     "degrading (fail closed) [enforcement: not_enforced_no_admission]"},
    {"vram_without_memory_figure_refused", {0, 10 * GB, 2 * GB, true, true}, system_memory{16 * GB, 16 * GB},
     gpu_sample{50.0, std::nullopt}, idle_tree, false, "vram_unobservable", std::nullopt,
     "VRAM usage unobservable while the added copy lands in VRAM \u2014 the 70% ceiling cannot be enforced; "
     "degrading (fail closed) [enforcement: not_enforced_no_admission]"},
    {"vram_total_unknown_refused", {0, std::nullopt, 2 * GB, true, true}, system_memory{16 * GB, 16 * GB},
     gpu_sample{std::nullopt, 1 * GB}, idle_tree, false, "vram_total_unknown", std::nullopt,
     "total VRAM unknown (no GPU geometry) while the added copy lands in VRAM \u2014 the 70% ceiling cannot be "
     "enforced; degrading (fail closed) [enforcement: not_enforced_no_admission]"},
    {"vram_exactly_at_ceiling_passes", {0, 10 * GB, 2 * GB, true, false}, system_memory{16 * GB, 16 * GB},
     gpu_sample{std::nullopt, 5 * GB}, idle_tree, false, "unknown", std::nullopt,
     "system RAM: projected 2000/16000 MB stays under the 70% ceiling; VRAM: projected 7000/10000 MB stays under "
     "the 70% ceiling [enforcement: not_enforced_caller_opted_out]"},
    {"vram_one_byte_over_refused", {0, 10 * GB, 2 * GB, true, true}, system_memory{16 * GB, 16 * GB},
     gpu_sample{std::nullopt, 5 * GB + 1}, idle_tree, false, "vram_ceiling", std::nullopt,
     "VRAM: projected 7000/10000 MB would pass the 70% ceiling (5000 MB in use + the verify engine's 2000 MB "
     "copy) [enforcement: not_enforced_no_admission]"},
    {"no_adapter_needed_off_vram", {0, std::nullopt, 2 * GB, false, false}, system_memory{16 * GB, 16 * GB},
     std::nullopt, idle_tree, false, "unknown", std::nullopt,
     "system RAM: projected 2000/16000 MB stays under the 70% ceiling [enforcement: not_enforced_caller_opted_out]"},
};

// Runs once per entry of admission_cases; the instantiation below names each run after the case.
class Admission : public ::testing::TestWithParam<admission_case> {};

TEST_P(Admission, DecidesAndExplains) {
  const auto& c = GetParam();
  auto script = std::make_shared<probe_script>();
  script->memory = c.memory;
  script->gpu = c.gpu;
  script->tree = c.tree;
  std::optional<std::uint64_t> armed;
  // The sampler is built from the fake probe here, so it takes its first reading from the script
  // at construction.
  resource_governor g{std::make_unique<recording_enforcer>(&armed, c.arm_fails),
                      resource_sampler(std::make_unique<fake_probe>(script))};

  const auto v = admit_verify_engine(g, c.req);
  EXPECT_EQ(v.code(), c.want_code);
  EXPECT_EQ(v.refused, v.refusal.has_value());
  // "unknown" is the code of an admitted request; any other code must come with a refusal.
  EXPECT_EQ(v.refused, c.want_code != "unknown");
  EXPECT_EQ(v.ceiling_percent, 70U);
  EXPECT_EQ(armed, c.want_cap);
  EXPECT_EQ(explain_admission(v), c.want_line);
}

// Uses each case's `name` as the test name, so a case name may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Governor, Admission, ::testing::ValuesIn(admission_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// Once RAM passes, VRAM is still checked. Both checks stay on the verdict, and the refusal points
// at the one that failed.
TEST(Admission, RecordsTheChecksOfTheResourcesItLookedAt) {
  auto script = std::make_shared<probe_script>();
  script->memory = system_memory{16 * GB, 7 * GB};
  script->gpu = gpu_sample{std::nullopt, 5 * GB + 1};
  std::optional<std::uint64_t> armed;
  resource_governor g{std::make_unique<recording_enforcer>(&armed, false),
                      resource_sampler(std::make_unique<fake_probe>(script))};

  const auto v = admit_verify_engine(g, {0, 10 * GB, 2 * GB, true, true});
  ASSERT_TRUE(v.ram);
  // Total 16, in use 9 (16 - 7), added 2, projected 11 and ceiling 11.2 GB, in that order.
  EXPECT_EQ(*v.ram, (ceiling_check{16 * GB, 9 * GB, 2 * GB, 11 * GB, 11'200'000'000}));
  ASSERT_TRUE(v.vram);
  ASSERT_TRUE(v.refusal);
  // RAM projects 11 GB under 11.2, while VRAM projects 5 GB + 1 + 2 GB over 7, so VRAM is the
  // failed check.
  EXPECT_EQ(v.refusal->failed, v.vram);
  EXPECT_EQ(v.enforcement_label(), "not_enforced_no_admission");
}

// Admission reads the tree through the governor's own sampler: a good reading becomes the new
// baseline and a failed one clears it.
TEST(Admission, ReplacesOrDropsTheSamplerBaseline) {
  auto script = std::make_shared<probe_script>();
  script->memory = system_memory{16 * GB, 16 * GB};
  script->tree = std::vector<process_sample>{test::proc(7, 3s)};
  std::optional<std::uint64_t> armed;
  resource_governor g{std::make_unique<recording_enforcer>(&armed, false),
                      resource_sampler(std::make_unique<fake_probe>(script))};
  // Built from a script whose tree sample works, so the sampler already holds a baseline before
  // any admission.
  ASSERT_TRUE(g.sampler.last());

  script->now += 5s;
  script->tree = std::vector<process_sample>{test::proc(7, 4s), test::proc(9, 1s)};
  admit_verify_engine(g, {0, std::nullopt, 1, false, false});
  ASSERT_TRUE(g.sampler.last());
  EXPECT_EQ(g.sampler.last()->at, script->now);
  // The baseline holds the CPU times of exactly the processes in the latest reading, so pid 9, new
  // since the first, appears too.
  EXPECT_EQ(g.sampler.last()->cpu, (cpu_time_map{{7, 4s}, {9, 1s}}));

  script->tree.reset();
  admit_verify_engine(g, {0, std::nullopt, 1, false, false});
  EXPECT_FALSE(g.sampler.last());
}

}  // namespace
}  // namespace cvn::resource

namespace cvn::resource {
namespace {

// Runs against the real probe, so the outcome depends on the machine's free memory; the branches
// below accept both outcomes it can give.
TEST(FamilyGovernor, MeasuresThisMachineAndFailsClosedOnVideoMemory) {
  // No graphics counters here: a copy bound for video memory is refused.
  // System memory is checked first, so a machine already past its ceiling
  // (other programs' memory) refuses on that instead.
  const auto gpu = family_governor_task(std::uint64_t{8'000'000'000}, 1, true);
  ASSERT_TRUE(gpu.ram);  // system RAM was measured
  EXPECT_GT(gpu.ram->total, 0U);
  // Compares the measured figures rather than assuming headroom, since other programs may already
  // hold more than 70%.
  const bool past_ceiling = gpu.ram->projected > gpu.ram->ceiling;
  EXPECT_EQ(gpu.code(), past_ceiling ? "ram_ceiling" : "vram_unobservable") << explain_admission(gpu);
  EXPECT_EQ(gpu.enforcement_label(), "not_enforced_no_admission");

  // One byte fits unless the machine is already past the ceiling; an
  // admission arms the cap through the job registry.
  const auto cpu = family_governor_task(std::nullopt, 1, false);
  ASSERT_TRUE(cpu.code() == "unknown" || cpu.code() == "ram_ceiling") << cpu.code();
  // No extra RAM figure is passed here, so the KV gap is recorded even on a refusal.
  EXPECT_EQ(cpu.gaps, std::vector<std::string>{"kv_unmodeled"});
  if (!cpu.refused) {
    const auto* armed = std::get_if<cap_armed>(&cpu.enforced);
    ASSERT_NE(armed, nullptr) << explain_admission(cpu);
    EXPECT_EQ(armed->mechanism, "prlimit:RLIMIT_DATA");
    // The cap is the ceiling less outside use, so it can never exceed the ceiling.
    EXPECT_LE(armed->cap_bytes, cpu.ram->ceiling);
  }
}

}  // namespace
}  // namespace cvn::resource
