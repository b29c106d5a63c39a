#pragma once
// A mutex that remembers a holder that failed. A task that leaves the locked
// scope by an exception marks the mutex poisoned: whatever it guards may be
// half-updated, so later lockers are told instead of reading it. The mark
// stays until a holder that has rebuilt or discarded the guarded state
// clears it.
//
// Any thread may lock it; it is held across blocking work on the blocking
// pool only, never across a co_await.

#include <atomic>
#include <exception>
#include <mutex>

namespace cvn::runtime {

class poisoning_mutex {
 public:
  // Owns the lock for one scope. Check poisoned() right after taking it.
  class guard {
   public:
    explicit guard(poisoning_mutex& m) : m_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_.store(true);
    }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

    // An earlier holder failed while it held the lock.
    bool poisoned() const noexcept { return m_.poisoned_.load(); }

    // Clears the mark. Only for a holder that has thrown away everything the
    // failed holder could have left half-updated.
    void clear_poison() noexcept { m_.poisoned_.store(false); }

   private:
    poisoning_mutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  bool poisoned() const noexcept { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace cvn::runtime
