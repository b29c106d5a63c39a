#pragma once
// Hub membership while hosting is on: one task per hosting period enrolls the
// device by code, registers the node and keeps its heartbeat, and hands on
// what the hub gives a hosting node (relay ticket, relay address, standing).
//
// `hub_membership_loop` runs on the shared executor from the moment
// `set_hosting` starts it until hosting's stop cell says stop, its sender is
// gone, or the task is cancelled. It reports only to telemetry, to standard
// error (one line per failed registration) and to the shared enrollment
// status; it never fails towards its caller.
//
// Cycles: each starts by reading the stop cell (true ends the loop), then,
// without a session token, makes one enrollment call (a device code start, or
// the approval check of the code issued), then registers (no lease id yet)
// or sends one heartbeat, and ends with a wait: 1 s right after a device
// code was issued, 30 s otherwise. A change of the stop cell (a value sent
// or the sender dropped) is how hosting cancels the task: it ends the wait
// or abandons the hub call under way at once, and nothing follows from that
// call's answer. Hub calls and file writes run on the blocking pool.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/node/relay_ticket_cache.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/async_mutex.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

// What the status report shows as `node.enrollment`. Every write replaces
// all five texts; `set_hosting` creates it with phase "enrolling".
struct enrollment_status {
  std::string phase = "enrolling";  // "enrolling", "pending", "enrolled" or "error"
  std::string user_code;
  std::string verify_url;
  std::string expires_at;
  std::string error;
  friend bool operator==(const enrollment_status&, const enrollment_status&) = default;
};

// The status record and the asynchronous lock it lives behind; shared by the
// loop (writer), hosting and the status report (readers).
struct enrollment_cell {
  async_mutex mutex;
  enrollment_status status;  // guarded by mutex
};

// The loop's timer between cycles. The program uses steady timers on the
// loop's executor; tests step the cycles by hand.
class membership_clock {
 public:
  virtual ~membership_clock() = default;
  // Arms one wake-up: `fire` is called once, from any thread, when `wait`
  // has passed. Dropping the handle cancels it; a call already on its way
  // may still arrive and is ignored by the loop.
  virtual std::shared_ptr<void> arm(std::chrono::milliseconds wait, std::function<void()> fire) = 0;
};

// Everything the loop owns for its life, handed over by set_hosting.
struct membership_inputs {
  std::string build;  // the hosted profile's engine build, sent at registration
  std::filesystem::path data_dir;
  std::string profile_id;
  std::optional<std::string> side_profile_id;
  std::shared_ptr<tracker_api::tracker_client> hub_client;
  broadcast_receiver<std::vector<std::string>> advertised_addresses;
  broadcast_receiver<bool> stop;
  std::shared_ptr<enrollment_cell> status;
  std::shared_ptr<telemetry::telemetry> telemetry;
  std::shared_ptr<node::relay_ticket_cache> relay_tickets;
  broadcast_sender<std::optional<tracker_api::standing>> standing_out;
  broadcast_sender<std::optional<std::string>> relay_addr_out;
  // Blocking work (session.token and lease.id writes, hub calls that
  // block); required.
  asio::thread_pool* blocking = nullptr;
  // The waits between cycles (30 s, and 1 s right after a device code was
  // issued).
  std::chrono::milliseconds cycle_wait{30'000};
  std::chrono::milliseconds poll_soon_wait{1'000};
  // Null: steady timers on the loop's executor.
  std::shared_ptr<membership_clock> clock;
};

// Texts of the enrollment phases.
inline constexpr std::string_view enrollment_enrolling = "enrolling";
inline constexpr std::string_view enrollment_pending = "pending";
inline constexpr std::string_view enrollment_enrolled = "enrolled";
inline constexpr std::string_view enrollment_error = "error";

// The address registered while the listener has published none.
inline constexpr std::string_view unbound_listen_address = "/ip4/0.0.0.0/tcp/0";

asio::awaitable<void> hub_membership_loop(membership_inputs inputs);

}  // namespace cvn::desktop
