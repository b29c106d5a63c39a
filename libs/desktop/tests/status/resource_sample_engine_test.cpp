// The resource readout with the real engine server on the tiny model in the
// engine job registry, as hosting runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "command_fixture.hpp"
#include "cvn/desktop/status/resource_sample.hpp"
#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/runtime/engine_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/ports.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::command_fixture;

std::vector<std::uint32_t> monitored(const command_fixture& f) {
  // Read between calls, when no sampling holds the cell.
  const auto& monitor = f.state->panel_monitor->monitor;
  return monitor ? monitor->roots : std::vector<std::uint32_t>{};
}

TEST(ResourceSampleEngine, AnEngineJoiningTheJobsRestartsTheInterval) {
  command_fixture f;
  auto sample = [&] {
    auto got = f.run(resource_sample_command(f.ctx()));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : json();
  };
  const auto own = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(sample()["process_tree_cpu_percent"], nullptr);
  EXPECT_TRUE(sample()["process_tree_cpu_percent"].is_number());
  EXPECT_EQ(monitored(f), std::vector<std::uint32_t>{own});

  auto launched = f.run(runtime::launch_process(
      {testkit::engine_server_path(),
       {"-m", testkit::tiny_model_path().string(), "--host", "127.0.0.1", "--port",
        std::to_string(testkit::free_tcp_port()), "-c", "256"},
       {},
       0}));
  ASSERT_TRUE(launched) << launched.error().message();
  auto& jobs = runtime::engine_job_registry::instance();
  ASSERT_TRUE(jobs.assign_to_job(static_cast<std::uint32_t>(launched->pid())));

  // A new process set: a new monitor and no figure; then one again.
  const json joined = sample();
  const auto roots = monitored(f);
  EXPECT_NE(std::find(roots.begin(), roots.end(), static_cast<std::uint32_t>(launched->pid())), roots.end());
  EXPECT_EQ(joined["process_tree_cpu_percent"], nullptr);
  EXPECT_TRUE(sample()["process_tree_cpu_percent"].is_number());

  jobs.close_engine_jobs();
  EXPECT_TRUE(f.run(launched->wait_exit()));
}

}  // namespace
}  // namespace cvn::desktop
