#pragma once
// Admission of inbound serving sessions: how many run at once (overall and
// per peer), the weighted fair queue in which peers wait for a slot, the
// replay window of request ids, and the check of the lease a peer presents.
//
// One admission_state per serving loop, shared by every admission task and
// session of that loop. Its one mutex (the admission lock) is held only for
// a short decision and never across a wait; wake-ups are sent after it is
// released.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cvn/identity/ed25519.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

inline constexpr std::uint64_t serving_session_limit = 8;
inline constexpr std::uint64_t serving_per_peer_session_limit = 2;
// Waiters beyond this many are refused with "session_limit".
inline constexpr std::size_t admission_wait_queue_capacity = 16;
inline constexpr std::chrono::seconds admission_wait{10};
// A (peer, request id) pair accepted less than this long ago is a replay.
inline constexpr std::chrono::seconds replay_window{600};
// The replay cache is pruned only while it holds more than this many pairs.
inline constexpr std::size_t replay_prune_threshold = 8192;
// The per-peer tag map is cleared once it holds more than this many peers.
inline constexpr std::size_t peer_tag_limit = 4096;

// Why a session got no slot. display_text is the reason the refused peer is
// sent in its "overloaded" stream error and the telemetry records.
enum class admission_refusal {
  session_limit = 1,       // every slot is taken, or others wait already
  per_peer_session_limit,  // the peer holds its share of the slots
  queue_deadline,          // no slot came free within the wait
};

constexpr std::string_view display_text(admission_refusal r) noexcept {
  switch (r) {
    case admission_refusal::session_limit: return "session_limit";
    case admission_refusal::per_peer_session_limit: return "per_peer_session_limit";
    case admission_refusal::queue_deadline: return "queue_deadline";
  }
  return "session_limit";
}

using steady_clock_fn = std::function<std::chrono::steady_clock::time_point()>;

// A waiting admission task's own notifier. A wake-up sent while its owner is
// not waiting is kept, so none is lost; the owner's deadline arrives through
// the same channel. Wake from any thread.
class wake_handle {
 public:
  wake_handle();
  void wake();
  // Called by the owner only: resumes with true on a wake-up, false at the
  // deadline timer (see arm_deadline) or once the channel is gone.
  asio::awaitable<bool> wait();
  // Sends the deadline notice at `until`; the timer runs on `ex`.
  void arm_deadline(asio::any_io_executor ex, std::chrono::steady_clock::time_point until);
  void disarm();

 private:
  std::shared_ptr<queue_sender<bool>> sender_;
  queue_receiver<bool> receiver_;
  std::shared_ptr<asio::steady_timer> timer_;
};

class admission_state;

// Proof that a session holds a slot; releasing it (destruction) frees the
// slot and wakes the next waiter. Move-only.
class session_permit {
 public:
  session_permit(std::shared_ptr<admission_state> state, std::string peer);
  session_permit(session_permit&&) noexcept;
  session_permit& operator=(session_permit&&) noexcept;
  ~session_permit();
  const std::string& peer() const noexcept { return peer_; }

 private:
  void release();
  std::shared_ptr<admission_state> state_;
  std::string peer_;
};

// The fair-queue entry of one waiting task.
struct queue_ticket {
  std::uint32_t position = 0;  // how many were waiting before it
  std::shared_ptr<wake_handle> handle;
  double tag = 0;
};

// What one round of the admission decision (under the lock) concluded.
enum class admission_step { admit, wait, refuse_per_peer, refuse_session_limit };

class admission_state : public std::enable_shared_from_this<admission_state> {
 public:
  admission_state(std::uint64_t session_limit, std::uint64_t per_peer_session_limit, steady_clock_fn clock);

  std::uint64_t session_limit() const noexcept { return session_limit_; }
  std::uint64_t per_peer_session_limit() const noexcept { return per_peer_session_limit_; }

  // The immediate admission (no queueing): session_limit while anyone waits
  // or every slot is taken, else per_peer_session_limit when the peer holds
  // its share.
  result<session_permit, admission_refusal> try_admit(const std::string& peer);

  // True when (peer, request id) is fresh; the pair is then remembered with
  // the current instant. False within the replay window, the entry unchanged.
  bool check_replay(const std::string& peer, const std::string& request_id);

  // One decision of a queueing task. `ticket` is the task's latest entry (or
  // nothing); on wait the task's entry is (re)made there when needed. On
  // admit the slot is counted and the caller makes the permit with
  // permit_for. A refusal removes the task's entry, and a task whose entry a
  // release had already picked passes that wake-up on to the next waiter.
  admission_step decide(const std::string& peer, std::uint8_t weight, std::optional<queue_ticket>& ticket);
  // The deadline passed: removes the task's entry and, as for a refusal,
  // passes on a wake-up it had received.
  void abandon(const std::optional<queue_ticket>& ticket);
  session_permit permit_for(const std::string& peer);

  // Observers, for status and tests.
  std::uint64_t active() const;
  std::size_t waiting() const;
  std::uint64_t peer_sessions(const std::string& peer) const;
  double peer_tag(const std::string& peer) const;
  double virtual_now() const;

 private:
  friend class session_permit;
  struct waiter {
    std::shared_ptr<wake_handle> handle;
    double tag = 0;
  };

  void release(const std::string& peer);
  queue_ticket fair_queue_tag_locked(const std::string& peer, std::uint8_t weight);
  std::shared_ptr<wake_handle> pick_locked();
  bool queued_locked(const std::shared_ptr<wake_handle>& h) const;
  void remove_locked(const std::shared_ptr<wake_handle>& h);
  void admit_locked(const std::string& peer);

  const std::uint64_t session_limit_;
  const std::uint64_t per_peer_session_limit_;
  const steady_clock_fn clock_;

  mutable std::mutex mutex_;  // the admission lock; guards everything below
  std::deque<waiter> waiters_;
  std::map<std::string, std::uint64_t, std::less<>> peer_sessions_;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> served_;
  std::map<std::string, double, std::less<>> peer_tags_;
  std::uint64_t active_ = 0;
  double virtual_now_ = 0;
};

// `clock` is the monotonic clock of the replay window; empty means
// steady_clock::now.
std::shared_ptr<admission_state> admission_new(std::uint64_t session_limit, std::uint64_t per_peer_session_limit,
                                               steady_clock_fn clock = {});

// The outcome of queued admission.
struct slot_grant {
  session_permit permit;
  bool waited = false;               // entered the wait queue at least once
  std::uint32_t queue_position = 0;  // at its latest entry
};
using admission_result = result<slot_grant, admission_refusal>;

// Takes a slot for `peer`, waiting in the fair queue (weight 0 counts as 1)
// for at most `wait`.
asio::awaitable<admission_result> acquire_slot(std::shared_ptr<admission_state> state, std::string peer,
                                               std::uint8_t weight,
                                               std::chrono::steady_clock::duration wait = admission_wait);

// ---- Presented leases -----------------------------------------------------------

using wall_clock_fn = std::function<identity::date_time()>;

inline constexpr std::string_view unverified_token_prefix = "f0-unverified";

// Checks the lease a requester presents: decoded, signed by the hub and
// current, for `profile_id`, with a consume right, bound to `peer`. On
// success the lease; otherwise the refusal text ("no lease presented",
// "bad lease: …", "clock: …", "lease invalid: …", "lease is for another
// profile: …", "lease grants no consume right", "lease is not bound to this
// peer").
struct checked_lease {
  std::string installation_id;
  std::uint8_t queue_weight = 1;
};
result<checked_lease, std::string> check_presented_lease(const identity::verifying_key& hub_key,
                                                         std::string_view token, std::string_view profile_id,
                                                         std::string_view peer, const identity::date_time& now);

enum class lease_refusal { no_lease, invalid_lease, profile_mismatch, no_consume_right, peer_mismatch };

constexpr std::string_view display_text(lease_refusal r) noexcept {
  switch (r) {
    case lease_refusal::no_lease: return "no_lease";
    case lease_refusal::invalid_lease: return "invalid_lease";
    case lease_refusal::profile_mismatch: return "profile_mismatch";
    case lease_refusal::no_consume_right: return "no_consume_right";
    case lease_refusal::peer_mismatch: return "peer_mismatch";
  }
  return "invalid_lease";
}

// The same checks as a lease roster makes them; on success the lease's
// expiry in Unix milliseconds. An unwritable clock is invalid_lease.
result<std::int64_t, lease_refusal> verify_family_lease(const identity::verifying_key& hub_key,
                                                        std::string_view token, std::string_view peer,
                                                        std::string_view profile_id, const identity::date_time& now);

// The hub's key from its hex text (a trailing line end trimmed by the
// caller): "hub key hex: …" for bad hex, "hub key: …" for a key that is not
// a valid Ed25519 point or decodes to fewer than 32 bytes. The key is the
// first 32 bytes; any after them are ignored.
result<identity::verifying_key, std::string> parse_hub_key(std::string_view text);

// The hub key as the program carries it: 64 hex digits and a line end,
// trimmed before parsing.
result<identity::verifying_key, std::string> hub_key_from_pinned_text(std::string_view text);

}  // namespace cvn::node
