/*
 * Launches a program as a child in a process group of its own, optionally with stdout and stderr
 * going to a log file, and stops it by signalling that whole group: SIGTERM first, then SIGKILL
 * once a grace period runs out. running() and stop() both reap through waitpid and store the wait
 * status, so whichever sees the exit first sets reaped_, and later calls make no more waitpid
 * calls. exit_code_of polls running() and turns the stored status into a shell-style code.
 * one_processor_for_children pins the calling process to its highest allowed CPU for the object's
 * lifetime, and children forked meanwhile inherit that mask.
 */
#include "cvn/testkit/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace cvn::testkit {

child_process::child_process(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& log_path) {
  // argv is built before fork because the child may only make async-signal-safe calls; the strings
  // in argv_storage stay alive until execv, since the child either execs or exits inside this
  // scope.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int log_fd = -1;
  if (log_path) {
    // O_CLOEXEC keeps this descriptor out of the executed program; the copies that dup2 makes on
    // stdout and stderr do not carry the flag, so only they survive exec.
    log_fd = ::open(log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::system_error(errno, std::generic_category(), "open log");
  }
  // Taken before fork, so the child can tell whether this process already died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    int e = errno;
    if (log_fd >= 0) ::close(log_fd);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, the death signal would never come, so the child
    // gives up with 127 instead of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    if (log_fd >= 0) {
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // The parent's copy is no longer needed; the child holds its own.
  if (log_fd >= 0) ::close(log_fd);
}

child_process::~child_process() { stop(std::chrono::milliseconds(500)); }

// Non-blocking check. Once the child is reaped, the answer stays false without calling waitpid
// again.
bool child_process::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return !reaped_;
}

// Returns nullopt when no child was started or it was already reaped, otherwise the raw wait
// status. Signals go to -pid_, the group the child created with setpgid. The loop checks every 10
// ms, so a 500 ms grace allows about 50 checks before the SIGKILL and the blocking wait.
std::optional<int> child_process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  ::kill(-pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      ::kill(-pid_, SIGKILL);  // anything the child left in its group
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  status_ = status;
  return status;
}

// Returns -1 if the child still runs after `limit`, the exit code after a normal exit, and
// otherwise 128 plus the signal number, so a child killed by SIGKILL (9) gives 137.
int exit_code_of(child_process& p, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (p.running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int status = *p.wait_status();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Picks the highest-numbered CPU in the current mask. If reading or setting the mask fails,
// pinned_ stays false and the destructor leaves the mask alone.
one_processor_for_children::one_processor_for_children() {
  if (::sched_getaffinity(0, sizeof(before_), &before_) != 0) return;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before_)) last = cpu;
  }
  if (last < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
}

// The mask saved in before_ is restored only if pinning succeeded.
one_processor_for_children::~one_processor_for_children() {
  if (pinned_) ::sched_setaffinity(0, sizeof(before_), &before_);
}

}  // namespace cvn::testkit
