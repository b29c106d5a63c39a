#include "cvn/resource/panel_sampler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_probe.hpp"

namespace cvn::resource {
namespace {

using namespace std::chrono_literals;
using test::proc;

// Counts the probes built and records their roots; every probe plays the
// same script.
struct panel_fixture : ::testing::Test {
  std::shared_ptr<test::probe_script> script = std::make_shared<test::probe_script>();
  std::vector<std::vector<std::uint32_t>> built;
  probe_factory factory = [this](std::vector<std::uint32_t> roots) {
    built.push_back(roots);
    return std::make_unique<test::fake_probe>(script);
  };
  panel_cell cell;
};

TEST_F(panel_fixture, ReportsProcessorShareSinceThePreviousReading) {
  script->memory = system_memory{16'000, 4'000};
  script->tree = std::vector<process_sample>{proc(1, 10s, 100), proc(2, 5s)};
  // The first reading builds the monitor, which has no earlier reading to
  // compare with: no percentage yet, however much time has passed.
  script->now += 1s;
  auto first = sample_panel(cell, 1, {}, factory);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->process_tree_cpu_percent, std::nullopt);
  EXPECT_EQ(script->tree_samples, 1);
  EXPECT_EQ(first->process_tree_working_set_bytes, 100U);
  EXPECT_EQ(first->system_ram_used_bytes, 12'000U);
  EXPECT_EQ(first->system_ram_total_bytes, 16'000U);
  EXPECT_EQ(first->system_ram_used_percent, 75.0);

  // Two of eight processors busy for a second; pid 3 started in between and
  // pid 2 exited: neither adds anything.
  script->now += 1s;
  script->tree = std::vector<process_sample>{proc(1, 12s, 100), proc(3, 50s)};
  auto second = sample_panel(cell, 1, {}, factory);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->process_tree_cpu_percent, 25.0);

  script->now += 1s;
  auto idle = sample_panel(cell, 1, {}, factory);
  EXPECT_EQ(idle->process_tree_cpu_percent, 0.0);
  EXPECT_EQ(built.size(), 1U);
}

TEST_F(panel_fixture, RebuildsTheMonitorWhenTheEngineProcessesChange) {
  script->tree = std::vector<process_sample>{proc(1, 1s)};
  ASSERT_TRUE(sample_panel(cell, 5, {9, 3, 9}, factory));
  script->now += 1s;
  ASSERT_TRUE(sample_panel(cell, 5, {3, 9}, factory));
  ASSERT_EQ(built.size(), 1U);
  EXPECT_EQ(built[0], (std::vector<std::uint32_t>{3, 5, 9}));

  // The engine stopped: a new monitor without an earlier reading, so no
  // percentage for this call.
  script->now += 1s;
  auto after = sample_panel(cell, 5, {}, factory);
  ASSERT_EQ(built.size(), 2U);
  EXPECT_EQ(built[1], (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(after->process_tree_cpu_percent, std::nullopt);
}

TEST_F(panel_fixture, AFailedTreeSampleDropsTheBaseline) {
  script->tree = std::vector<process_sample>{proc(1, 1s)};
  ASSERT_TRUE(sample_panel(cell, 1, {}, factory));
  script->tree.reset();
  script->now += 1s;
  auto failed = sample_panel(cell, 1, {}, factory);
  EXPECT_EQ(failed->process_tree_cpu_percent, std::nullopt);
  EXPECT_EQ(failed->process_tree_working_set_bytes, std::nullopt);
  // The next good reading starts a new baseline and has no percentage.
  script->tree = std::vector<process_sample>{proc(1, 9s)};
  script->now += 1s;
  EXPECT_EQ(sample_panel(cell, 1, {}, factory)->process_tree_cpu_percent, std::nullopt);
  script->now += 1s;
  EXPECT_EQ(sample_panel(cell, 1, {}, factory)->process_tree_cpu_percent, 0.0);
}

TEST_F(panel_fixture, MemoryAndGraphicsEdges) {
  struct c {
    const char* name;
    std::optional<system_memory> mem;
    std::optional<gpu_sample> gpu;
    std::optional<std::uint64_t> used, total;
    std::optional<double> pct, gpu_pct;
    std::optional<std::uint64_t> vram;
  };
  const c cases[] = {
      {"available_above_total", system_memory{100, 150}, std::nullopt, 0, 100, 0.0, std::nullopt, std::nullopt},
      {"zero_total", system_memory{0, 0}, std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt},
      {"memory_unreadable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"gpu_as_sampled", system_memory{100, 50}, gpu_sample{42.5, 7}, 50, 100, 50.0, 42.5, 7},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    script->memory = k.mem;
    script->gpu = k.gpu;
    auto s = sample_panel(cell, 1, {}, factory);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->system_ram_used_bytes, k.used);
    EXPECT_EQ(s->system_ram_total_bytes, k.total);
    EXPECT_EQ(s->system_ram_used_percent, k.pct);
    EXPECT_EQ(s->gpu_utilization_percent, k.gpu_pct);
    EXPECT_EQ(s->gpu_vram_used_bytes, k.vram);
  }
}

TEST_F(panel_fixture, APoisonedLockIsReportedOnceAndTheMonitorIsRebuilt) {
  script->tree = std::vector<process_sample>{proc(1, 1s)};
  script->memory = system_memory{100, 50};
  ASSERT_TRUE(sample_panel(cell, 1, {9}, factory));
  // A reading that fails inside the lock, with a monitor already built.
  probe_factory throwing = [](std::vector<std::uint32_t>) -> std::unique_ptr<resource_probe> {
    throw std::runtime_error("probe build failed");
  };
  EXPECT_THROW((void)sample_panel(cell, 1, {}, throwing), std::runtime_error);

  auto poisoned = sample_panel(cell, 1, {}, factory);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");

  // The meters come back with a new monitor, which has no earlier reading.
  script->now += 1s;
  auto next = sample_panel(cell, 1, {}, factory);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->process_tree_cpu_percent, std::nullopt);
  EXPECT_EQ(next->system_ram_used_bytes, 50U);
  EXPECT_EQ(built.size(), 2U);
  script->now += 1s;
  EXPECT_EQ(sample_panel(cell, 1, {}, factory)->process_tree_cpu_percent, 0.0);
}

}  // namespace
}  // namespace cvn::resource

namespace cvn::resource {
namespace {

TEST(RealPanel, ReportsMemoryAndNoGraphicsOnEveryCall) {
  panel_cell cell;
  for (int i = 0; i < 2; ++i) {
    auto s = sample_panel(cell);
    ASSERT_TRUE(s) << s.error();
    // The first call has nothing to measure processor use against.
    if (i == 0) {
      EXPECT_FALSE(s->process_tree_cpu_percent.has_value());
    }
    EXPECT_TRUE(s->system_ram_total_bytes.has_value());
    EXPECT_TRUE(s->system_ram_used_percent.has_value());
    EXPECT_TRUE(s->process_tree_working_set_bytes.has_value());
    EXPECT_FALSE(s->gpu_utilization_percent.has_value());
    EXPECT_FALSE(s->gpu_vram_used_bytes.has_value());
  }
}

}  // namespace
}  // namespace cvn::resource
