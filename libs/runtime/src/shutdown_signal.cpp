/*
 * A one-value broadcast signal: a sender and its receivers share one mutex-guarded cell holding
 * the flag, a closed mark and a list of callbacks keyed by id. send stores the flag and the
 * sender's destructor sets closed; both then call every registered callback, whether or not the
 * value changed. on_change registers a callback and returns a watch whose destruction removes it.
 * The cell outlives the sender while any receiver or watch still holds it.
 */
#include "cvn/runtime/shutdown_signal.hpp"

#include <algorithm>
#include <utility>

namespace cvn::runtime {

struct shutdown_sender::cell {
  std::mutex mu;
  bool value = false;
  bool closed = false;
  // Ids start at 1, and a moved-from watch is left with id 0.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> watchers;

  // Snapshot under the lock, call outside it, so a callback may unregister.
  void notify() {
    std::vector<std::shared_ptr<std::function<void()>>> calls;
    {
      std::lock_guard lock(mu);
      for (auto& [id, fn] : watchers) calls.push_back(fn);
    }
    // A callback removed during this loop can still run once here, because its shared_ptr was
    // copied into the snapshot.
    for (auto& fn : calls) (*fn)();
  }
};

shutdown_sender::shutdown_sender() : cell_(std::make_shared<cell>()) {}

shutdown_sender::~shutdown_sender() {
  {
    std::lock_guard lock(cell_->mu);
    cell_->closed = true;
  }
  cell_->notify();
}

void shutdown_sender::send(bool value) {
  {
    std::lock_guard lock(cell_->mu);
    cell_->value = value;
  }
  cell_->notify();
}

shutdown_receiver shutdown_sender::subscribe() const { return shutdown_receiver(cell_); }

bool shutdown_receiver::value() const {
  std::lock_guard lock(cell_->mu);
  return cell_->value;
}

bool shutdown_receiver::closed() const {
  std::lock_guard lock(cell_->mu);
  return cell_->closed;
}

shutdown_receiver::watch shutdown_receiver::on_change(std::function<void()> fn) const {
  watch w;
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  bool closed_now = false;
  {
    std::lock_guard lock(cell_->mu);
    closed_now = cell_->closed;
    w.cell_ = cell_;
    w.id_ = cell_->next_id++;
    cell_->watchers.emplace_back(w.id_, shared);
  }
  // Registering after close fires the callback at once, outside the lock, so a late watcher still
  // sees the close.
  if (closed_now) (*shared)();
  return w;
}

shutdown_receiver::watch::~watch() {
  if (!cell_) return;
  std::lock_guard lock(cell_->mu);
  std::erase_if(cell_->watchers, [&](const auto& p) { return p.first == id_; });
}

shutdown_receiver::watch::watch(watch&& o) noexcept
    : cell_(std::move(o.cell_)), id_(std::exchange(o.id_, 0)) {}

shutdown_receiver::watch& shutdown_receiver::watch::operator=(watch&& o) noexcept {
  if (this != &o) {
    // Moving the current registration into a temporary lets its destructor unregister it before
    // this watch takes over o's.
    watch old(std::move(*this));
    cell_ = std::move(o.cell_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

}  // namespace cvn::runtime
