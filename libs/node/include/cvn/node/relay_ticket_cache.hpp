#pragma once
// The node's copy of the last valid relay admission ticket the hub sent,
// exactly as sent. The hub membership loop stores every ticket it receives;
// the transport reads the current one through a ticket source made here
// whenever it presents a ticket to a relay. Shared by the node and every
// source made from it; any thread may store or read.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/transport/libp2p_backend.hpp"

namespace cvn::node {

enum class relay_ticket_store { stored = 0, empty = 1, invalid = 2 };

class relay_ticket_cache {
 public:
  // An empty or unreadable ticket keeps the one held; nothing ever removes
  // a ticket, expired or not (the transport judges expiry).
  relay_ticket_store store(std::string_view ticket);
  std::optional<std::string> current() const;

 private:
  // Held only to replace or copy the text. A failed copy leaves the held
  // ticket as it was, so the lock never guards a half-made value.
  mutable std::mutex mutex_;
  std::optional<std::string> ticket_;
};

inline relay_ticket_store relay_ticket_cache_store(relay_ticket_cache& cache, std::string_view ticket) {
  return cache.store(ticket);
}
inline std::optional<std::string> relay_ticket_cache_current(const relay_ticket_cache& cache) {
  return cache.current();
}

// The source the node installs into its transport: each call returns the
// cache's current ticket.
transport::relay_ticket_source relay_ticket_source_from(std::shared_ptr<const relay_ticket_cache> cache);

}  // namespace cvn::node
