/*
 * Keeps a short, mutex-guarded list of standing refusals, keyed by peer and profile, so a caller
 * can tell that a verifier turned down content carriage within the last hold_ period. note_refusal
 * stores only refusals whose reason is the content-carriage wire name. note_accepted clears the
 * pair. recent_refusal returns the stored reason while it is younger than hold_.
 */
#include "cvn/node/verifier_refusals.hpp"

#include <algorithm>

#include "cvn/types/enumerations.hpp"

namespace cvn::node {

bool standing_refusal(std::string_view reason) noexcept {
  return reason == wire_name(session_reject_reason::content_carriage_refused);
}

void verifier_refusals::note_refusal(std::string_view peer, std::string_view profile_id,
                                     std::string_view reason, clock::time_point now) {
  if (!standing_refusal(reason)) return;
  std::lock_guard lock(mutex_);
  // This keeps at most one entry per peer and profile and drops every entry at least hold_ old.
  // The oldest entries are then popped once the list exceeds max_verifier_refusals.
  std::erase_if(entries_, [&](const entry& e) {
    return (e.peer == peer && e.profile_id == profile_id) || now - e.refused_at >= hold_;
  });
  entries_.push_back({std::string(peer), std::string(profile_id), std::string(reason), now});
  while (entries_.size() > max_verifier_refusals) entries_.pop_front();
}

void verifier_refusals::note_accepted(std::string_view peer, std::string_view profile_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_,
                [&](const entry& e) { return e.peer == peer && e.profile_id == profile_id; });
}

std::optional<std::string> verifier_refusals::recent_refusal(std::string_view peer,
                                                             std::string_view profile_id,
                                                             clock::time_point now) const {
  std::lock_guard lock(mutex_);
  for (const entry& e : entries_)
    if (e.peer == peer && e.profile_id == profile_id && now - e.refused_at < hold_) return e.reason;
  return std::nullopt;
}

}  // namespace cvn::node
