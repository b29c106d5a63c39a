#pragma once
// Slows processes down from outside, as a machine whose cores are busy with
// other work slows its engine: a thread of its own lets them run for `run`,
// stops them (SIGSTOP) for `pause`, and so on until it goes, when they run
// freely again. The processes' own timers and sockets keep working; only
// their progress per second drops, to about run / (run + pause).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace cvn::testkit {

class process_throttle {
 public:
  process_throttle(std::vector<pid_t> pids, std::chrono::milliseconds run, std::chrono::milliseconds pause);
  ~process_throttle();
  process_throttle(const process_throttle&) = delete;
  process_throttle& operator=(const process_throttle&) = delete;

 private:
  std::vector<pid_t> pids_;
  std::atomic<bool> stop_{false};
  std::thread cycler_;
};

}  // namespace cvn::testkit
