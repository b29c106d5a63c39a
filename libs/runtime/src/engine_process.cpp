#include "cvn/runtime/engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "pidfd.hpp"
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

extern char** environ;

namespace cvn::runtime {
namespace {

// The thread every engine is forked from. Function-local so it starts on
// first use; it is joined at static destruction, which is also when the
// children it created receive their death signal.
asio::thread_pool& launcher() {
  static asio::thread_pool pool(1);
  return pool;
}

// The variables of the program's environment the engine gets: where the
// user's home and temporary folders are (the Vulkan loader and the GPU
// drivers find their configuration and caches through HOME and the XDG
// folders), the search path, the time zone and the locale. Nothing else
// passes: not the loader's LD_ variables, not LLAMA_ARG_ variables that
// would change the engine's own settings (its bind address among them), and
// no secret of the program's.
bool engine_may_inherit(std::string_view name) {
  static constexpr std::string_view exact[] = {
      "PATH",           "HOME",          "TMPDIR",          "TZ",
      "LANG",           "LANGUAGE",      "XDG_CACHE_HOME",  "XDG_CONFIG_HOME",
      "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",   "XDG_RUNTIME_DIR"};
  for (auto n : exact) {
    if (name == n) return true;
  }
  return name.starts_with("LC_");
}

std::vector<std::string> child_environment(const launch_spec& spec) {
  std::vector<std::string> out;
  auto passes = [&](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    if (!engine_may_inherit(name)) return false;
    for (const auto& [k, v] : spec.env) {
      if (name == k) return false;
    }
    return true;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (passes(*e)) out.emplace_back(*e);
  }
  for (const auto& [k, v] : spec.env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs on the launcher thread.
cvn::result<launched_process, std::error_code> fork_exec(const launch_spec& spec) {
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program.string());
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  auto envp_s = child_environment(spec);
  auto argv = pointers(argv_s);
  auto envp = pointers(envp_s);
  const std::string program = spec.program.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(std::error_code(errno, std::system_category()));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return unexpected(std::error_code(e, std::system_category()));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    ::close(report[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the program died before prctl
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // worker threads block all signals
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (spec.memory_cap_bytes != 0) {
      rlimit lim{};
      if (::getrlimit(RLIMIT_DATA, &lim) == 0) {
        lim.rlim_cur = spec.memory_cap_bytes < lim.rlim_max ? spec.memory_cap_bytes : lim.rlim_max;
        ::setrlimit(RLIMIT_DATA, &lim);  // soft limit, as engine_job_registry sets it
      }
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    // Nothing of the program (sockets, the state database) leaks into the
    // engine; the report pipe closes itself at exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return unexpected(std::error_code(child_errno, std::system_category()));
  }
  const int fd = static_cast<int>(detail::pidfd_open(pid));
  if (fd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return unexpected(std::error_code(e, std::system_category()));
  }
  return launched_process(pid, fd);
}

}  // namespace

struct launched_process::state {
  std::mutex mu;  // orders a signal before the reap that frees the ids
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<int> status;  // the wait status, once reaped; under mu
};

launched_process::launched_process() noexcept = default;
launched_process::launched_process(launched_process&&) noexcept = default;

launched_process::launched_process(pid_t pid, int pidfd) : s_(std::make_unique<state>()) {
  s_->pid = pid;
  s_->pidfd = pidfd;
}

launched_process::~launched_process() {
  if (s_ && s_->pidfd >= 0) ::close(s_->pidfd);
}

pid_t launched_process::pid() const noexcept { return s_ ? s_->pid : -1; }

void launched_process::kill_group() noexcept {
  if (!s_ || s_->pidfd < 0) return;
  std::lock_guard lock(s_->mu);
  if (s_->status) return;
  detail::pidfd_send_signal(s_->pidfd, SIGKILL);
  ::kill(-s_->pid, SIGKILL);
}

cvn::result<std::optional<int>, std::error_code> launched_process::try_reap() {
  if (!s_ || s_->pid < 0) return unexpected(std::error_code(ECHILD, std::system_category()));
  std::lock_guard lock(s_->mu);
  if (s_->status) return s_->status;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(s_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return unexpected(std::error_code(errno, std::system_category()));
  if (r == 0) return std::optional<int>{};
  s_->status = status;
  return s_->status;
}

namespace {

// While a descriptor wait cannot be set up (no descriptor to spare), the
// process is looked at this often instead.
constexpr std::chrono::milliseconds reap_poll_interval{100};

// Starts a wait for `d` (a pidfd) to become readable, which it does once the
// process has ended. Asio registers descriptors edge-triggered, so an exit
// whose edge the reactor saw before the wait was queued would never wake it:
// once the wait is queued the descriptor is looked at directly, and a wait
// for an end that already happened is cancelled, which completes it.
struct pidfd_wake {
  asio::posix::stream_descriptor& d;
  template <class Handler>
  void operator()(Handler&& handler) const {
    d.async_wait(asio::posix::stream_descriptor::wait_read, std::forward<Handler>(handler));
    pollfd p{d.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      boost::system::error_code ignored;
      d.cancel(ignored);
    }
  }
};

}  // namespace

asio::awaitable<cvn::result<int, std::error_code>> launched_process::wait_exit() {
  auto ex = co_await asio::this_coro::executor;
  // A wake is a reason to look, not an answer: the reactor may run an event
  // read for a descriptor that was closed meanwhile on the state it then
  // gave this one, and a wait on readiness completes on any event. Only the
  // reap says the process has ended.
  asio::posix::stream_descriptor d(ex);
  if (s_ && s_->pidfd >= 0) {
    // A duplicate, which Asio may close, so that the pidfd stays this
    // object's for kill_group.
    const int dup_fd = ::fcntl(s_->pidfd, F_DUPFD_CLOEXEC, 0);
    boost::system::error_code ec;
    if (dup_fd >= 0) {
      d.assign(dup_fd, ec);
      if (ec) ::close(dup_fd);
    }
  }
  asio::steady_timer pause(ex);
  for (;;) {
    auto now = try_reap();
    if (!now) co_return unexpected(now.error());
    if (*now) co_return **now;
    boost::system::error_code ec;
    if (d.is_open()) {
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(pidfd_wake{d}, token);
    } else {
      pause.expires_after(reap_poll_interval);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::awaitable<cvn::result<launched_process, std::error_code>> launch_process(launch_spec spec) {
  // The function object is a named local: GCC 12 destroys some temporaries
  // of a co_await full-expression twice.
  auto work = [spec = std::move(spec)]() -> asio::awaitable<cvn::result<launched_process, std::error_code>> {
    co_return fork_exec(spec);
  };
  auto result = co_await asio::co_spawn(launcher().get_executor(), std::move(work), asio::use_awaitable);
  co_return result;
}

}  // namespace cvn::runtime
