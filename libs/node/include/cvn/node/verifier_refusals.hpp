#pragma once
// The verifiers that just refused a family session for a reason that stands
// until they host again. A peer that carries no conversation content (its
// owner's choice, read when its hosting starts) refuses every session the
// same way; a turn that dials it, opens a session and reads that refusal
// only delays the route that answers. So the turns that follow pass over
// such a peer for that profile until the memory lapses; a session the peer
// accepts forgets its refusal at once. Refusals of one session's terms (its
// prompt, its parameters) are never kept.
//
// Shared by every family turn of one process. Any thread may call any
// member; the lock is held only to read or change the table. Time is an
// argument.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::node {

// How long a refusal is kept: a chat's turns pay for it once, and a peer
// whose owner changed the setting and hosts again is asked within minutes.
inline constexpr std::chrono::minutes verifier_refusal_hold{5};
// The table's bound; beyond it the oldest refusal is forgotten.
inline constexpr std::size_t max_verifier_refusals = 256;
// The detail a turn records for a verifier it passed over.
inline constexpr std::string_view refusal_passed_over_text =
    "not asked: this verifier refused a moment ago";

// True for a refusal that stands until the verifier hosts again (today only
// "content_carriage_refused").
bool standing_refusal(std::string_view reason) noexcept;

class verifier_refusals {
 public:
  using clock = std::chrono::steady_clock;

  explicit verifier_refusals(clock::duration hold = verifier_refusal_hold) : hold_(hold) {}
  verifier_refusals(const verifier_refusals&) = delete;
  verifier_refusals& operator=(const verifier_refusals&) = delete;

  // `peer`, offered a session on `profile_id`, refused it with `reason` at
  // `now`; kept only when the reason stands.
  void note_refusal(std::string_view peer, std::string_view profile_id, std::string_view reason,
                    clock::time_point now);
  // `peer` accepted a session on `profile_id`.
  void note_accepted(std::string_view peer, std::string_view profile_id);
  // The reason of a refusal kept for `peer` and `profile_id` that is
  // younger than the hold at `now`.
  std::optional<std::string> recent_refusal(std::string_view peer, std::string_view profile_id,
                                            clock::time_point now) const;

 private:
  struct entry {
    std::string peer;
    std::string profile_id;
    std::string reason;
    clock::time_point refused_at;
  };

  const clock::duration hold_;
  mutable std::mutex mutex_;   // guards entries_
  std::deque<entry> entries_;  // oldest refusal first; (peer, profile) pairs distinct
};

}  // namespace cvn::node
