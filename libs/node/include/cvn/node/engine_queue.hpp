#pragma once
// The node's queue in front of its engine. The engine answers a fixed number
// of requests at once (its sequences: one, so that each answer has the
// whole context); every request the node hands it, the gateway's and the
// peers' alike, takes its turn here, in the order it came. So the engine
// only ever holds requests it is working on, a request whose requester has
// gone leaves before the engine starts it, and each waiting request is told
// where it stands: its place (how many requests are ahead of it) when it
// starts to wait, whenever the place changes, and at least every notice
// interval, so that a peer that waits knows the node is busy, not dead.
//
// Owned by the local executor and shared with its engine tasks, which may
// run on any executor: its state is behind a plain mutex, held only for
// short sections and never across a wait, and it owns nothing of an
// io_context, so it may outlive any of them. Each waiting request waits on
// a strand and a timer of its own caller's executor, where a change is
// posted to it. wait_turn may be awaited from any executor and a turn may
// be released on any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::node {

// How often a waiting request hears from the queue at least: well inside
// the 30 s a requester allows for each frame of an answer.
inline constexpr std::chrono::seconds engine_queue_notice_interval{10};

// The error code of a request whose deadline passed while it waited: the
// code the engine gives a request that runs out of time.
inline constexpr std::string_view engine_queue_deadline_code = "deadline_exceeded";

// One request as the queue sees it: its id (for the event log) and how many
// tokens it may generate (for the estimate of those behind it).
struct engine_job {
  std::string request_id;
  std::uint32_t max_tokens = 0;
};

// Why a request left the queue without its turn.
enum class queue_exit {
  deadline,        // its deadline passed first
  requester_gone,  // nobody reads its events any more
};

class engine_queue;

// The engine's sequence, held by one request from its turn until it is done
// with the engine; releasing it (destruction) hands the engine to the next
// request. Movable; any thread.
class engine_turn {
 public:
  engine_turn() = default;
  engine_turn(engine_turn&&) noexcept = default;
  engine_turn& operator=(engine_turn&& o) noexcept;
  engine_turn(const engine_turn&) = delete;
  engine_turn& operator=(const engine_turn&) = delete;
  ~engine_turn();

  // The tokens generated so far, for the estimates of those who wait.
  void note_generated(std::uint32_t tokens) noexcept;

 private:
  friend class engine_queue;
  struct running;
  engine_turn(std::shared_ptr<engine_queue> queue, std::shared_ptr<running> job)
      : queue_(std::move(queue)), job_(std::move(job)) {}
  void release() noexcept;

  std::shared_ptr<engine_queue> queue_;
  std::shared_ptr<running> job_;
};

// What a wait ended with: the events sender back, and the turn or why there
// is none.
struct queue_wait {
  gateway::event_sender events;
  std::optional<engine_turn> turn;
  queue_exit exit = queue_exit::deadline;  // without a turn only
};

class engine_queue : public std::enable_shared_from_this<engine_queue> {
 public:
  // `sequences`: requests the engine answers at once (at least 1).
  // `decode_rate`: the engine's measured speed in tokens per millisecond,
  // 0 while unmeasured; called under the queue's lock from any thread.
  // `telemetry` may be null.
  static std::shared_ptr<engine_queue> create(std::uint32_t sequences, std::function<double()> decode_rate,
                                              std::shared_ptr<telemetry::telemetry> telemetry,
                                              std::chrono::milliseconds notice_interval = engine_queue_notice_interval);

  // Waits for a turn at the engine, which comes at once when a sequence is
  // free and nobody waits. A request that waits is told its place through
  // `events` (accepted: position and estimate) and records
  // "executor.queued"; it leaves without a turn when `deadline` passes or
  // when the receiver of `events` goes, and records "executor.queue_ended"
  // with the outcome either way. `events` comes back in the result.
  asio::awaitable<queue_wait> wait_turn(engine_job job, std::chrono::steady_clock::time_point deadline,
                                        gateway::event_sender events);

  // Snapshots, for tests and diagnostics only.
  std::size_t waiting() const noexcept { return waiting_count_.load(); }
  std::size_t running() const noexcept { return running_count_.load(); }

 private:
  struct waiter;
  class place;
  engine_queue(std::uint32_t sequences, std::function<double()> decode_rate,
               std::shared_ptr<telemetry::telemetry> telemetry, std::chrono::milliseconds notice_interval);

  friend class engine_turn;
  asio::awaitable<queue_wait> wait_on(std::shared_ptr<waiter> w, std::chrono::steady_clock::time_point deadline,
                                      gateway::event_sender events);
  // Under the lock: turns for the first waiters while sequences are free,
  // then every waiter is told to look at its place again.
  void hand_out();
  void finished(const std::shared_ptr<engine_turn::running>& job);
  void leave(const std::shared_ptr<waiter>& w);
  gateway::events::accepted place_of(const waiter& w) const;
  void update_counts() noexcept;

  const std::uint32_t sequences_;
  const std::function<double()> decode_rate_;
  const std::shared_ptr<telemetry::telemetry> telemetry_;
  const std::chrono::milliseconds notice_interval_;
  mutable std::mutex mutex_;  // guards the two lists and every waiter's state
  std::deque<std::shared_ptr<waiter>> waiting_;
  std::vector<std::shared_ptr<engine_turn::running>> running_;
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<std::size_t> running_count_{0};
};

}  // namespace cvn::node
