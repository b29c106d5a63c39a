#pragma once
// The direct addresses at which a peer could not be reached a moment ago.
// A peer behind a NAT or a firewall stays behind it, and every attempt at
// such an address waits out the whole handshake limit (seconds) before the
// route that works (its relay circuit) is tried; so the dials that follow
// pass over the address for that peer until the memory lapses. A success at
// the address forgets it at once.
//
// Shared by every dial of one process (a chat's remote dials and its family
// verification dials). Any thread may call any member; the lock is held only
// to read or change the table. Time is an argument.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace cvn::transport {

// How long a failed address is passed over: long enough that a chat's turns
// pay for it once, short enough that a peer whose network changed is tried
// again within minutes.
inline constexpr std::chrono::minutes unreachable_hold{10};
// The table's bound; beyond it the oldest failure is forgotten.
inline constexpr std::size_t max_unreachable_entries = 256;
// The error a dial report gives an address it passed over.
inline constexpr std::string_view passed_over_text = "not dialled: this address did not answer a moment ago";

class unreachable_addresses {
 public:
  using clock = std::chrono::steady_clock;

  explicit unreachable_addresses(clock::duration hold = unreachable_hold) : hold_(hold) {}
  unreachable_addresses(const unreachable_addresses&) = delete;
  unreachable_addresses& operator=(const unreachable_addresses&) = delete;

  // `peer` could not be reached at `address` at `now`.
  void note_failure(std::string_view peer, std::string_view address, clock::time_point now);
  // `peer` answered at `address`.
  void note_success(std::string_view peer, std::string_view address);
  // True while a failure noted for `peer` at `address` is younger than the
  // hold at `now`.
  bool recently_failed(std::string_view peer, std::string_view address, clock::time_point now) const;

 private:
  struct entry {
    std::string peer;
    std::string address;
    clock::time_point failed_at;
  };

  const clock::duration hold_;
  mutable std::mutex mutex_;  // guards entries_
  std::deque<entry> entries_;  // oldest failure first; (peer, address) pairs distinct
};

}  // namespace cvn::transport
