#pragma once
// The node's shutdown signal: a single-value broadcast cell holding a
// boolean, false at first. Hosting keeps the sender and sends true to stop
// the node; the engine start and its supervisor hold receivers. A held true,
// a newly sent value or the sender's destruction (the cell closing) each
// mean the node is stopping. Thread-safe; callbacks run on the sending
// thread and must be short (they signal, they do not wait).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace cvn::runtime {

class shutdown_receiver;

class shutdown_sender {
 public:
  shutdown_sender();
  ~shutdown_sender();  // closes the cell
  shutdown_sender(const shutdown_sender&) = delete;
  shutdown_sender& operator=(const shutdown_sender&) = delete;

  void send(bool value);
  shutdown_receiver subscribe() const;

 private:
  struct cell;
  friend class shutdown_receiver;
  std::shared_ptr<cell> cell_;
};

class shutdown_receiver {
 public:
  // Held while a callback is registered; destroying it unregisters.
  class watch {
   public:
    watch() = default;
    ~watch();
    watch(watch&& o) noexcept;
    watch& operator=(watch&& o) noexcept;
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

   private:
    friend class shutdown_receiver;
    std::shared_ptr<shutdown_sender::cell> cell_;
    std::uint64_t id_ = 0;
  };

  bool value() const;
  bool closed() const;

  // Calls `on_change` once for each later send and once when the cell
  // closes; if the cell is already closed, calls it at once.
  [[nodiscard]] watch on_change(std::function<void()> on_change) const;

 private:
  friend class shutdown_sender;
  explicit shutdown_receiver(std::shared_ptr<shutdown_sender::cell> c) : cell_(std::move(c)) {}
  std::shared_ptr<shutdown_sender::cell> cell_;
};

}  // namespace cvn::runtime
