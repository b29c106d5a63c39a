/*
 * Sets up Linux network namespaces for tests by running the ip program and by moving the calling
 * thread in and out of a namespace. run_program is the single path to ip. network_namespace adds a
 * named namespace, brings its loopback up and deletes it on destruction, and join_by_veth wires
 * two of them together. namespace_scope switches only the current thread, so a socket made inside
 * it stays in that namespace after the scope ends. tcp_forwarder relies on this to listen in one
 * namespace and connect onward in another, copying each accepted connection both ways on its own
 * pair of threads.
 */
#include "cvn/testkit/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cvn::testkit {
namespace {

namespace fs = std::filesystem;

// Must be called right after the failing call, before anything else can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Named namespaces are the files that ip netns add creates in this directory; namespace_scope
// opens them to enter one.
std::string namespace_path(const std::string& name) { return "/var/run/netns/" + name; }

// A socket of `type` made in the namespace `ns` ("" is the thread's own).
int socket_in(const std::string& ns, int type) {
  // A socket keeps the namespace it was created in, so it still works there after the scope has
  // put the thread back.
  namespace_scope in(ns);
  return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

sockaddr_in address_of(const netns_endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  // inet_pton returns 1 only for valid dotted IPv4 text; 0 and -1 both end here, so a host name
  // such as localhost is refused.
  if (::inet_pton(AF_INET, e.ip.c_str(), &a.sin_addr) != 1)
    throw std::invalid_argument("not an IPv4 address: " + e.ip);
  return a;
}

bool netns_write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE in the test
    // process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // Zero or a real error ends the copy with false; a short write just loops for the rest.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// Runs program with args, looked up on PATH, and waits for it. On any exit other than code 0, the
// error holds the command line, the raw wait status and everything the program wrote to stdout and
// stderr.
result<void, std::string> run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 copies onto stdout and
  // stderr do not carry the flag, so only those survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(errno_text("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string why = errno_text("fork");
    ::close(out[0]);
    ::close(out[1]);
    return unexpected(why);
  }
  // Child: only dup2, execvp and _exit run here, and 127 is the exit code when the program can't
  // be executed.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, the loop below reads until end of file, which comes once
  // every holder of the child's copies has exited or closed them.
  std::string said;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Retried on EINTR so the child is always reaped before its status is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  // The raw wait status is shown, so an exit with code 1 appears as status 256.
  return unexpected(line + " failed (status " + std::to_string(status) + "): " + said);
}

std::string namespaces_unavailable() {
  // An empty result means namespaces can be used; otherwise the text says why a test should be
  // skipped.
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/ip").c_str(), X_OK) == 0) return {};
  return "no ip program (iproute2)";
}

result<std::unique_ptr<network_namespace>, std::string> network_namespace::make(std::string name) {
  // If the add fails there is no object yet, so nothing will try to delete a namespace that was
  // never made.
  if (auto added = run_program("ip", {"netns", "add", name}); !added) return unexpected(added.error());
  std::unique_ptr<network_namespace> ns(new network_namespace(std::move(name)));
  // A new namespace's loopback starts down. If raising it fails, ns is destroyed on return, and
  // its destructor deletes the namespace.
  if (auto up = ns->ip({"link", "set", "lo", "up"}); !up) return unexpected(up.error());
  return ns;
}

// Errors are dropped: a destructor has nowhere to report them.
network_namespace::~network_namespace() { (void)run_program("ip", {"netns", "delete", name_}); }

result<void, std::string> network_namespace::ip(std::vector<std::string> args) const {
  // E.g. {link, set, lo, up} becomes ip -n name link set lo up.
  args.insert(args.begin(), {"-n", name_});
  return run_program("ip", args);
}

result<void, std::string> network_namespace::set_net_setting(const std::string& key, const std::string& value) const {
  // /proc/sys/net shows the namespace of the thread that opens the file.
  namespace_scope in(name_);
  // key is relative to /proc/sys/net, e.g. ipv4/ip_forward.
  const std::string path = "/proc/sys/net/" + key;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno_text(path.c_str()));
  // A setting takes its whole value in one write.
  const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // The error text is taken before close, which could change errno.
  const std::string why = written ? std::string() : errno_text(path.c_str());
  ::close(fd);
  if (!written) return unexpected(why);
  return {};
}

result<void, std::string> join_by_veth(const network_namespace& a, const std::string& a_if, const std::string& a_cidr,
                                       const network_namespace& b, const std::string& b_if,
                                       const std::string& b_cidr) {
  // Made inside `a` with its peer moved straight into `b`: no end ever
  // appears in the test's own namespace.
  std::vector<std::vector<std::string>> steps_a{
      {"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()},
      {"addr", "add", a_cidr, "dev", a_if},
      {"link", "set", a_if, "up"}};
  // The first failing step's result is returned as is, and the steps after it are not run.
  for (auto& s : steps_a)
    if (auto r = a.ip(s); !r) return r;
  for (auto s : std::vector<std::vector<std::string>>{{"addr", "add", b_cidr, "dev", b_if}, {"link", "set", b_if, "up"}})
    if (auto r = b.ip(s); !r) return r;
  return {};
}

// Deletes namespaces named prefix, then a process id, then optionally a dash and more, whose
// process no longer exists. Namespaces of live processes and names not in this form are kept.
void remove_stale_namespaces(const std::string& prefix) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/var/run/netns", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto dash = name.find('-', prefix.size());
    // E.g. prefix cvn- and name cvn-1234-a: the dash is at 8, so pid_text is 1234. With no dash,
    // the rest of the name is taken.
    const std::string pid_text = name.substr(prefix.size(), dash == std::string::npos ? dash : dash - prefix.size());
    char* end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    // end must reach the end of the text, so an id like 12ab or an empty one is skipped.
    if (pid_text.empty() || *end != '\0' || pid <= 0) continue;
    // Signal 0 only probes: success or EPERM means the process exists, and only ESRCH marks the
    // namespace as stale.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)run_program("ip", {"netns", "delete", name});
  }
}

// Moves the calling thread into the named namespace and keeps a descriptor to its current one for
// the destructor; an empty name leaves the thread where it is.
namespace_scope::namespace_scope(const std::string& name) {
  if (name.empty()) return;
  // thread-self rather than self, because setns changes only this thread, so this thread's own
  // namespace is the one to return to.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) throw std::runtime_error(errno_text("open own network namespace"));
  const int target = ::open(namespace_path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    const std::string why = errno_text(("enter network namespace " + name).c_str());
    if (target >= 0) ::close(target);
    ::close(home_);
    throw std::runtime_error(why);
  }
  ::close(target);
}

namespace_scope::~namespace_scope() {
  if (home_ < 0) return;
  // A thread left in a test's namespace would make every later socket of
  // it there: that is a fault the test cannot recover from.
  if (::setns(home_, CLONE_NEWNET) != 0) std::terminate();
  ::close(home_);
}

// State shared by the acceptor thread, the copy threads and the owner's destructor.
struct tcp_forwarder::impl {
  // One accepted connection and its connection onward; each direction's
  // thread ends at its source's end of stream.
  struct link {
    // near is the accepted client socket, and far is the onward connection made in the target
    // namespace.
    int near = -1, far = -1;
    std::thread up, down;
    // Counts the copy threads still running. Each one decrements it once at its end, and 0 lets
    // the link be joined and closed.
    std::atomic<int> running{2};
  };

  netns_endpoint to;
  int listener = -1;
  std::thread acceptor;
  mutable std::mutex mutex;
  bool stopping = false;           // guarded by mutex
  int accepted = 0;                // guarded by mutex
  std::list<std::unique_ptr<link>> links;  // guarded by mutex

  // Copies from one socket to the other until end of stream, a receive error or a failed send.
  static void copy(int from, int to, std::atomic<int>& running) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !netns_write_all(to, buf, static_cast<std::size_t>(n))) break;
    }
    // Pass the end on; the other direction carries on until its own end.
    ::shutdown(to, SHUT_WR);
    // Comes last, after the final use of both descriptors, so a link seen at 0 can be closed.
    --running;
  }

  // Both threads are joined before the descriptors are closed, so no copy thread can touch a
  // closed or reused descriptor.
  static void finish(link& l) {
    if (l.up.joinable()) l.up.join();
    if (l.down.joinable()) l.down.join();
    ::close(l.near);
    ::close(l.far);
  }

  // Joins the links whose both directions have ended; under mutex.
  void reap_finished() {
    for (auto it = links.begin(); it != links.end();) {
      if ((*it)->running == 0) {
        finish(**it);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_loop() {
    // Computed once; the constructor has already checked that the target parses.
    const sockaddr_in target = address_of(to);
    for (;;) {
      const int near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (near < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      int far = -1;
      try {
        // socket_in throws if the target namespace cannot be entered; that case is treated like a
        // failed socket.
        far = socket_in(to.netns, SOCK_STREAM);
      } catch (const std::exception&) {
        far = -1;
      }
      if (far < 0 || ::connect(far, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // The client sees its connection closed, as if the far side refused.
        if (far >= 0) ::close(far);
        ::close(near);
        continue;
      }
      // Checked under the mutex. If the destructor ran its shutdowns while this connect was in
      // progress, this link was not among them, so it is closed here instead.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(near);
        ::close(far);
        return;
      }
      // Counts only connections that reached the target.
      ++accepted;
      // Finished links are cleared on each new connection, so the list holds the live ones plus
      // those that ended since the last accept.
      reap_finished();
      auto l = std::make_unique<link>();
      l->near = near;
      l->far = far;
      // running is passed by reference into the link, which stays at the same address in the list
      // until finish has joined both threads.
      l->up = std::thread(copy, near, far, std::ref(l->running));
      l->down = std::thread(copy, far, near, std::ref(l->running));
      links.push_back(std::move(l));
    }
  }
};

// Listens on from in its namespace and forwards each connection to to. Throws if either address is
// not IPv4 or the listener cannot be set up.
tcp_forwarder::tcp_forwarder(netns_endpoint from, netns_endpoint to) : impl_(std::make_unique<impl>()) {
  impl_->to = std::move(to);
  const sockaddr_in at = address_of(from);
  (void)address_of(impl_->to);  // refuse a bad target now, not per connection
  impl_->listener = socket_in(from.netns, SOCK_STREAM);
  if (impl_->listener < 0) throw std::runtime_error(errno_text("forwarder socket"));
  const int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl_->listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(impl_->listener, 64) != 0) {
    const std::string why = errno_text(("forwarder listen on " + from.ip + ":" + std::to_string(from.port)).c_str());
    ::close(impl_->listener);
    throw std::runtime_error(why);
  }
  // Started last, once the listener is ready; it only uses impl, which outlives the thread.
  impl_->acceptor = std::thread([p = impl_.get()] { p->accept_loop(); });
}

// The order matters: under the mutex, stop accepting and unblock every copy thread; then join the
// acceptor; only then join and close each link.
tcp_forwarder::~tcp_forwarder() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Shutting a listening socket down ends a blocked accept; shutting the
    // links down ends their blocked reads.
    ::shutdown(impl_->listener, SHUT_RDWR);
    for (auto& l : impl_->links) {
      ::shutdown(l->near, SHUT_RDWR);
      ::shutdown(l->far, SHUT_RDWR);
    }
  }
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::lock_guard lock(impl_->mutex);
  for (auto& l : impl_->links) impl::finish(*l);
  impl_->links.clear();
}

// Counts the connections forwarded since construction; safe to call while the forwarder runs.
int tcp_forwarder::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace cvn::testkit
