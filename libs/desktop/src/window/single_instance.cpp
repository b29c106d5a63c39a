#include "cvn/desktop/window/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvn::desktop::window {
namespace {

constexpr std::string_view focus_request = "focus\n";
constexpr std::string_view focus_answer = "ok\n";
// A peer gets this long to send its request before it is dropped.
constexpr int request_wait_ms = 2000;

struct fd_owner {
  int fd = -1;
  explicit fd_owner(int f = -1) : fd(f) {}
  fd_owner(fd_owner&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  fd_owner& operator=(fd_owner&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~fd_owner() { reset(); }
  void reset() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The failure of the system call just made, on `path` where it has one.
unexpected<instance_error> instance_failure(instance_errc code,
                                            const std::filesystem::path& path = {}) {
  const int e = errno;  // before the path is copied
  return unexpected(instance_error{code, path, {}, std::error_code(e, std::generic_category())});
}

result<sockaddr_un, instance_error> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path))
    return unexpected(instance_error{instance_errc::socket_path_too_long, path, {}, {}});
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` has arrived whole, the peer closes or `timeout_ms` runs out.
bool read_exact(int fd, std::string_view want, int timeout_ms) {
  std::string got;
  while (got.size() < want.size()) {
    if (!wait_readable(fd, timeout_ms)) return false;
    char buf[16];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), want.size() - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == want;
}

// One attempt at the holder: connect, ask, wait for the answer.
bool ask_holder_to_focus(const sockaddr_un& addr) {
  fd_owner s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  return write_all(s.fd, focus_request) && read_exact(s.fd, focus_answer, request_wait_ms);
}

}  // namespace

struct single_instance::impl {
  fd_owner lock;
  fd_owner listener;
  fd_owner stop;  // an eventfd: written once to end the thread
  std::function<void()> on_focus;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      fd_owner peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      // One request at a time: the only one anybody sends is small, and a
      // peer that says nothing is dropped after request_wait_ms.
      if (!read_exact(peer.fd, focus_request, request_wait_ms)) continue;
      try {
        on_focus();
      } catch (...) {
      }
      write_all(peer.fd, focus_answer);
    }
  }
};

single_instance::single_instance(std::unique_ptr<impl> p) : impl_(std::move(p)) {
  impl_->thread = std::thread([i = impl_.get()] { i->serve(); });
}

single_instance::~single_instance() {
  const std::uint64_t one = 1;
  if (::write(impl_->stop.fd, &one, sizeof(one)) < 0) {
    // The thread cannot be told; it ends with the process instead.
    impl_->thread.detach();
    return;
  }
  impl_->thread.join();
}

std::string display_text(const instance_error& e) {
  // strerror's text alone, without the error's number.
  const auto system = [&] { return std::string(": ") + std::strerror(e.system.value()); };
  switch (e.code) {
    case instance_errc::socket_path_too_long:
      return "the data directory's path is too long for the instance socket: " + e.path.string();
    case instance_errc::open_lock:
      return "cannot open " + e.path.string() + system();
    case instance_errc::make_socket:
      return "cannot make the instance socket" + system();
    case instance_errc::listen:
      return "cannot listen on " + e.path.string() + system();
    case instance_errc::make_event:
      return "cannot make an event descriptor" + system();
    case instance_errc::lock:
      return "cannot lock " + e.path.string() + system();
    case instance_errc::no_answer:
      return "another Corvandel holds " + e.path.string() + " but does not answer on " +
             e.socket.string();
  }
  return "the instance lock cannot be used";
}

result<instance_claim, instance_error> claim_instance(const std::filesystem::path& data_dir,
                                                      std::function<void()> on_focus) {
  const auto lock_path = data_dir / instance_lock_file;
  const auto socket_path = data_dir / instance_socket_file;
  auto addr = socket_address(socket_path);
  if (!addr) return unexpected(addr.error());

  fd_owner lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return instance_failure(instance_errc::open_lock, lock_path);

  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
    // First launch. The lock is ours, so a socket file left by an ended
    // holder can go.
    ::unlink(socket_path.c_str());
    fd_owner listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return instance_failure(instance_errc::make_socket);
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(listener.fd, 8) != 0) {
      return instance_failure(instance_errc::listen, socket_path);
    }
    ::chmod(socket_path.c_str(), 0600);
    fd_owner stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.fd < 0) return instance_failure(instance_errc::make_event);
    auto p = std::make_unique<single_instance::impl>();
    p->lock = std::move(lock);
    p->listener = std::move(listener);
    p->stop = std::move(stop);
    p->on_focus = std::move(on_focus);
    return instance_claim(std::make_unique<single_instance>(std::move(p)));
  }
  if (errno != EWOULDBLOCK) return instance_failure(instance_errc::lock, lock_path);

  // A holder exists; it may still be starting, so try for a while.
  const auto until = std::chrono::steady_clock::now() + handover_limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ask_holder_to_focus(*addr)) return instance_claim(handed_over{});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return unexpected(instance_error{instance_errc::no_answer, lock_path, socket_path, {}});
}

}  // namespace cvn::desktop::window
