#pragma once
// Launching an engine process so that it cannot outlive the program, and
// waiting for it without blocking an executor thread.
//
// The fork happens on one launcher thread that lives until the program ends:
// PR_SET_PDEATHSIG fires when the thread that created the child ends, so a
// child forked from a worker thread could be killed by that thread's exit,
// or survive it. The child becomes the leader of its own process group, gets
// SIGKILL when the launcher thread (the program) dies, has its signal mask
// and dispositions reset, standard streams on /dev/null, every inherited
// descriptor closed, and an environment of its own: of the program's
// variables only the few an engine needs (home, temporary and XDG folders,
// PATH, time zone, locale), so neither LD_PRELOAD nor LD_LIBRARY_PATH
// reaches it (only the verified engine libraries load), nor anything else of
// the program's, plus the launch's own variables.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime {

struct launch_spec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to (or replacing in) what the engine inherits of the program's
  // environment.
  std::vector<std::pair<std::string, std::string>> env;
  // RLIMIT_DATA set in the child before exec; 0 for none.
  std::uint64_t memory_cap_bytes = 0;
};

// A launched child. Owns its pidfd; the destructor neither kills nor reaps
// (the supervisor does both explicitly).
class launched_process {
 public:
  launched_process() noexcept : pid_(-1), pidfd_(-1) {}
  launched_process(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  ~launched_process();
  launched_process(launched_process&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)) {}
  launched_process& operator=(launched_process&&) = delete;
  launched_process(const launched_process&) = delete;
  launched_process& operator=(const launched_process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // SIGKILL to the process and its group. Safe against id reuse: the signal
  // goes through the pidfd, and the group is signalled only while the
  // unreaped leader still holds its id.
  void kill_group() noexcept;

  // Waits (asynchronously, on the caller's executor) for the process to end,
  // reaps it and returns its wait status; an error code if waiting failed.
  asio::awaitable<cvn::result<int, std::error_code>> wait_exit();

 private:
  pid_t pid_;
  int pidfd_;
};

// Forks and executes `spec` on the launcher thread; the caller resumes on its
// own executor. Fails with the errno of fork, pidfd_open or exec (an exec
// failure is reported by the child through a close-on-exec pipe).
asio::awaitable<cvn::result<launched_process, std::error_code>> launch_process(launch_spec spec);

}  // namespace cvn::runtime
