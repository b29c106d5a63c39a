#include "cvn/testkit/process_throttle.hpp"

#include <signal.h>

namespace cvn::testkit {

namespace {
void signal_all(const std::vector<pid_t>& pids, int sig) {
  for (pid_t p : pids) (void)::kill(p, sig);
}
}  // namespace

process_throttle::process_throttle(std::vector<pid_t> pids, std::chrono::milliseconds run,
                                   std::chrono::milliseconds pause)
    : pids_(std::move(pids)) {
  cycler_ = std::thread([this, run, pause] {
    // The cycle is the load itself, not a wait for a condition: plain
    // sleeps are what it is made of.
    while (!stop_.load()) {
      signal_all(pids_, SIGCONT);
      std::this_thread::sleep_for(run);
      if (stop_.load()) break;
      signal_all(pids_, SIGSTOP);
      std::this_thread::sleep_for(pause);
    }
    signal_all(pids_, SIGCONT);
  });
}

process_throttle::~process_throttle() {
  stop_.store(true);
  cycler_.join();
}

}  // namespace cvn::testkit
