#pragma once
// What the desktop state holds while hosting is on: the running node and the
// handles through which switching hosting off takes everything down again.
// Owned by hosting_part::hosting, which is present exactly while hosting is
// on; only hosting's switch (set_hosting, the re-host stop of model
// selection, and the end of a run whose engine was given up on) creates,
// changes or drops it. Readers (chat, status, the assistant) copy what they
// need while holding the hosting part.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/transport/listener_task.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

// The membership loop's status record (membership.hpp); the record holds
// only its handle.
struct enrollment_cell;

// A share of one hosting run: the record holds one until it is taken down,
// and each task the run starts holds one until it ends. When the last share
// goes, the memory the run has freed goes back to the system (hosting.cpp),
// so that a program switched on and off does not keep every run's freed
// memory. Any thread may drop one.
using run_share = std::shared_ptr<const void>;

// A task that hosting started and may end before its natural end. Boost 1.74
// has no per-operation cancellation, so the task races a cell of its own at
// every wait: abort() sets it, and so does the hosting stop it is tied to
// (true, or its sender gone). The task then ends at its current wait and
// drops any call it was waiting for. Any thread may call abort() and
// ended(); neither waits.
class hosting_task {
 public:
  hosting_task() = default;
  // A task that is told to stop with `stop` (which keeps nothing but a
  // watch); `stop_cell()` gives the receiver the task must race.
  explicit hosting_task(const broadcast_receiver<bool>& stop);

  // The receiver the task is started with.
  broadcast_receiver<bool> stop_cell() const { return shared_->abort.subscribe(); }
  // The completion handler to spawn the task with: marks it ended and passes
  // an escaped exception to `on_fault` (may be empty).
  std::function<void(std::exception_ptr)> completion(
      std::function<void(std::exception_ptr)> on_fault = {}) const;

  void abort();
  bool ended() const noexcept { return shared_ && shared_->ended.load(); }

 private:
  struct shared {
    broadcast_sender<bool> abort{false};
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<shared> shared_;
  broadcast_receiver<bool>::watch forward_;  // hosting stop -> abort
};

struct hosting_record {
  node::node node;                              // engine, executor, loopback gateway
  broadcast_sender<bool> stop;                  // set to true when hosting stops
  hosting_task membership_task;                 // the hub membership loop
  std::shared_ptr<enrollment_cell> enrollment;  // the membership loop's status
  // The node's advertised addresses. The record holds the only owner (the
  // relay watch writes through a weak reference), so the cell closes when
  // the record goes.
  std::shared_ptr<broadcast_sender<std::vector<std::string>>> listen_addrs =
      std::make_shared<broadcast_sender<std::vector<std::string>>>();
  // The listener tasks of this run (the peer listener's and the cloud
  // side-serve's). Their sockets stay open as long as the tasks run, whoever
  // still holds a handle, so switching off stops them itself.
  std::vector<transport::listener_task_handle> listeners;
  // The node's executor and the profile id its serving loop answers peers
  // for; absent when no serving loop runs (no listener, pairing off, no
  // executor). A cloud model served beside the local one is not this.
  std::shared_ptr<gateway::executor> serving_executor;
  std::optional<std::string> serving_profile_id;
  // The watch on the engine's give-up (node.engine_given_up): when the
  // supervisor gives up, it starts ending this run the way a switch-off
  // does, keeping the wish to host. Dropped with the record, so a run that
  // was switched off, or replaced, is never ended by its old engine.
  runtime::engine_give_up_receiver::watch engine_watch;
  run_share share;
};

// The family verification handle that hosting's start prepares: the source
// the in-process verify engine is opened from, present while hosting runs
// and the family engine could be prepared.
struct family_context {
  std::shared_ptr<const node::verify_engine_source> verify_source;
};

}  // namespace cvn::desktop
