#include "cvn/runtime/engine_jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "pidfd.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace cvn::runtime {
namespace {

constexpr std::size_t max_ids_per_job = 1024;

// True once the process behind `pidfd` has exited (or the fd is unusable, or
// was released after the exit: -1).
bool leader_exited(int pidfd) {
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r != 0;
}

// The process group of `pid` from /proc/PID/stat, or -1. The command name in
// parentheses may hold blanks and ')', so fields are counted from its last ')'.
pid_t process_group_of(const std::string& pid_dir) {
  std::ifstream in("/proc/" + pid_dir + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // After ")": state, ppid, pgrp.
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return -1;
  return static_cast<pid_t>(pgrp);
}

// Every process in group `pgid`, read from /proc; at most max_ids_per_job + 1
// so that an oversized group can be recognised.
std::vector<std::uint32_t> group_members(pid_t pgid) {
  std::vector<std::uint32_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (process_group_of(name) == pgid) {
      out.push_back(static_cast<std::uint32_t>(std::stoul(name)));
      if (out.size() > max_ids_per_job) break;
    }
  }
  ::closedir(d);
  return out;
}

// Sets the soft limit only: a hard limit, once lowered, could not be raised
// again without CAP_SYS_RESOURCE, and a later cap may be larger.
int set_data_limit(pid_t pid, std::uint64_t cap) {
  rlimit old{};
  if (::prlimit(pid, RLIMIT_DATA, nullptr, &old) != 0) return errno;
  rlimit lim = old;
  lim.rlim_cur = std::min<rlim_t>(cap, old.rlim_max);
  return ::prlimit(pid, RLIMIT_DATA, &lim, nullptr) == 0 ? 0 : errno;
}

}  // namespace

std::string os_error_text(int os_error) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(os_error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

std::string display_text(const job_error& e) {
  if (e.code == job_errc::zero_cap) return std::string(display_text(e.code));
  return std::string(display_text(e.code)) + "(" + std::to_string(e.pid) + "): " + os_error_text(e.os_error);
}

engine_job_registry& engine_job_registry::instance() {
  static engine_job_registry registry;
  return registry;
}

engine_job_registry::~engine_job_registry() {
  for (const auto& j : jobs_)
    if (j.pidfd >= 0) ::close(j.pidfd);
}

cvn::result<void, job_error> engine_job_registry::assign_to_job(std::uint32_t pid) {
  const auto p = static_cast<pid_t>(pid);
  const int fd = static_cast<int>(detail::pidfd_open(p));
  if (fd < 0) return unexpected(job_error{job_errc::open_process, pid, errno});
  if (::getpgid(p) != p && ::setpgid(p, p) != 0) {
    const int e = errno;
    ::close(fd);
    return unexpected(job_error{job_errc::set_group, pid, e});
  }
  if (const auto cap = memory_cap_.load(); cap != 0) {
    if (const int e = set_data_limit(p, cap); e != 0) {
      ::close(fd);
      return unexpected(job_error{job_errc::set_limits, pid, e});
    }
  }
  std::lock_guard lock(mu_);
  // The descriptors of jobs whose leader has exited go now: a node that
  // starts and stops its engine again and again would otherwise hold one
  // more descriptor for every launch. The entries stay (they still count).
  for (auto& j : jobs_) {
    if (j.pidfd >= 0 && leader_exited(j.pidfd)) {
      ::close(j.pidfd);
      j.pidfd = -1;
    }
  }
  jobs_.push_back(job{p, fd});
  return {};
}

cvn::result<std::uint64_t, job_error> engine_job_registry::apply_tree_memory_cap(std::uint64_t cap_bytes) {
  if (cap_bytes == 0) return unexpected(job_error{job_errc::zero_cap, 0, 0});
  // Stored first so every job created from now on gets the cap even if a
  // write below fails.
  memory_cap_.exchange(cap_bytes);
  std::lock_guard lock(mu_);
  std::uint64_t updated = 0;
  for (const auto& j : jobs_) {
    bool ok = true;
    if (!leader_exited(j.pidfd)) {
      for (auto member : group_members(j.pgid)) {
        if (set_data_limit(static_cast<pid_t>(member), cap_bytes) != 0) ok = false;
      }
    }
    if (ok) ++updated;
  }
  return updated;
}

std::vector<std::uint32_t> engine_job_registry::list_job_process_ids() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& j : jobs_) {
      // A group id is only trusted while its leader has not been reaped; a
      // leader that exited makes the id free for reuse.
      if (leader_exited(j.pidfd)) continue;
      auto members = group_members(j.pgid);
      if (members.size() > max_ids_per_job) continue;
      ids.insert(ids.end(), members.begin(), members.end());
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::uint64_t engine_job_registry::close_engine_jobs() {
  std::vector<job> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(jobs_);
  }
  std::uint64_t closed = 0;
  for (const auto& j : taken) {
    if (!leader_exited(j.pidfd)) {
      detail::pidfd_send_signal(j.pidfd, SIGKILL);
      ::kill(-j.pgid, SIGKILL);  // the rest of the group, if the engine forked
    }
    if (j.pidfd < 0 || ::close(j.pidfd) == 0) ++closed;
  }
  return closed;
}

}  // namespace cvn::runtime
