/*
 * Remembers, behind one mutex, which peer and address pairs recently failed to dial: note_failure
 * stamps a failure with its time, note_success forgets the pair, and recently_failed counts a
 * failure only while it is younger than hold_.
 */
#include "cvn/transport/unreachable_addresses.hpp"

#include <algorithm>

namespace cvn::transport {

void unreachable_addresses::note_failure(std::string_view peer, std::string_view address, clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Removing the same pair first keeps one entry per pair. Expired entries of any pair go at the
  // same time, and the size cap then drops the oldest from the front, since new entries are pushed
  // at the back.
  std::erase_if(entries_, [&](const entry& e) {
    return (e.peer == peer && e.address == address) || now - e.failed_at >= hold_;
  });
  entries_.push_back({std::string(peer), std::string(address), now});
  while (entries_.size() > max_unreachable_entries) entries_.pop_front();
}

void unreachable_addresses::note_success(std::string_view peer, std::string_view address) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const entry& e) { return e.peer == peer && e.address == address; });
}

bool unreachable_addresses::recently_failed(std::string_view peer, std::string_view address,
                                            clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) {
    return e.peer == peer && e.address == address && now - e.failed_at < hold_;
  });
}

}  // namespace cvn::transport
