#pragma once
// The engine job registry: every engine server process the node launches is
// the leader of a process group of its own (its "job"). The registry holds
// one entry per launch, restarts included, and can kill every job at once,
// arm a per-process memory cap on all of them, and list their processes.
//
// Dying with the program is the launcher's part (PR_SET_PDEATHSIG from a
// thread that lives as long as the process, see engine_process.hpp); the
// registry covers the orderly paths (an update closing every engine first)
// and the resource governor's cap.
//
// One per process, created on first use, never destroyed. All operations are
// short and synchronous and may be called from any thread; its lock is held
// only around the list and the per-job system calls, never across a wait.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::runtime {

enum class job_errc {
  open_process = 1,  // pidfd_open of the process failed
  set_group,         // the process is not a group leader and cannot become one
  set_limits,        // prlimit refused the memory cap
  zero_cap,          // a cap of 0 would fail every allocation
};

constexpr std::string_view display_text(job_errc e) noexcept {
  switch (e) {
    case job_errc::open_process: return "pidfd_open";
    case job_errc::set_group: return "setpgid";
    case job_errc::set_limits: return "prlimit";
    case job_errc::zero_cap: return "apply_tree_memory_cap: 0 is not a cap (0 would fail every allocation)";
  }
  return "unknown error";
}

struct job_error {
  job_errc code = job_errc::open_process;
  std::uint32_t pid = 0;  // the process concerned, when one is
  int os_error = 0;       // errno of the failed call

  friend bool operator==(const job_error&, const job_error&) = default;
};

// "pidfd_open(42): No such process (os error 3)"; the zero-cap text alone.
std::string display_text(const job_error& e);

// The system's text for an errno, then " (os error N)".
std::string os_error_text(int os_error);

class engine_job_registry {
 public:
  static engine_job_registry& instance();

  engine_job_registry() = default;
  ~engine_job_registry();
  engine_job_registry(const engine_job_registry&) = delete;
  engine_job_registry& operator=(const engine_job_registry&) = delete;

  // Registers the launched process `pid` (a child of this program) as a job:
  // makes it a group leader if it is not one yet, applies the current cap,
  // and keeps a pidfd to it so that later signals never reach a reused id.
  cvn::result<void, job_error> assign_to_job(std::uint32_t pid);

  // Arms `cap_bytes` (the soft RLIMIT_DATA: the private writable memory each process
  // may map, the closest match to committed memory) on every process of
  // every registered job, and on every job created from now on. Returns how
  // many jobs took the cap; a job whose processes refuse it is skipped.
  cvn::result<std::uint64_t, job_error> apply_tree_memory_cap(std::uint64_t cap_bytes);

  // Process ids of every live job, ascending, without duplicates. A job whose
  // leader has exited contributes nothing; one with more than 1024 processes
  // contributes nothing either.
  std::vector<std::uint32_t> list_job_process_ids();

  // Kills every registered job and empties the registry; returns the number
  // of jobs released cleanly.
  std::uint64_t close_engine_jobs();

  // The armed cap in bytes; 0 while none is armed.
  std::uint64_t memory_cap() const noexcept { return memory_cap_.load(); }

 private:
  struct job {
    pid_t pgid = -1;
    int pidfd = -1;  // of the group leader; readable once it has exited; -1 once released after the exit
  };
  std::mutex mu_;
  std::vector<job> jobs_;
  std::atomic<std::uint64_t> memory_cap_{0};
};

}  // namespace cvn::runtime
