#pragma once
// The serving loop of a node that hosts with the family verification engine
// prepared: one loop over the session queue serves both protocols. A stream
// has the serving context's first-frame limit (10 s) for its first frame and
// is admitted on it under the loop's admission record (at most 8 sessions,
// 2 per peer, no queueing); a stream that opens with a serving message
// becomes a plain inference session, one that opens with any other
// JSON document a cooperative verification session. For the latter this is
// the gate: the carriers are read, the requester's lease is checked against
// the family lease roster, a pin carrier is validated, the verify engine is
// opened, and the stream is handed to the verifier session.
//
// Hosting builds the inputs and starts the loop as one task on the node's
// io_context; each stream gets a task of its own. The loop ends when the
// shutdown signal says so or its sender is gone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/identity/ed25519.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/node/serving_session.hpp"
#include "cvn/node/session_queue.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/node/verifydrafts_serve.hpp"
#include "cvn/runtime/shutdown_signal.hpp"
#include "cvn/transport/peer_session.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

// The leases that admit requesters to the family engine, by peer id text.
// Shared by the loop's sessions; the lock ("family lease roster lock") is
// held only to look up or count, never across a verification.
class family_lease_roster {
 public:
  explicit family_lease_roster(identity::verifying_key hub_key,
                               std::map<std::string, std::string, std::less<>> leases = {});

  // The lease to check is the roster's own for `peer` when it holds one,
  // else the presented one (unless empty or an unverified placeholder),
  // else no_lease. A lease that passes gives its expiry in Unix
  // milliseconds.
  result<std::uint64_t, lease_refusal> check_lease(std::string_view peer, const std::optional<std::string>& presented,
                                                   std::string_view profile_id, const identity::date_time& now) const;

  std::size_t size() const;

 private:
  const identity::verifying_key hub_key_;
  mutable std::mutex mutex_;  // guards leases_
  std::map<std::string, std::string, std::less<>> leases_;
};

// What hosting hands over when the family engine is ready.
struct family_verifier_bundle {
  verifier_session_config config;  // the gate fills `engine` and `expires_at_ms` per session
  std::shared_ptr<const verify_engine_source> engine_source;
  std::shared_ptr<family_lease_roster> roster;
};

// Serves one accepted stream to its end; every outcome is recorded, and
// reaches the peer only where a frame is due. `ctx` is the plain serving
// context (profile, identity, executor, hub key, the loop's admission
// record, recorder, lease clock, time limits); its admission record must be
// set.
asio::awaitable<void> serve_composed_session(std::shared_ptr<const family_verifier_bundle> bundle,
                                             transport::peer_session session, serving_context ctx);

// Takes streams off `queue` in slices of 1 s and starts a session task for
// each, until `stop` turns true or its sender goes. Makes ctx.admission (8
// sessions, 2 per peer) when the context holds none. A queue that has
// closed is not polled again: the loop then only waits for the signal.
asio::awaitable<void> composed_serving_loop(std::shared_ptr<const family_verifier_bundle> bundle, serving_context ctx,
                                            session_receiver queue, runtime::shutdown_receiver stop);

}  // namespace cvn::node
