#pragma once
// One running program per data directory. The first launch takes an
// exclusive lock on <data dir>/instance.lock and listens on the local socket
// <data dir>/instance.sock (both owner-only, like the folder). A later launch
// finds the lock taken, asks the first over the socket to focus its window,
// waits for its answer and ends. The lock is released by the kernel when the
// first process ends, however it ends, so a crash never leaves a stale lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "cvn/types/result.hpp"

namespace cvn::desktop::window {

inline constexpr std::string_view instance_lock_file = "instance.lock";
inline constexpr std::string_view instance_socket_file = "instance.sock";
// How long a later launch keeps trying to reach a first one that is still
// starting.
inline constexpr std::chrono::seconds handover_limit{10};

// Held by the first launch for the life of the process. Its thread serves
// focus requests: `on_focus` runs on that thread once per request.
class single_instance {
 public:
  ~single_instance();
  single_instance(const single_instance&) = delete;
  single_instance& operator=(const single_instance&) = delete;

  struct impl;
  explicit single_instance(std::unique_ptr<impl> p);

 private:
  std::unique_ptr<impl> impl_;
};

// Why neither the lock nor a hand-over could be had.
enum class instance_errc {
  socket_path_too_long = 1,  // path: the socket's
  open_lock,                 // path: the lock file; system
  make_socket,               // system
  listen,                    // path: the socket's; system
  make_event,                // system: eventfd's failure
  lock,                      // path: the lock file; system
  no_answer,                 // path: the lock file; socket: the holder's socket
};

struct instance_error {
  instance_errc code = instance_errc::no_answer;
  std::filesystem::path path;
  std::filesystem::path socket;
  std::error_code system;  // the failed system call's errno
};

// The text the program prints before it ends.
std::string display_text(const instance_error& e);

// A later launch whose request the first instance answered.
struct handed_over {};

using instance_claim = std::variant<std::unique_ptr<single_instance>, handed_over>;

// Takes the lock (first launch) or hands over to the holder (later launch).
// Fails when the lock file cannot be used or a holder never answers within
// handover_limit.
result<instance_claim, instance_error> claim_instance(const std::filesystem::path& data_dir,
                                                      std::function<void()> on_focus);

}  // namespace cvn::desktop::window
