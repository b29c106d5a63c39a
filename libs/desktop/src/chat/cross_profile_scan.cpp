#include "cvn/desktop/chat/cross_profile_scan.hpp"

#include <utility>

#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using positioned_lookup = std::pair<std::size_t, roster_lookup>;

// One roster query, handing its result back tagged with its position. The
// parameters are values: the coroutine outlives the spawning loop's frame.
asio::awaitable<void> run_query(roster_query query, std::string profile_id, std::size_t position,
                                std::shared_ptr<queue_sender<positioned_lookup>> out) {
  auto pending = query(std::move(profile_id));
  roster_lookup got = co_await std::move(pending);
  out->push(positioned_lookup{position, std::move(got)});
}

struct fetch_roster_call {
  std::shared_ptr<tracker_api::tracker_client> hub;
  std::string profile_id;
  roster_lookup operator()() const { return tracker_api::fetch_peer_roster(*hub, profile_id, tracker_api::roster_limit); }
};

}  // namespace

asio::awaitable<cross_profile_scan> join_profile_queries(
    std::optional<std::vector<tracker_api::catalog_profile>> catalog, std::string own_peer_id,
    std::string excluded_profile, roster_query query) {
  cross_profile_scan scan;
  if (!catalog) co_return scan;
  std::vector<tracker_api::catalog_profile> kept;
  for (auto& p : *catalog) {
    if (p.profile_id != excluded_profile) kept.push_back(std::move(p));
  }
  scan.profiles_queried = kept.size();
  if (kept.empty()) co_return scan;

  // Every query is spawned before the first result is awaited; a query
  // that ends by an exception still pushes nothing, so the count of
  // results awaited is the count of spawned queries that completed, and
  // the queue's end (all senders gone) stops the wait either way.
  auto [tx, rx] = make_async_queue<positioned_lookup>();
  auto sender = std::make_shared<queue_sender<positioned_lookup>>(std::move(tx));
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    asio::co_spawn(ex, run_query(query, kept[i].profile_id, i, sender), [](std::exception_ptr) {
      // A query that threw counts as a failed roster: its slot stays empty.
    });
  }
  sender.reset();  // the spawned queries hold the only senders now

  std::vector<roster_lookup> rosters(kept.size(), roster_lookup(unexpected(tracker_api::tracker_error{})));
  for (std::size_t received = 0; received < kept.size(); ++received) {
    auto item = co_await rx.next();
    if (!item) break;
    rosters[item->first] = std::move(item->second);
  }

  cross_profile_candidates walk(std::move(kept), std::move(rosters), std::move(own_peer_id));
  while (auto c = walk.next_cross_profile_candidate()) scan.candidates.push_back(std::move(*c));
  co_return scan;
}

asio::awaitable<cross_profile_scan> join_profile_queries(std::shared_ptr<tracker_api::tracker_client> hub,
                                                         std::string hub_key_hex, asio::thread_pool& blocking,
                                                         std::string own_peer_id, std::string excluded_profile) {
  auto rows = co_await read_hub_catalog(blocking, hub, std::move(hub_key_hex));
  std::optional<std::vector<tracker_api::catalog_profile>> catalog;
  if (rows) catalog = std::move(*rows);
  roster_query query = [hub, pool = &blocking](std::string profile_id) -> asio::awaitable<roster_lookup> {
    return run_blocking(*pool, fetch_roster_call{hub, std::move(profile_id)});
  };
  auto scanning = join_profile_queries(std::move(catalog), std::move(own_peer_id), std::move(excluded_profile),
                                       std::move(query));
  cross_profile_scan scan = co_await std::move(scanning);
  co_return scan;
}

}  // namespace cvn::desktop
