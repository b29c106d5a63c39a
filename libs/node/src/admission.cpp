/*
 * Limits concurrent sessions overall and per peer, queues callers fairly by weight when full,
 * rejects repeated request ids within a time window, and checks hub-signed leases. One mutex in
 * admission_state guards the counters, the waiter list and the per-peer fair-queue tags. try_admit
 * admits or refuses at once, while acquire_slot loops on decide and sleeps on a wake_handle that a
 * release, a pass-on or its own deadline timer signals. Every admission yields a session_permit
 * whose destruction calls release, which frees the slot and hands it to the waiter with the lowest
 * tag. When a woken task refuses or gives up, pick_locked passes the wake-up on so a freed slot is
 * not lost.
 */
#include "cvn/node/admission.hpp"

#include <algorithm>
#include <cmath>

#include "cvn/eligibility/lease.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node {

// ---- wake_handle ------------------------------------------------------------------

wake_handle::wake_handle() {
  // The sender sits in a shared_ptr so the deadline timer's callback can hold it weakly.
  auto [tx, rx] = make_async_queue<bool>();
  sender_ = std::make_shared<queue_sender<bool>>(std::move(tx));
  receiver_ = std::move(rx);
}

// A pushed true ends the current wait; acquire_slot does not look at the value and simply decides
// again.
void wake_handle::wake() { sender_->push(true); }

asio::awaitable<bool> wake_handle::wait() {
  auto item = co_await receiver_.next();
  // A closed queue reads as false, the same value a deadline pushes.
  co_return item.value_or(false);
}

// Each call replaces timer_; acquire_slot disarms the previous timer before arming the next.
void wake_handle::arm_deadline(asio::any_io_executor ex, std::chrono::steady_clock::time_point until) {
  timer_ = std::make_shared<asio::steady_timer>(ex, until);
  // The timer holds the sender only weakly: a handle that is gone needs no
  // deadline notice.
  std::weak_ptr<queue_sender<bool>> weak = sender_;
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    // A timer cancelled by disarm completes with an error and pushes nothing.
    if (ec) return;
    if (auto s = weak.lock()) s->push(false);
  });
}

void wake_handle::disarm() {
  if (timer_) timer_->cancel();
}

// ---- session_permit ---------------------------------------------------------------

session_permit::session_permit(std::shared_ptr<admission_state> state, std::string peer)
    : state_(std::move(state)), peer_(std::move(peer)) {}

// The moved-from permit is left with a null state_, so only one of the two ever releases the slot.
session_permit::session_permit(session_permit&& o) noexcept
    : state_(std::move(o.state_)), peer_(std::move(o.peer_)) {}

session_permit& session_permit::operator=(session_permit&& o) noexcept {
  if (this != &o) {
    // This permit gives back any slot it already holds before taking over o's.
    release();
    state_ = std::move(o.state_);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

session_permit::~session_permit() { release(); }

void session_permit::release() {
  // exchange clears state_ first, so a second call, such as the destructor after an explicit
  // release, does nothing.
  if (auto s = std::exchange(state_, nullptr)) s->release(peer_);
}

// ---- admission_state --------------------------------------------------------------

admission_state::admission_state(std::uint64_t session_limit, std::uint64_t per_peer_session_limit,
                                 steady_clock_fn clock)
    : session_limit_(session_limit),
      per_peer_session_limit_(per_peer_session_limit),
      clock_(clock ? std::move(clock) : steady_clock_fn([] { return std::chrono::steady_clock::now(); })) {}

// The state must live in a shared_ptr because permit_for uses shared_from_this.
std::shared_ptr<admission_state> admission_new(std::uint64_t session_limit, std::uint64_t per_peer_session_limit,
                                               steady_clock_fn clock) {
  return std::make_shared<admission_state>(session_limit, per_peer_session_limit, std::move(clock));
}

// Caller holds mutex_ and has already checked both limits; nothing is checked here.
void admission_state::admit_locked(const std::string& peer) {
  ++active_;
  ++peer_sessions_[peer];
}

session_permit admission_state::permit_for(const std::string& peer) {
  // Counts nothing itself; it is called only after admit_locked, and the permit's release undoes
  // that count.
  return session_permit(shared_from_this(), peer);
}

result<session_permit, admission_refusal> admission_state::try_admit(const std::string& peer) {
  {
    std::lock_guard lock(mutex_);
    // Any queued waiter makes a direct admission fail even with capacity free, so try_admit cannot
    // jump the fair queue.
    if (!waiters_.empty() || active_ >= session_limit_) return unexpected(admission_refusal::session_limit);
    auto it = peer_sessions_.find(peer);
    if (it != peer_sessions_.end() && it->second >= per_peer_session_limit_) {
      return unexpected(admission_refusal::per_peer_session_limit);
    }
    admit_locked(peer);
  }
  return permit_for(peer);
}

// Returns true the first time a (peer, request_id) pair is seen within replay_window and false for
// a repeat inside it; a repeat after the window is accepted and restarts its time.
bool admission_state::check_replay(const std::string& peer, const std::string& request_id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Expired entries are swept only once the map exceeds replay_prune_threshold; below it, stale
  // entries stay but still count as expired at the lookup below.
  if (served_.size() > replay_prune_threshold) {
    std::erase_if(served_, [&](const auto& e) { return now - e.second >= replay_window; });
  }
  auto key = std::make_pair(peer, request_id);
  auto it = served_.find(key);
  if (it != served_.end() && now - it->second < replay_window) return false;
  served_[std::move(key)] = now;
  return true;
}

// Caller holds mutex_. Each peer's tag advances by 1/weight from the later of its last tag and
// virtual_now_, with weight 0 treated as 1. Example: virtual_now_ 2 and previous 0 give weight 4
// the tag 2.25 and weight 1 the tag 3, so the heavier peer is picked first. While virtual_now_ is
// NaN, the peer's previous tag alone is used. position is the number of waiters ahead at enqueue
// time.
queue_ticket admission_state::fair_queue_tag_locked(const std::string& peer, std::uint8_t weight) {
  auto it = peer_tags_.find(peer);
  const double previous = it == peer_tags_.end() ? 0.0 : it->second;
  const double start = std::isnan(virtual_now_) ? previous : std::max(previous, virtual_now_);
  const double tag = start + 1.0 / static_cast<double>(std::max<std::uint8_t>(weight, 1));
  peer_tags_[peer] = tag;
  return queue_ticket{static_cast<std::uint32_t>(waiters_.size()), std::make_shared<wake_handle>(), tag};
}

// Caller holds mutex_. Returns null when no slot is free. Otherwise it takes the smallest tag,
// with ties going to the earlier waiter because the comparison is strict, and never picks a NaN
// tag. The picked waiter leaves the list but no slot is counted; the woken task claims the slot on
// its next decide. virtual_now_ moves up to the picked tag, so later tags start no earlier.
std::shared_ptr<wake_handle> admission_state::pick_locked() {
  if (active_ >= session_limit_) return nullptr;
  auto best = waiters_.end();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (std::isnan(it->tag)) continue;
    if (best == waiters_.end() || it->tag < best->tag) best = it;
  }
  std::shared_ptr<wake_handle> picked;
  if (best != waiters_.end()) {
    picked = best->handle;
    virtual_now_ = std::isnan(virtual_now_) ? best->tag : std::max(virtual_now_, best->tag);
    waiters_.erase(best);
  }
  // Tag memory is bounded by wiping every tag once there are more than peer_tag_limit; afterwards
  // each peer starts again from virtual_now_.
  if (peer_tags_.size() > peer_tag_limit) peer_tags_.clear();
  return picked;
}

bool admission_state::queued_locked(const std::shared_ptr<wake_handle>& h) const {
  return std::any_of(waiters_.begin(), waiters_.end(), [&](const waiter& w) { return w.handle == h; });
}

void admission_state::remove_locked(const std::shared_ptr<wake_handle>& h) {
  std::erase_if(waiters_, [&](const waiter& w) { return w.handle == h; });
}

// active_ never drops below 0, and a peer's entry is erased when its count would reach 0, so the
// map holds only peers with live sessions.
void admission_state::release(const std::string& peer) {
  std::shared_ptr<wake_handle> picked;
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    if (auto it = peer_sessions_.find(peer); it != peer_sessions_.end()) {
      if (it->second <= 1) {
        peer_sessions_.erase(it);
      } else {
        --it->second;
      }
    }
    // The freed slot goes straight to the best waiter, and the wake runs after the lock is dropped
    // so the woken task can take the mutex.
    picked = pick_locked();
  }
  if (picked) picked->wake();
}

// The branches are checked in order. The per-peer limit refuses. A free slot with an empty queue
// admits. A full queue refuses a caller that is not queued. A still-queued caller waits. A picked
// caller (ticket set, no longer queued) is admitted if a slot is free. Anything else joins the
// queue with a fresh ticket. Example: limit 2, active 2, no ticket leads to enqueue; after a
// release picks it, active 1 leads to admit.
admission_step admission_state::decide(const std::string& peer, std::uint8_t weight,
                                       std::optional<queue_ticket>& ticket) {
  std::shared_ptr<wake_handle> pass_on;
  admission_step step = admission_step::wait;
  {
    std::lock_guard lock(mutex_);
    const bool in_queue = ticket && queued_locked(ticket->handle);
    auto it = peer_sessions_.find(peer);
    const std::uint64_t count = it == peer_sessions_.end() ? 0 : it->second;
    if (count >= per_peer_session_limit_) {
      step = admission_step::refuse_per_peer;
    } else if (active_ < session_limit_ && waiters_.empty()) {
      step = admission_step::admit;
    } else if (waiters_.size() >= admission_wait_queue_capacity && !in_queue) {
      step = admission_step::refuse_session_limit;
    } else if (in_queue) {
      step = admission_step::wait;
    } else if (ticket && active_ < session_limit_) {
      step = admission_step::admit;
    } else {
      auto t = fair_queue_tag_locked(peer, weight);
      waiters_.push_back(waiter{t.handle, t.tag});
      ticket = std::move(t);
      step = admission_step::wait;
    }
    // The count is taken under the same lock as the decision, so no other task can take the slot
    // in between.
    if (step == admission_step::admit) admit_locked(peer);
    if (step == admission_step::refuse_per_peer || step == admission_step::refuse_session_limit) {
      if (in_queue) {
        remove_locked(ticket->handle);
      } else if (ticket) {
        // A release picked this task and woke it; since it will not take
        // the slot, the next waiter must get the wake-up instead.
        pass_on = pick_locked();
      }
    }
  }
  if (pass_on) pass_on->wake();
  return step;
}

// Called on deadline. A still-queued ticket just leaves the list. One that is no longer queued had
// been picked, so its wake-up is handed on.
void admission_state::abandon(const std::optional<queue_ticket>& ticket) {
  if (!ticket) return;
  std::shared_ptr<wake_handle> pass_on;
  {
    std::lock_guard lock(mutex_);
    if (queued_locked(ticket->handle)) {
      remove_locked(ticket->handle);
    } else {
      pass_on = pick_locked();
    }
  }
  if (pass_on) pass_on->wake();
}

std::uint64_t admission_state::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t admission_state::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::uint64_t admission_state::peer_sessions(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peer_sessions_.find(peer);
  return it == peer_sessions_.end() ? 0 : it->second;
}

// Unknown peers read as 0.
double admission_state::peer_tag(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peer_tags_.find(peer);
  return it == peer_tags_.end() ? 0.0 : it->second;
}

double admission_state::virtual_now() const {
  std::lock_guard lock(mutex_);
  return virtual_now_;
}

// ---- queued admission -------------------------------------------------------------

asio::awaitable<admission_result> acquire_slot(std::shared_ptr<admission_state> state, std::string peer,
                                               std::uint8_t weight, std::chrono::steady_clock::duration wait) {
  // The deadline is fixed once, so the total wait over all rounds is bounded by wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto ex = co_await asio::this_coro::executor;
  // Set at the first entry into the wait queue and replaced at each re-entry.
  std::optional<queue_ticket> ticket;
  for (;;) {
    const auto step = state->decide(peer, weight, ticket);
    // Any deadline timer is cancelled as soon as the task stops waiting.
    if (step != admission_step::wait && ticket) ticket->handle->disarm();
    switch (step) {
      case admission_step::admit:
        // The queued flag and position tell whether, and from where in the last ticket, the caller
        // waited.
        co_return slot_grant{state->permit_for(peer), ticket.has_value(), ticket ? ticket->position : 0};
      case admission_step::refuse_per_peer:
        co_return unexpected(admission_refusal::per_peer_session_limit);
      case admission_step::refuse_session_limit:
        co_return unexpected(admission_refusal::session_limit);
      case admission_step::wait:
        break;
    }
    // Checked after decide, so an admission that arrives right at the deadline still wins.
    if (std::chrono::steady_clock::now() >= deadline) {
      state->abandon(ticket);
      co_return unexpected(admission_refusal::queue_deadline);
    }
    // A wake-up or the deadline, whichever comes first; either way the
    // decision is made again.
    auto handle = ticket->handle;
    // A fresh timer each round, aimed at the same deadline.
    handle->arm_deadline(ex, deadline);
    co_await handle->wait();
    // Cancelled after any wake so this round's timer cannot push a false that would end a later
    // round's wait early.
    handle->disarm();
  }
}

// ---- presented leases -------------------------------------------------------------

result<checked_lease, std::string> check_presented_lease(const identity::verifying_key& hub_key,
                                                         std::string_view token, std::string_view profile_id,
                                                         std::string_view peer, const identity::date_time& now) {
  // An empty token or one with the unverified prefix is refused before decoding.
  if (token.empty() || token.starts_with(unverified_token_prefix)) {
    return unexpected(std::string("no lease presented"));
  }
  auto lease = eligibility::decode_lease_token(token);
  if (!lease) return unexpected("bad lease: " + eligibility::describe(lease.error()));
  // verify_lease takes the current time as RFC 3339 text.
  auto now_text = identity::format_rfc3339(now);
  if (!now_text) return unexpected("clock: " + std::string(identity::display_text(now_text.error())));
  if (auto v = eligibility::verify_lease(*lease, hub_key, *now_text); !v) {
    return unexpected("lease invalid: " + eligibility::describe(v.error()));
  }
  if (lease->model_profile_id != profile_id) {
    return unexpected("lease is for another profile: " + lease->model_profile_id);
  }
  if (!lease->can_consume || lease->slots == 0) return unexpected(std::string("lease grants no consume right"));
  if (lease->peer_id != peer) return unexpected(std::string("lease is not bound to this peer"));
  return checked_lease{lease->installation_id, lease->queue_weight};
}

// Runs the same checks as check_presented_lease but returns typed refusals and returns the lease
// expiry in Unix milliseconds.
result<std::int64_t, lease_refusal> verify_family_lease(const identity::verifying_key& hub_key,
                                                        std::string_view token, std::string_view peer,
                                                        std::string_view profile_id,
                                                        const identity::date_time& now) {
  auto lease = eligibility::decode_lease_token(token);
  if (!lease) return unexpected(lease_refusal::invalid_lease);
  auto now_text = identity::format_rfc3339(now);
  if (!now_text) return unexpected(lease_refusal::invalid_lease);
  if (!eligibility::verify_lease(*lease, hub_key, *now_text)) return unexpected(lease_refusal::invalid_lease);
  if (lease->model_profile_id != profile_id) return unexpected(lease_refusal::profile_mismatch);
  if (!lease->can_consume || lease->slots == 0) return unexpected(lease_refusal::no_consume_right);
  if (lease->peer_id != peer) return unexpected(lease_refusal::peer_mismatch);
  auto expires = identity::parse_rfc3339(lease->expires_at);
  if (!expires) return unexpected(lease_refusal::invalid_lease);
  const std::int64_t secs = identity::unix_seconds(*expires);
  if (secs < 0) return unexpected(lease_refusal::invalid_lease);
  // Example: an expiry 10 s plus 500,000,000 ns after the epoch gives 10 * 1000 + 500 = 10500. An
  // expiry before the epoch was refused just above.
  return secs * 1000 + static_cast<std::int64_t>(expires->nanosecond / 1'000'000);
}

result<identity::verifying_key, std::string> parse_hub_key(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) return unexpected("hub key hex: " + std::string(display_text(bytes.error())));
  // Only the first ed25519_public_key_size bytes are passed on to from_bytes.
  if (bytes->size() < identity::ed25519_public_key_size) {
    return unexpected("hub key: " + std::to_string(bytes->size()) + " bytes, expected 32");
  }
  std::span<const std::uint8_t, identity::ed25519_public_key_size> key(bytes->data(),
                                                                        identity::ed25519_public_key_size);
  auto vk = identity::verifying_key::from_bytes(key);
  if (!vk) return unexpected("hub key: " + std::string(identity::display_text(vk.error())));
  return *vk;
}

result<identity::verifying_key, std::string> hub_key_from_pinned_text(std::string_view text) {
  // Surrounding ASCII whitespace, such as a trailing newline, is dropped before hex decoding.
  return parse_hub_key(trim_ascii_space(text));
}

}  // namespace cvn::node
