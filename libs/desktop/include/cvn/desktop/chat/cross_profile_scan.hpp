#pragma once
// The live peers that serve a model other than a given one, for the
// cross-check of a reply and for cross-family chat: the hub's verified
// catalog, then the roster of every other catalog profile, all asked at
// once, turned into an ordered candidate list (cross_profile_candidates'
// rule, profile by profile in catalog order).
//
// Runs inside the caller's task: the roster queries are started together
// on the caller's executor and the scan waits for the last of them, so it
// takes as long as the slowest roster, not the sum. Results are kept by
// the position of their profile, whatever order they finish in. Never
// fails: an unreadable catalog gives no candidates and no profiles, a
// failed roster gives no candidates for its profile (it still counts as
// queried).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/desktop/chat/peer_candidates.hpp"
#include "cvn/tracker_api/catalog.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

struct cross_profile_scan {
  std::vector<cross_profile_candidate> candidates;
  std::size_t profiles_queried = 0;  // catalog profiles other than the excluded one
};

// One roster query: the roster of one profile (tracker_api::roster_limit
// rows at most).
using roster_query = std::function<asio::awaitable<roster_lookup>(std::string profile_id)>;

// The scan over a catalog already read (none: it could not be read).
asio::awaitable<cross_profile_scan> join_profile_queries(
    std::optional<std::vector<tracker_api::catalog_profile>> catalog, std::string own_peer_id,
    std::string excluded_profile, roster_query query);

// The scan through `hub`: the catalog checked under `hub_key_hex`, the
// rosters fetched on `blocking` (each query is one blocking hub exchange).
asio::awaitable<cross_profile_scan> join_profile_queries(std::shared_ptr<tracker_api::tracker_client> hub,
                                                         std::string hub_key_hex, asio::thread_pool& blocking,
                                                         std::string own_peer_id, std::string excluded_profile);

}  // namespace cvn::desktop
