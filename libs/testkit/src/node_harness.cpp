/*
 * Starts node driver programs as child processes and talks to each over line-delimited JSON on its
 * stdin and stdout. driver_node forks the driver into its own process group, optionally inside a
 * network namespace. A reader thread sorts each output line into events or into answers keyed by
 * request id, and wakes waiters through one condition variable. call writes a request and waits
 * for its answer; wait_ready and wait_event wait on the same state. node_harness keeps one driver
 * per name, each with its own home directory and hub settings, while footprint_of and
 * child_pids_named measure processes through /proc.
 */
#include "cvn/testkit/node_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cvn/testkit/engine_files.hpp"

// The process environment, copied into each child's environment below.
extern char** environ;

namespace cvn::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes all of `text`; false when the pipe is gone.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero, or an error other than EINTR, returns false.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The environment of a child: ours, with the variables that place the data
// directory or the hub replaced.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  // A map keeps one value per name, so a later pair in set replaces an earlier one or the
  // inherited value, and the result comes out sorted by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first =, so a value may itself contain =.
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Dropped even when set does not put it back.
  vars.erase("LOCALAPPDATA");
  for (const auto& [k, v] : set) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// Forks the driver with its stdin and stdout piped to this object and its stderr appended to
// driver.log in home, then starts the reader thread. Throws if the namespace, the pipes or the
// fork fail.
driver_node::driver_node(const fs::path& driver, const fs::path& home,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<std::string>& args, const std::string& netns)
    : home_(home) {
  // The namespace is opened here so that the child only has to enter it.
  int netns_fd = -1;
  if (!netns.empty()) {
    netns_fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd < 0) throw std::runtime_error("network namespace " + netns + ": " + std::strerror(errno));
  }
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    if (netns_fd >= 0) ::close(netns_fd);
    throw std::runtime_error("pipe: " + std::string(std::strerror(e)));
  }
  // Everything the child needs is made before fork: only async-signal-safe
  // calls follow in the child.
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = driver.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Built here too, since building a string in the child would allocate after fork.
  const std::string log = (home / "driver.log").string();
  // Compared in the child to catch a parent that died before PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    const int e = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], netns_fd})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("fork: " + std::string(std::strerror(e)));
  }
  // Child: it gets its own process group, so kill can signal the driver and everything it starts
  // at once, and it is sent SIGKILL if this process ends.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A changed parent means the parent had already exited, and the death signal would never come.
    if (::getppid() != parent) ::_exit(127);
    // 126 marks a failed namespace entry, and 127 a failed exec.
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // If the log can't be opened, stderr stays the test's own.
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    // Nothing else of the test's goes with the driver: an inherited listening
    // socket would keep the test's hub port taken after the hub closed it.
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // The parent sets the group too, so the group exists before any kill whichever side runs first.
  // The namespace descriptor and the child's pipe ends are no longer needed here.
  if (netns_fd >= 0) ::close(netns_fd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  // The reader owns the stdout read end and closes it when it ends.
  reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd); });
}

// Closes input, waits up to 50 × 100 ms = 5 s for the driver to exit, then kills its group. The
// reader is joined last, once output has ended.
driver_node::~driver_node() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  // The driver ends when its input closes; a moment's grace, then the group.
  for (int i = 0; i < 50 && running(); ++i) ::usleep(100'000);
  kill();
  if (reader_.joinable()) reader_.join();
}

void driver_node::read_loop(int fd) {
  // Holds the text after the last newline until the rest of its line arrives.
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Parsed without exceptions: bad JSON gives a discarded value, which is not an object and is
      // skipped.
      json line = json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!line.is_object()) continue;
      std::lock_guard lock(mutex_);
      // Events are kept in arrival order and never removed; driver-ready also sets the ready flag.
      if (line.contains("event") && line["event"].is_string()) {
        if (line["event"] == "driver-ready") ready_ = true;
        events_.push_back(
            {line["event"].get<std::string>(), line.value("payload", json()), std::chrono::steady_clock::now()});
      } else if (line.contains("id") && line["id"].is_number_unsigned()) {
        const auto id = line["id"].get<std::uint64_t>();
        answers_[id] = std::move(line);
      }
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // End of output: every waiter is woken and sees ended_.
  ended_ = true;
  changed_.notify_all();
}

// True only if driver-ready arrived within limit; a driver that ended, or a timeout, gives false.
bool driver_node::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ready_ || ended_; }) && ready_;
}

result<json, std::string> driver_node::call(const std::string& cmd, json args,
                                            std::chrono::milliseconds limit) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // Ids come from a counter read under the mutex, so concurrent calls never share one.
    id = next_id_++;
  }
  const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
  // The write happens without the lock, so the reader can keep filing lines in the meantime.
  if (to_child_ < 0 || !write_all(to_child_, line)) return unexpected(std::string("the node has exited"));
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return answers_.count(id) > 0 || ended_; }))
    return unexpected("no answer to " + cmd + " within the limit");
  auto it = answers_.find(id);
  // Woken by ended_ with no answer for this id.
  if (it == answers_.end()) return unexpected(std::string("the node has exited"));
  json answer = std::move(it->second);
  answers_.erase(it);
  // An answer carrying error fails with that text. Otherwise its ok value is returned, or null
  // JSON if there is none.
  if (answer.contains("error")) return unexpected(answer["error"].get<std::string>());
  return answer.value("ok", json());
}

std::vector<driver_event> driver_node::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Matches against every event recorded so far, including those from before this call, so an event
// that has already come is found at once.
std::optional<driver_event> driver_node::wait_event(const std::string& name,
                                                    const std::function<bool(const json&)>& match,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<driver_event> found;
  // Waits for a match, the end of output or the limit; a null match accepts any payload under that
  // name.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& e : events_) {
      if (e.name == name && (!match || match(e.payload))) {
        found = e;
        return true;
      }
    }
    return ended_;
  });
  // Empty on timeout, or when the driver ended with no match.
  return found;
}

std::vector<json> driver_node::log_events(const std::string& name) const {
  std::vector<json> out;
  // A missing file gives no events, and lines that are not JSON objects are skipped.
  std::ifstream in(data_dir() / "logs" / "node.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == name) out.push_back(std::move(j));
  }
  return out;
}

// Polls without blocking; any waitpid result other than 0, an error included, marks the driver as
// reaped.
bool driver_node::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  reaped_ = true;
  return false;
}

void driver_node::kill() {
  if (pid_ <= 0) return;
  // Once reaped, the id may name another process: no signal then.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    // The whole group is killed, then the driver itself is waited for.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Closing input makes a later call fail at once with the node has exited.
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

node_harness::node_harness(fs::path driver, hub_endpoint hub)
    : driver_(std::move(driver)), hub_(std::move(hub)) {}

// The drivers are stopped before the rest of the harness is destroyed.
node_harness::~node_harness() { nodes_.clear(); }

// Starts name in dir_/name, replacing any node of that name, and returns it once it is ready.
// Throws with the driver log if the node never gets ready.
driver_node& node_harness::start_node(const std::string& name, node_options options) {
  const fs::path home = dir_ / name;
  fs::create_directories(home);
  std::vector<std::pair<std::string, std::string>> env{
      {"HOME", home.string()},
      {"CVN_HUB_URL", hub_.url},
      {"CVN_HUB_KEY_HEX", hub_.key_hex},
      // Names resolve through the system (nothing here is looked up outside
      // the machine); no update check; the route probe picks loopback.
      {"CVN_DNS", "system"},
      {"CVN_NO_AUTOUPDATE", "1"},
      {"CVN_ROUTE_PROBE_ADDR", "127.0.0.1:80"}};
  if (!hub_.model_hub_url.empty()) env.emplace_back("CVN_MODEL_HUB_URL", hub_.model_hub_url);
  // Appended last; since child_environment keeps the last value per name, the test's env overrides
  // the defaults above.
  env.insert(env.end(), options.env.begin(), options.env.end());
  // Any old node of this name is stopped before the new one starts, which frees its process and
  // ports.
  nodes_.erase(name);
  // The node's engine runs one worker, as every test engine does, unless
  // the test names a count of its own.
  std::vector<std::string> args = options.driver_args;
  if (std::find(args.begin(), args.end(), "--engine-threads") == args.end()) {
    args.insert(args.end(), {"--engine-threads", std::to_string(tiny_model_threads)});
  }
  auto node = std::make_unique<driver_node>(driver_, home, env, args, options.netns);
  // On failure, node goes out of scope, and that stops the driver.
  if (!node->wait_ready()) {
    std::ifstream log(home / "driver.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("the node driver " + name + " did not start: " + text.str());
  }
  // Options are stored only for a node that started, for restart_node to reuse.
  options_[name] = std::move(options);
  auto& ref = *node;
  nodes_[name] = std::move(node);
  return ref;
}

driver_node& node_harness::restart_node(const std::string& name) {
  // Throws out_of_range for an unknown name; start_node gets a copy of the stored options.
  node(name).kill();
  return start_node(name, options_.at(name));
}

// An unknown name is ignored; erasing destroys the driver_node, which stops its driver.
void node_harness::stop_node(const std::string& name) { nodes_.erase(name); }

driver_node& node_harness::node(const std::string& name) {
  auto it = nodes_.find(name);
  if (it == nodes_.end()) throw std::out_of_range("no node " + name);
  return *it->second;
}

// Reads memory, threads, descriptors and socket ports of pid from /proc; a file that can't be read
// leaves its fields as they are.
process_footprint footprint_of(pid_t pid) {
  process_footprint f;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  {
    // E.g. VmRSS: 2048 kB gives 2048 × 1024 = 2097152 bytes; stoull skips the leading spaces and
    // stops at kB.
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) f.rss_bytes = std::stoull(line.substr(6)) * 1024;  // written in kB
  }
  std::error_code ec;
  // Counts one entry per thread in task.
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++f.threads;
  std::set<std::string> socket_inodes;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec).string();
    f.descriptor_targets.push_back(target);
    // E.g. socket:[12345] yields inode 12345: the prefix is 8 characters, and 9 counting the
    // closing bracket.
    if (target.starts_with("socket:[")) socket_inodes.insert(target.substr(8, target.size() - 9));
  }
  // The process's own view of the network namespace it runs in: the local
  // ports of its sockets in `tables`, of TCP sockets only those listening.
  const auto ports_of = [&](std::initializer_list<const char*> tables, bool listening_only) {
    std::vector<std::uint16_t> ports;
    for (const char* table : tables) {
      std::ifstream in(proc / table);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode;
        // Only rows whose inode belongs to one of this process's sockets count; 0A is the
        // listening state in these tables.
        if (!socket_inodes.count(inode) || (listening_only && state != "0A")) continue;
        const auto colon = local.rfind(':');
        // The port is hexadecimal after the last colon, so 0100007F:1F90 gives port 8080.
        if (colon != std::string::npos)
          ports.push_back(
              static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
      }
    }
    return ports;
  };
  f.udp_ports = ports_of({"net/udp", "net/udp6"}, false);
  f.tcp_listening_ports = ports_of({"net/tcp", "net/tcp6"}, true);
  return f;
}

// Scans every /proc entry for processes whose command name contains name and whose parent is pid,
// leaving zombies out.
std::vector<pid_t> child_pids_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no stat file and are skipped.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // rfind, because the command name may itself contain a closing parenthesis.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1).find(name) == std::string::npos) continue;
    // close + 2 skips the parenthesis and the space, which leaves the state letter followed by the
    // parent id.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == static_cast<long>(pid) && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
  }
  return out;
}

int children_named(pid_t pid, const std::string& name) { return static_cast<int>(child_pids_named(pid, name).size()); }

}  // namespace cvn::testkit
