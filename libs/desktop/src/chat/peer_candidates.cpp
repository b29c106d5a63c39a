/*
 * Filters dial addresses and walks tracker rosters into candidates, one per call, each walker
 * keeping its position as indices. roster_candidates yields each peer of one roster other than
 * this node, with its advertised load, whether it can be dialed directly, and its metrics.
 * cross_profile_candidates walks profiles and their rosters in step. It skips failed lookups, this
 * node, peers without a free slot, and peers with no address that cross_profile_dial_address
 * accepts.
 */
#include "cvn/desktop/chat/peer_candidates.hpp"

#include <algorithm>

namespace cvn::desktop {
namespace {

constexpr std::string_view quic_suffix = "quic-v1";
constexpr std::string_view unspecified_host = "0.0.0.0";
constexpr std::string_view circuit_part = "/p2p-circuit";

bool names_unspecified_host(std::string_view a) noexcept { return a.find(unspecified_host) != std::string_view::npos; }

}  // namespace

bool direct_dial_address(std::string_view multiaddr) noexcept {
  return multiaddr.ends_with(quic_suffix) && !names_unspecified_host(multiaddr);
}

// Unlike direct_dial_address, this also accepts a relayed address that contains /p2p-circuit
// anywhere.
bool cross_profile_dial_address(std::string_view multiaddr) noexcept {
  return !names_unspecified_host(multiaddr) &&
         (multiaddr.ends_with(quic_suffix) || multiaddr.find(circuit_part) != std::string_view::npos);
}

roster_candidates::roster_candidates(std::vector<tracker_api::peer_entry> roster, std::string own_peer_id,
                                     std::shared_ptr<node::network_metrics> metrics)
    : roster_(std::move(roster)), own_peer_id_(std::move(own_peer_id)), metrics_(std::move(metrics)) {}

std::optional<roster_candidate> roster_candidates::next_roster_candidate() {
  while (next_ < roster_.size() && roster_[next_].peer_id == own_peer_id_) ++next_;
  if (next_ == roster_.size()) return std::nullopt;
  const tracker_api::peer_entry& row = roster_[next_++];
  roster_candidate c;
  c.advertised_queue_ms = row.queue_ms;
  c.peer_id = row.peer_id;
  c.capacity_class = row.capacity_class;
  c.free_slots = row.free_slots;
  c.direct_dialable = std::any_of(row.addresses.begin(), row.addresses.end(),
                                  [](const std::string& a) { return direct_dial_address(a); });
  // Without a metrics source, the default metrics carry only the peer id.
  if (metrics_) {
    c.metrics = metrics_->snapshot(row.peer_id);
  } else {
    c.metrics.peer_id = row.peer_id;
  }
  return c;
}

cross_profile_candidates::cross_profile_candidates(std::vector<tracker_api::catalog_profile> profiles,
                                                   std::vector<roster_lookup> rosters, std::string own_peer_id)
    : profiles_(std::move(profiles)), rosters_(std::move(rosters)), own_peer_id_(std::move(own_peer_id)) {}

std::optional<cross_profile_candidate> cross_profile_candidates::next_cross_profile_candidate() {
  // Entries beyond the shorter of the two lists are never visited.
  const std::size_t pairs = std::min(profiles_.size(), rosters_.size());
  while (next_profile_ < pairs) {
    const std::size_t i = next_profile_;
    if (!rosters_[i]) {  // a failed lookup yields nothing for its profile
      ++next_profile_;
      continue;
    }
    const std::vector<tracker_api::peer_entry>& roster = *rosters_[i];
    while (next_peer_ < roster.size()) {
      const tracker_api::peer_entry& peer = roster[next_peer_++];
      if (peer.peer_id == own_peer_id_ || peer.free_slots == 0) continue;
      if (std::none_of(peer.addresses.begin(), peer.addresses.end(),
                       [](const std::string& a) { return cross_profile_dial_address(a); })) {
        continue;
      }
      // next_peer_ has already moved past this peer, so the next call resumes with the one after
      // it.
      return cross_profile_candidate{profiles_[i], peer};
    }
    ++next_profile_;
    // The peer index restarts at zero for the next profile's roster.
    next_peer_ = 0;
  }
  return std::nullopt;
}

}  // namespace cvn::desktop
