#include "cvn/resource/proc_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cvn::resource {
namespace {

namespace fs = std::filesystem;

// The whole of a small /proc file, read with plain system calls: the panel
// reads a few of them every second.
std::optional<std::string> read_small_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
  }
}

template <class T>
std::optional<T> parse_uint(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct stat_fields {
  std::uint32_t ppid = 0;
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... utime stime ...". The command
// name may hold blanks and parentheses, so fields are counted from the last
// ")". After it, field 0 is the state, 1 the parent, 11 utime, 12 stime.
std::optional<stat_fields> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> f;
  while (!rest.empty() && f.size() < 13) {
    const auto b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, e));
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  if (f.size() < 13) return std::nullopt;
  auto ppid = parse_uint<std::uint32_t>(f[1]);
  auto ut = parse_uint<std::uint64_t>(f[11]);
  auto st = parse_uint<std::uint64_t>(f[12]);
  if (!ppid || !ut || !st) return std::nullopt;
  return stat_fields{*ppid, *ut, *st};
}

// "Key:   1234 kB" from a /proc status-style file, in bytes.
std::optional<std::uint64_t> kb_field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    const auto b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::nullopt;
    line.remove_prefix(b);
    const auto e = line.find(' ');
    auto kb = parse_uint<std::uint64_t>(line.substr(0, e));
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

// The pids a list such as task/<tid>/children holds ("12 345 "); whatever
// does not read as a pid is skipped.
void append_pids(std::string_view text, std::vector<std::uint32_t>& out) {
  while (!text.empty()) {
    const auto b = text.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    text.remove_prefix(b);
    const auto e = std::min(text.find_first_of(" \n"), text.size());
    if (auto pid = parse_uint<std::uint32_t>(text.substr(0, e))) out.push_back(*pid);
    text.remove_prefix(e);
  }
}

class proc_probe final : public resource_probe {
 public:
  proc_probe(std::vector<std::uint32_t> roots, fs::path root) : roots_(std::move(roots)), proc_(std::move(root)) {
    if (roots_.empty()) roots_.push_back(static_cast<std::uint32_t>(::getpid()));
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    processors_ = n < 1 ? 1U : static_cast<std::uint32_t>(n);
    const long tick = ::sysconf(_SC_CLK_TCK);
    tick_ns_ = tick > 0 ? 1'000'000'000ULL / static_cast<std::uint64_t>(tick) : 10'000'000ULL;
    std::error_code ec;
    children_listed_ = fs::exists(proc_ / "thread-self" / "children", ec);
  }

  steady_time now() override { return std::chrono::steady_clock::now(); }
  std::uint32_t processor_count() override { return processors_; }

  cvn::result<std::vector<process_sample>, std::error_code> sample_tree() override {
    if (children_listed_) return walk_tree();
    return scan_tree();
  }

  cvn::result<struct system_memory, std::error_code> read_system_memory() override {
    auto text = read_small_file(proc_ / "meminfo");
    if (!text) return cvn::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    auto total = kb_field(*text, "MemTotal");
    auto avail = kb_field(*text, "MemAvailable");
    if (!total || !avail) return cvn::unexpected(std::make_error_code(std::errc::bad_message));
    return resource::system_memory{*total, *avail};
  }

  std::optional<gpu_sample> sample_gpu() override { return std::nullopt; }

 private:
  process_sample sample_of(std::uint32_t pid, const stat_fields& st) const {
    process_sample s;
    s.pid = pid;
    const std::uint64_t ticks = st.utime_ticks + st.stime_ticks;
    s.cpu_time = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * tick_ns_));
    if (auto status = read_small_file(proc_ / std::to_string(pid) / "status")) {
      s.working_set_bytes = kb_field(*status, "VmRSS");
    }
    return s;
  }

  // The tree from the kernel's lists of each thread's children: it reads the
  // tree's own processes only, where a scan reads every process of the
  // machine (hundreds on a desktop) once a second for the panel.
  cvn::result<std::vector<process_sample>, std::error_code> walk_tree() const {
    std::vector<process_sample> out;
    std::unordered_set<std::uint32_t> seen;
    std::deque<std::uint32_t> queue;
    for (auto r : roots_) {
      if (seen.insert(r).second) queue.push_back(r);
    }
    std::vector<std::uint32_t> children;
    while (!queue.empty()) {
      const auto pid = queue.front();
      queue.pop_front();
      const fs::path dir = proc_ / std::to_string(pid);
      auto text = read_small_file(dir / "stat");
      if (!text) continue;  // gone
      auto st = parse_stat(*text);
      if (!st) continue;
      out.push_back(sample_of(pid, *st));
      // Any thread may have started a child, and each thread lists its own.
      children.clear();
      std::error_code ec;
      for (fs::directory_iterator task(dir / "task", ec), end; !ec && task != end; task.increment(ec)) {
        if (auto list = read_small_file(task->path() / "children")) append_pids(*list, children);
      }
      std::sort(children.begin(), children.end());
      for (auto c : children) {
        if (seen.insert(c).second) queue.push_back(c);
      }
    }
    return out;
  }

  // The tree from every process's parent, for a kernel without the lists.
  cvn::result<std::vector<process_sample>, std::error_code> scan_tree() const {
    std::error_code ec;
    fs::directory_iterator it(proc_, ec);
    if (ec) return cvn::unexpected(ec);
    std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
    std::unordered_map<std::uint32_t, stat_fields> stats;
    for (const auto& entry : it) {
      auto pid = parse_uint<std::uint32_t>(entry.path().filename().native());
      if (!pid) continue;
      auto text = read_small_file(entry.path() / "stat");
      if (!text) continue;  // exited while we walked
      auto st = parse_stat(*text);
      if (!st) continue;
      parent_of.insert_or_assign(*pid, st->ppid);
      stats.insert_or_assign(*pid, *st);
    }
    std::vector<process_sample> out;
    for (auto pid : collect_descendants(roots_, parent_of)) {
      auto st = stats.find(pid);
      if (st == stats.end()) continue;  // a root that is gone
      out.push_back(sample_of(pid, st->second));
    }
    return out;
  }

  std::vector<std::uint32_t> roots_;
  fs::path proc_;
  std::uint32_t processors_ = 1;
  std::uint64_t tick_ns_ = 10'000'000;
  // Whether the kernel lists each thread's children (task/<tid>/children).
  bool children_listed_ = false;
};

}  // namespace

std::unique_ptr<resource_probe> open_proc_probe(std::vector<std::uint32_t> roots, fs::path proc_root) {
  return std::make_unique<proc_probe>(std::move(roots), std::move(proc_root));
}

}  // namespace cvn::resource
