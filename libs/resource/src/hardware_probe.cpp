/*
 * Builds a hardware_profile once per probe: the online processor count (at least 1), physical
 * memory in decimal megabytes, and optionally the graphics device with the most memory. A device
 * is looked for only when a server path is set and bundle_verified accepts it. run_listing then
 * runs that program with --list-devices, keeping its standard output under a time and size limit.
 * parse_device_listing splits that output into lines, parse_device_line reads each one, and the
 * largest total wins. std::call_once makes concurrent first callers wait for the one computation;
 * every call returns a copy of cached_.
 */
#include "cvn/resource/hardware_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "cvn/runtime/engine_pins.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/unique_fd.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace cvn::resource {
namespace {

// An optional leading '+', then only digits: "+12" gives 12; "", "12x" or a value past 64 bits
// gives nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs `program --list-devices` and returns its standard output, or nothing
// when it cannot start, exits other than 0, writes more than we accept or
// outlives `limit` (then it is killed).
std::optional<std::string> run_listing(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  // 1 MiB; more output than this makes the listing fail.
  constexpr std::size_t max_listing_bytes = 1 << 20;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  // Both ends close on every return. O_CLOEXEC keeps them out of the child, except the copy dup2
  // puts at its fd 1.
  unique_fd rd(pipefd[0]);
  unique_fd wr(pipefd[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  // Standard error is not read; sending it to the null device keeps a
  // chatty engine from blocking on a full pipe.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a kill at the deadline also reaches helpers.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what kill(-pid) at the deadline targets.
  posix_spawnattr_setpgroup(&attr, 0);

  const std::string path = program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("--list-devices"), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must close, or read would never see end of output and each listing
  // would run to the deadline.
  wr.reset();
  if (rc != 0) return std::nullopt;

  std::string out;
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded down to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that returns 0 has timed out; any other error also fails.
    if (pr <= 0) {
      failed = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_listing_bytes) {
      failed = true;
      break;
    }
  }
  // The whole group is killed only on failure; a normal end is just waited for.
  if (failed) ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the child in every case, retrying only on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The output counts only after a normal exit with status 0.
  if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// For example, 4,194,304 pages of 4096 bytes give 17,179,869,184 bytes, which decimal_mb turns
// into 17,179 MB. A sysconf failure gives 0.
std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace

std::optional<gpu_device> parse_device_line(std::string_view line) {
  line = cvn::trim_unicode_white_space(line);
  // The key ends at the first ": ". The memory group is the last " (" before the last ')'. So
  // "Dev0: Card (8192 MiB, 7000 MiB free)" gives "Card" with 8192.
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view text = line.substr(colon + 2);
  const auto open = text.rfind(" (");
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  const std::string_view name = cvn::trim_unicode_white_space(text.substr(0, open));
  std::string_view mem = text.substr(open + 2, close - open - 2);
  // Only the text before the first comma holds the total; the free figure is dropped.
  mem = cvn::trim_unicode_white_space(mem.substr(0, mem.find(',')));
  constexpr std::string_view unit = " MiB";
  if (mem.size() < unit.size() || mem.substr(mem.size() - unit.size()) != unit) return std::nullopt;
  auto total = parse_decimal(cvn::trim_unicode_white_space(mem.substr(0, mem.size() - unit.size())));
  if (!total) return std::nullopt;
  return gpu_device{std::string(name), *total};
}

std::optional<gpu_device> parse_device_listing(std::string_view listing) {
  // One invalid byte rejects the whole listing, not just its line.
  if (!cvn::is_valid_utf8(listing)) return std::nullopt;
  std::optional<gpu_device> best;
  while (!listing.empty()) {
    const auto eol = listing.find('\n');
    std::string_view line = listing.substr(0, eol);
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    // Strips a trailing CR, so CRLF output parses like LF output.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto dev = parse_device_line(line);
    // Strictly greater, so the first of equal totals stays; lines that do not parse are skipped.
    if (dev && (!best || dev->vram_mb > best->vram_mb)) best = std::move(dev);
  }
  return best;
}

bool gpu_bundle_pinned(const std::filesystem::path& server) {
  return runtime::resolve_pinned_engine(runtime::builtin_runtime_pins(), runtime::this_platform_key, server,
                                        std::string("vulkan"))
      .has_value();
}

hardware_profile hardware_probe::profile() {
  std::call_once(once_, [this] {
    hardware_profile p;
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // A sysconf error (-1) or 0 becomes 1.
    p.cpu_cores = n < 1 ? 1U : static_cast<std::uint32_t>(n);
    // The program runs only when a path is set, a check function exists and it returns true;
    // otherwise gpu stays absent.
    if (opts_.gpu_engine_server && opts_.bundle_verified && opts_.bundle_verified(*opts_.gpu_engine_server)) {
      if (auto listing = run_listing(*opts_.gpu_engine_server, opts_.listing_limit)) {
        p.gpu = parse_device_listing(*listing);
      }
    }
    p.ram_mb = decimal_mb(physical_memory_bytes());
    cached_ = std::move(p);
  });
  return cached_;
}

}  // namespace cvn::resource
