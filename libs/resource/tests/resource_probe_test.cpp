#include "cvn/resource/resource_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "cvn/resource/proc_probe.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "fake_probe.hpp"

namespace cvn::resource {
namespace {

using namespace std::chrono_literals;
using test::proc;

TEST(CpuTime, SumsOnlyProcessesWithAnEarlierSample) {
  const cpu_time_map base{{1, 2s}, {2, 5s}, {3, 1s}};
  const std::vector<process_sample> now{
      proc(1, 3s),         // +1 s
      proc(2, 4s),         // went backwards: a reused pid, adds nothing
      proc(4, 9s),         // started since the baseline, adds nothing
      proc(3, 1500ms)};    // +0.5 s; pid 5 of the baseline exited
  EXPECT_EQ(sum_cpu_durations(now, base), 1500ms);
  EXPECT_EQ(sum_cpu_durations({}, base), 0s);
  EXPECT_EQ(sum_cpu_durations(now, {}), 0s);
}

TEST(CpuTime, IndexKeepsTheLastSampleOfARepeatedPid) {
  EXPECT_EQ(index_process_samples({proc(4, 1s), proc(4, 2s)}), (cpu_time_map{{4, 2s}}));
}

TEST(CpuTime, PercentIsAShareOfAllProcessors) {
  struct c {
    const char* name;
    std::chrono::nanoseconds cpu, wall;
    std::uint32_t n;
    std::optional<double> want;
  };
  const c cases[] = {
      {"two_of_eight_busy", 2s, 1s, 8, 25.0},
      {"idle", 0s, 1s, 8, 0.0},
      {"capped_at_100", 20s, 1s, 8, 100.0},
      {"zero_processors", 1s, 1s, 0, std::nullopt},
      {"zero_interval", 1s, 0s, 8, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(tree_cpu_percent(k.cpu, k.wall, k.n), k.want);
  }
}

TEST(WorkingSet, SumsKnownValuesAndSaturates) {
  EXPECT_EQ(tree_working_set({proc(1, 0s), proc(2, 0s)}), std::nullopt);
  EXPECT_EQ(tree_working_set({proc(1, 0s, 5), proc(2, 0s), proc(3, 0s, 7)}), 12U);
  EXPECT_EQ(tree_working_set({proc(1, 0s, UINT64_MAX - 1), proc(2, 0s, 5)}), UINT64_MAX);
}

TEST(Tree, WalksBreadthFirstWithSortedChildren) {
  // 10 -> {30, 20}; 20 -> {40}; 99 is unrelated; 5 and 6 form a cycle.
  const std::unordered_map<std::uint32_t, std::uint32_t> parent{
      {30, 10}, {20, 10}, {40, 20}, {99, 1}, {5, 6}, {6, 5}};
  EXPECT_EQ(collect_descendants({10}, parent), (std::vector<std::uint32_t>{10, 20, 30, 40}));
  // A root the snapshot does not hold is still listed, and a repeated root once.
  EXPECT_EQ(collect_descendants({77, 20, 77}, parent), (std::vector<std::uint32_t>{77, 20, 40}));
  EXPECT_EQ(collect_descendants({5}, parent), (std::vector<std::uint32_t>{5, 6}));
}

class FakeProc : public ::testing::Test {
 protected:
  void add(std::uint32_t pid, const std::string& stat, const std::string& status) {
    const auto dir = root_ / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "stat") << stat;
    if (!status.empty()) std::ofstream(dir / "status") << status;
  }
  // The kernel's list of the children that thread `tid` of `pid` started;
  // the first list also tells the probe that the kernel keeps such lists.
  void list_children(std::uint32_t pid, std::uint32_t tid, const std::string& children) {
    const auto task = root_ / std::to_string(pid) / "task" / std::to_string(tid);
    std::filesystem::create_directories(task);
    std::ofstream(task / "children") << children;
    std::filesystem::create_directories(root_ / "thread-self");
    std::ofstream(root_ / "thread-self" / "children");
  }
  // A stat line with the given command, parent and user/system ticks.
  static std::string stat_line(std::uint32_t pid, const std::string& comm, std::uint32_t ppid, int ut, int st) {
    return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194304 100 0 0 0 " +
           std::to_string(ut) + " " + std::to_string(st) + " 0 0 20 0 1 0 100 1000 10\n";
  }
  testkit::temp_dir dir_;
  std::filesystem::path root_ = dir_.path();
};

// The same tree read two ways: from each process's parent, or from the
// lists of children that the kernel keeps per thread when it has them.
class FakeProcTree : public FakeProc, public ::testing::WithParamInterface<bool> {};

TEST_P(FakeProcTree, SamplesTheTreeBelowTheRoots) {
  const long tick = ::sysconf(_SC_CLK_TCK);
  add(100, stat_line(100, "node", 1, 2 * tick, tick), "Name:\tnode\nVmRSS:\t    2048 kB\n");
  // A command name with blanks and parentheses.
  add(200, stat_line(200, "llama (server) x", 100, tick, 0), "VmRSS:\t4 kB\n");
  // A kernel-style process without VmRSS.
  add(300, stat_line(300, "kworker", 200, 0, 0), "Name:\tkworker\n");
  add(400, stat_line(400, "other", 1, 5, 5), "VmRSS:\t1 kB\n");
  if (GetParam()) {
    // 200 was started by a second thread of 100.
    list_children(100, 100, "");
    list_children(100, 101, "200 ");
    list_children(200, 200, "300 ");
    list_children(1, 1, "100 400 ");
  }
  std::filesystem::create_directories(root_ / "self");
  std::ofstream(root_ / "meminfo") << "MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    7000000 kB\n";

  auto probe = open_proc_probe({100}, root_);
  auto tree = probe->sample_tree();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 3U);
  EXPECT_EQ((*tree)[0].pid, 100U);
  EXPECT_EQ((*tree)[0].cpu_time, 3s);
  EXPECT_EQ((*tree)[0].working_set_bytes, 2048U * 1024);
  EXPECT_EQ((*tree)[1].pid, 200U);
  EXPECT_EQ((*tree)[1].cpu_time, 1s);
  EXPECT_EQ((*tree)[2].pid, 300U);
  EXPECT_EQ((*tree)[2].working_set_bytes, std::nullopt);

  auto mem = probe->read_system_memory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total_bytes, 16'384'000'000U);
  EXPECT_EQ(mem->available_bytes, 7'168'000'000U);
  EXPECT_EQ(probe->sample_gpu(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Proc, FakeProcTree, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "FromChildLists" : "FromParents"; });

TEST_F(FakeProc, AGoneRootLeavesItsChildrenSampled) {
  add(200, stat_line(200, "child", 100, 0, 0), "VmRSS:\t4 kB\n");
  auto tree = open_proc_probe({100}, root_)->sample_tree();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1U);
  EXPECT_EQ((*tree)[0].pid, 200U);
}

TEST_F(FakeProc, MissingMemoryFiguresAreAnError) {
  std::ofstream(root_ / "meminfo") << "MemTotal: 100 kB\n";
  EXPECT_FALSE(open_proc_probe({1}, root_)->read_system_memory());
  EXPECT_FALSE(open_proc_probe({1}, root_ / "missing")->sample_tree());
}

TEST(RealProc, SeesThisProcessAndTheMachineMemory) {
  auto probe = open_proc_probe({});
  EXPECT_GE(probe->processor_count(), 1U);
  auto tree = probe->sample_tree();
  ASSERT_TRUE(tree);
  ASSERT_FALSE(tree->empty());
  EXPECT_EQ((*tree)[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE((*tree)[0].working_set_bytes.has_value());
  auto mem = probe->read_system_memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total_bytes, 0U);
  EXPECT_LE(mem->available_bytes, mem->total_bytes);
}

TEST(RealProc, SeesChildrenStartedByAnyThreadAndTheirChildren) {
  // The shell is started by a second thread, which lives until the end (the
  // child dies with the thread that started it), and starts the sleep.
  std::promise<pid_t> started;
  std::promise<void> done;
  std::thread starter([&] {
    testkit::child_process shell("/bin/sh", {"-c", "sleep 60 & wait"});
    started.set_value(shell.pid());
    done.get_future().wait();
  });
  const auto shell = static_cast<std::uint32_t>(started.get_future().get());
  auto probe = open_proc_probe({});
  std::vector<process_sample> tree;
  const bool seen = testkit::wait_until([&] {
    auto t = probe->sample_tree();
    if (!t) return false;
    tree = *t;
    // This process, the shell, and the shell's sleep.
    return tree.size() >= 3 && std::any_of(tree.begin(), tree.end(), [&](const auto& p) { return p.pid == shell; });
  });
  done.set_value();
  starter.join();
  ASSERT_TRUE(seen) << "the shell and its sleep never showed in a tree of " << tree.size();
  EXPECT_EQ(tree.front().pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(Sampler, StartsWithABaselineOnlyWhenTheFirstSampleWorks) {
  auto script = std::make_shared<test::probe_script>();
  script->tree = std::vector<process_sample>{proc(1, 2s)};
  resource_sampler ok(std::make_unique<test::fake_probe>(script));
  ASSERT_TRUE(ok.last());
  EXPECT_EQ(ok.last()->cpu, (cpu_time_map{{1, 2s}}));
  script->tree.reset();
  resource_sampler failed(std::make_unique<test::fake_probe>(script));
  EXPECT_FALSE(failed.last());
}

}  // namespace
}  // namespace cvn::resource
