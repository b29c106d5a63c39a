/*
 * Keeps the most recent relay ticket that parses, behind a mutex, and hands it out as a shared
 * callable that reads the cached value again on every call.
 */
#include "cvn/node/relay_ticket_cache.hpp"

#include "cvn/eligibility/relay_ticket.hpp"

namespace cvn::node {

relay_ticket_store relay_ticket_cache::store(std::string_view ticket) {
  // An empty or unparsable ticket leaves any previously stored ticket in place.
  if (ticket.empty()) return relay_ticket_store::empty;
  // Parsed before the lock is taken: the lock only guards the copy.
  if (!eligibility::parse_relay_ticket(ticket)) return relay_ticket_store::invalid;
  std::lock_guard lock(mutex_);
  ticket_ = std::string(ticket);
  return relay_ticket_store::stored;
}

std::optional<std::string> relay_ticket_cache::current() const {
  std::lock_guard lock(mutex_);
  return ticket_;
}

transport::relay_ticket_source relay_ticket_source_from(std::shared_ptr<const relay_ticket_cache> cache) {
  return std::make_shared<const std::function<std::optional<std::string>()>>(
      [cache = std::move(cache)] { return cache->current(); });
}

}  // namespace cvn::node
