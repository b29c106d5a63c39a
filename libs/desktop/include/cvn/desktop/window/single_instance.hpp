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

// A later launch whose request the first instance answered.
struct handed_over {};

using instance_claim = std::variant<std::unique_ptr<single_instance>, handed_over>;

// Takes the lock (first launch) or hands over to the holder (later launch).
// Fails with a text when the lock file cannot be used or a holder never
// answers within handover_limit.
result<instance_claim, std::string> claim_instance(const std::filesystem::path& data_dir,
                                                   std::function<void()> on_focus);

}  // namespace cvn::desktop::window
