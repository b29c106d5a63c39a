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
#include <optional>
#include <string>
#include <system_error>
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
// (the supervisor does both explicitly). kill_group may be called from any
// thread while one caller waits; the other members are for one caller at a
// time.
class launched_process {
 public:
  launched_process() noexcept;
  launched_process(pid_t pid, int pidfd);
  ~launched_process();
  launched_process(launched_process&&) noexcept;
  launched_process& operator=(launched_process&&) = delete;
  launched_process(const launched_process&) = delete;
  launched_process& operator=(const launched_process&) = delete;

  pid_t pid() const noexcept;

  // SIGKILL to the process and its group. Safe against id reuse: the signal
  // goes through the pidfd, the group is signalled only while the leader is
  // unreaped (its id, and thereby the group's, cannot be reused until then),
  // and reaping waits for a signal under way. Does nothing once reaped.
  void kill_group() noexcept;

  // Reaps the process if it has ended, without blocking: its wait status
  // (the same on every later call), nothing while it runs, or the errno of
  // waitpid (ECHILD: it is not this program's child to reap).
  cvn::result<std::optional<int>, std::error_code> try_reap();

  // Waits (asynchronously, on the caller's executor) for the process to end,
  // reaps it and returns its wait status. Returns only once the process has
  // been reaped, or with try_reap's error: a wake of the wait is taken as a
  // reason to look, never as the end itself.
  asio::awaitable<cvn::result<int, std::error_code>> wait_exit();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Forks and executes `spec` on the launcher thread; the caller resumes on its
// own executor. Fails with the errno of fork, pidfd_open or exec (an exec
// failure is reported by the child through a close-on-exec pipe).
asio::awaitable<cvn::result<launched_process, std::error_code>> launch_process(launch_spec spec);

}  // namespace cvn::runtime
