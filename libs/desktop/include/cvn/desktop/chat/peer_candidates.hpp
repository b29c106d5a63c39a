#pragma once
// Turning the hub's roster rows into the peers a chat turn may go to.
//
// roster_candidates walks the roster of the turn's own profile and yields
// every peer other than this node, with its metrics as this node measured
// them, for the shadow scheduler to rank. Rows are never filtered here: a
// peer without free slots or without a direct address is still a
// candidate, and the ranking decides what to make of it.
//
// cross_profile_candidates walks catalog profiles paired by position with
// the results of their roster lookups and yields, profile by profile and
// within a profile in the hub's order, every peer other than this node that
// can serve (a free slot) and be dialled (an address without "0.0.0.0" that
// is QUIC or a relay circuit), skipping profiles whose lookup failed. A
// peer that serves two profiles is yielded once for each.
//
// Both are lazy cursors owned by one task; neither fails nor records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/node/network_metrics.hpp"
#include "cvn/tracker_api/catalog.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/types/peer_metrics_snapshot.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// One roster peer as the shadow scheduler sees it.
struct roster_candidate {
  std::optional<std::uint64_t> advertised_queue_ms;  // the row's queue time; always set here
  std::string peer_id;
  std::optional<std::string> capacity_class;
  std::uint32_t free_slots = 0;
  bool direct_dialable = false;  // an address passes direct_dial_address
  peer_metrics_snapshot metrics;  // copied when the candidate was made
};

struct cross_profile_candidate {
  tracker_api::catalog_profile profile;
  tracker_api::peer_entry peer;  // the row taken over whole
};

// A direct QUIC address a peer can be dialled on: it ends with "quic-v1"
// and names no unspecified host. Relay circuits do not count.
bool direct_dial_address(std::string_view multiaddr) noexcept;

// An address the cross-profile turns can dial: no "0.0.0.0", and either a
// direct QUIC address or a relay circuit ("/p2p-circuit").
bool cross_profile_dial_address(std::string_view multiaddr) noexcept;

class roster_candidates {
 public:
  // `metrics` may be null (nothing measured): candidates then carry an
  // empty snapshot of their peer id.
  roster_candidates(std::vector<tracker_api::peer_entry> roster, std::string own_peer_id,
                    std::shared_ptr<node::network_metrics> metrics);

  // The next peer other than this node, or none at the roster's end.
  std::optional<roster_candidate> next_roster_candidate();

 private:
  std::vector<tracker_api::peer_entry> roster_;
  std::size_t next_ = 0;
  std::string own_peer_id_;
  std::shared_ptr<node::network_metrics> metrics_;
};

using roster_lookup = result<std::vector<tracker_api::peer_entry>, tracker_api::tracker_error>;

class cross_profile_candidates {
 public:
  // Pairs are taken in order and end with the shorter list.
  cross_profile_candidates(std::vector<tracker_api::catalog_profile> profiles, std::vector<roster_lookup> rosters,
                           std::string own_peer_id);

  // The next usable peer, or none once the pairs run out.
  std::optional<cross_profile_candidate> next_cross_profile_candidate();

 private:
  std::vector<tracker_api::catalog_profile> profiles_;
  std::vector<roster_lookup> rosters_;
  std::size_t next_profile_ = 0;
  std::size_t next_peer_ = 0;  // within rosters_[next_profile_]
  std::string own_peer_id_;
};

}  // namespace cvn::desktop
