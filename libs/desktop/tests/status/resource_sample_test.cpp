/*
 * Tests resource_sample_command over a /proc tree written into a temporary folder. proc_fixture
 * writes a meminfo file plus a stat and a status file for each process. Its factory wraps the
 * folder's /proc probe in clocked_probe, whose clock the tests advance by hand. The sampler calls
 * sample_panel with pid 100 as the program's root. The tests cover processor share across steps,
 * all seven members with nulls, recovery after a failed run, and answers while the state lock is
 * held.
 */
#include "cvn/desktop/status/resource_sample.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "command_fixture.hpp"
#include "cvn/resource/proc_probe.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::command_fixture;

// The /proc probe over a fixture tree, with the test's clock and processor
// count: the figures depend on nothing of the machine the test runs on.
class clocked_probe final : public resource::resource_probe {
 public:
  // Shares the clock with proc_fixture, so advancing *clock moves now() for every probe the
  // factory builds.
  clocked_probe(std::unique_ptr<resource::resource_probe> inner, std::shared_ptr<resource::steady_time> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  resource::steady_time now() override { return *clock_; }
  // Fixed at 4, so a share is processor seconds divided by elapsed seconds times four.
  std::uint32_t processor_count() override { return 4; }
  result<std::vector<resource::process_sample>, std::error_code> sample_tree() override {
    return inner_->sample_tree();
  }
  result<resource::system_memory, std::error_code> read_system_memory() override {
    return inner_->read_system_memory();
  }
  std::optional<resource::gpu_sample> sample_gpu() override { return inner_->sample_gpu(); }

 private:
  std::unique_ptr<resource::resource_probe> inner_;
  std::shared_ptr<resource::steady_time> clock_;
};

struct fixture_process {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::chrono::seconds cpu;  // user time
  std::uint64_t rss_kb;
};

// A /proc tree in a folder: the program is pid 100.
struct proc_fixture {
  testkit::temp_dir root;
  std::shared_ptr<resource::steady_time> clock = std::make_shared<resource::steady_time>();
  // Builds a probe for the given roots that reads this folder as /proc, wrapped to use the shared
  // clock.
  resource::probe_factory factory = [this](std::vector<std::uint32_t> roots) {
    return std::make_unique<clocked_probe>(resource::open_proc_probe(std::move(roots), root.path()), clock);
  };

  proc_fixture() {
    fs::create_directories(root / "self");
    // Total 1000 kB with 250 kB available: the answer later shows 1024000 bytes total, 768000 used
    // and 75 percent.
    std::ofstream(root / "meminfo") << "MemTotal:  1000 kB\nMemFree:  10 kB\nMemAvailable:  250 kB\n";
  }

  void set_processes(const std::vector<fixture_process>& procs) {
    // Numeric entries are the previous step's processes; removing them lets a pid vanish between
    // steps while self and meminfo stay.
    for (const auto& e : fs::directory_iterator(root.path())) {
      const auto name = e.path().filename().string();
      if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) fs::remove_all(e.path());
    }
    const long tick = ::sysconf(_SC_CLK_TCK);
    for (const auto& p : procs) {
      const auto dir = root / std::to_string(p.pid);
      fs::create_directories(dir);
      // The processor time goes in the utime field as seconds times the clock-tick rate, and the
      // parent id decides which tree a process belongs to.
      std::ofstream(dir / "stat") << p.pid << " (proc " << p.pid << ") S " << p.ppid
                                  << " 1 1 0 -1 4194304 100 0 0 0 " << p.cpu.count() * tick
                                  << " 0 0 0 20 0 1 0 100 1000 10\n";
      std::ofstream(dir / "status") << "Name:\tproc\nVmRSS:\t" << p.rss_kb << " kB\n";
    }
  }

  panel_sampling_fn sampler() {
    return [this](resource::panel_cell& cell) {
      // Pid 100 is the program's root, matching the fixture's tree.
      return sampled(resource::sample_panel(cell, 100, {}, factory));
    };
  }
};

TEST(ResourceSample, ProcessorShareFollowsTheTreeOnAProcFixture) {
  struct step {
    const char* name;
    std::chrono::milliseconds advance;
    std::vector<fixture_process> procs;
    json cpu;  // the expected process_tree_cpu_percent
  };
  // Each step advances the clock, rewrites the tree and samples again on the same command_fixture,
  // so every share is measured from the previous step.
  const std::vector<step> steps = {
      {"first_call_has_no_interval", 0ms, {{100, 1, 2s, 1000}, {200, 100, 1s, 24}}, nullptr},
      // 3 s of processor time in 1 s on 4 processors.
      {"share_of_all_processors", 1000ms, {{100, 1, 4s, 1000}, {200, 100, 2s, 24}}, 75.0},
      // pid 200 went backwards (a reused id) and adds 0; pid 300 is new and
      // adds nothing; pid 100 used 1 s in 2 s.
      {"reused_and_new_pids", 2000ms, {{100, 1, 5s, 1000}, {200, 100, 0s, 24}, {300, 100, 50s, 8}}, 12.5},
      {"capped_at_100", 1000ms, {{100, 1, 60s, 1000}}, 100.0},
      {"same_instant", 0ms, {{100, 1, 61s, 1000}}, nullptr},
      {"other_tree_ignored", 1000ms, {{100, 1, 61s, 1000}, {400, 1, 500s, 1000}}, 0.0},
  };
  proc_fixture proc;
  command_fixture f;
  // In capped_at_100, 55 s in 1 s on 4 processors would be 1375 percent. In same_instant no time
  // passed, so the share is null. In other_tree_ignored, pid 400's parent is 1, outside the tree,
  // and pid 100 used nothing, so the share is 0.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    *proc.clock += s.advance;
    proc.set_processes(s.procs);
    auto got = f.run(resource_sample_command(f.ctx(), proc.sampler()));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["process_tree_cpu_percent"], s.cpu);
  }
}

TEST(ResourceSample, AnswersAllSevenMembersWithNullForWhatCannotBeRead) {
  proc_fixture proc;
  proc.set_processes({{100, 1, 2s, 1000}, {200, 100, 1s, 24}});
  command_fixture f;
  auto got = f.run(resource_sample_command(f.ctx(), proc.sampler()));
  ASSERT_TRUE(got) << got.error();
  // The working set is 1000 + 24 kB = 1048576 bytes; the processor share is null on this first
  // call, and both GPU members are null.
  EXPECT_EQ(*got, json::parse(R"({
    "gpu_utilization_percent": null, "gpu_vram_used_bytes": null,
    "process_tree_cpu_percent": null, "process_tree_working_set_bytes": 1048576,
    "system_ram_total_bytes": 1024000, "system_ram_used_bytes": 768000,
    "system_ram_used_percent": 75.0})"));

  // Figures that are not finite are null, like absent ones.
  resource::panel_sample odd;
  odd.process_tree_cpu_percent = std::numeric_limits<double>::quiet_NaN();
  odd.gpu_utilization_percent = std::numeric_limits<double>::infinity();
  odd.system_ram_used_bytes = 0;
  // All seven members are present; NaN and infinity become null while a real zero stays 0.
  const json j = panel_sample_json(odd);
  EXPECT_EQ(j.size(), 7u);
  EXPECT_EQ(j["process_tree_cpu_percent"], nullptr);
  EXPECT_EQ(j["gpu_utilization_percent"], nullptr);
  EXPECT_EQ(j["system_ram_used_bytes"], 0);
}

TEST(ResourceSample, AFailedSamplingPoisonsOnceAndTheMetersComeBack) {
  proc_fixture proc;
  proc.set_processes({{100, 1, 2s, 1000}});
  int calls = 0;
  resource::probe_factory throwing = [](std::vector<std::uint32_t>) -> std::unique_ptr<resource::resource_probe> {
    throw std::runtime_error("probe build failed");
  };
  panel_sampling_fn sample = [&](resource::panel_cell& cell) {
    // Only the first call gets the throwing factory; later calls build their probe from the
    // fixture.
    return sampled(resource::sample_panel(cell, 100, {}, calls++ == 0 ? throwing : proc.factory));
  };
  command_fixture f;
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"the_failing_run", "monitor task failed: probe build failed"},
      {"the_next_call", "poisoned lock: another task failed inside"},
  };
  // The failing run reports the thrown text, and the call after it finds the monitor's lock
  // poisoned and fails once more.
  for (const auto& [name, text] : failures) {
    SCOPED_TRACE(name);
    auto got = f.run(resource_sample_command(f.ctx(), sample));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), text);
  }
  // The third call answers again with a null share, as a first call does; one second later pid 100
  // has used nothing, which gives 0.
  auto rebuilt = f.run(resource_sample_command(f.ctx(), sample));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ((*rebuilt)["process_tree_cpu_percent"], nullptr);
  *proc.clock += 1s;
  auto next = f.run(resource_sample_command(f.ctx(), sample));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["process_tree_cpu_percent"], 0.0);
}

TEST(ResourceSample, OverlappingCallsAreEachAnsweredWithoutTheStateLock) {
  command_fixture f;
  // The state lock stays held for the whole test, so each of the four overlapping calls must
  // finish without it.
  auto held = f.lock();  // a long hosting start, say
  std::vector<std::future<body_result>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(asio::co_spawn(f.runtime.io(), resource_sample_command(f.ctx()), asio::use_future));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(2min), std::future_status::ready);
    auto got = c.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE((*got)["system_ram_total_bytes"].is_number_unsigned());
    EXPECT_TRUE((*got)["process_tree_working_set_bytes"].is_number_unsigned());
    EXPECT_EQ((*got)["gpu_utilization_percent"], nullptr);
    EXPECT_EQ((*got)["gpu_vram_used_bytes"], nullptr);
  }
}

}  // namespace
}  // namespace cvn::desktop
