#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvn::testkit {

// A program started by a test in a process group of its own. The child is
// told to die with the test (PR_SET_PDEATHSIG), and the destructor kills the
// whole group, so nothing a test starts outlives it. Standard output and
// error go to `log_path` when one is given.
class child_process {
 public:
  child_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::optional<std::filesystem::path>& log_path = std::nullopt);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // True while the child runs; reaps it once it has exited.
  bool running();

  // The wait status once the child has been reaped by running() or stop().
  std::optional<int> wait_status() const noexcept { return reaped_ ? std::optional<int>(status_) : std::nullopt; }

  // Sends SIGTERM to the group, waits up to `grace`, then SIGKILL. Returns
  // the wait status, or nothing if the child was already reaped.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// While it lives, programs the calling thread starts run on one processor:
// the last of those this thread may use. A program that starts an engine
// with its default thread count then runs one worker, which never waits on
// another at a barrier, however busy the machine is with other tests. The
// thread's own processors are restored at the end.
class one_processor_for_children {
 public:
  one_processor_for_children();
  ~one_processor_for_children();
  one_processor_for_children(const one_processor_for_children&) = delete;
  one_processor_for_children& operator=(const one_processor_for_children&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// Waits up to `limit` for the child to end and answers its exit code, or 128
// plus the signal that ended it; -1 while it still runs.
int exit_code_of(child_process& p, std::chrono::steady_clock::duration limit);

}  // namespace cvn::testkit
