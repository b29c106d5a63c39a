#pragma once
// The requester side of one chat turn sent to another peer: reach the peer
// (its idle session, or a dial of its direct addresses and then its relay
// circuits), send one inference_request, and read the peer's answer frames
// as executor events. A completed answer's job receipt is checked,
// countersigned, acknowledged and kept for the upload to the hub; the
// session then goes back for the next request, after a round-trip probe
// when metrics are kept. Diagnostics go to standard error, prefixed
// "corvandel-node: ".

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/node/network_metrics.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/transport/candidate_dial.hpp"
#include "cvn/transport/peer_session.hpp"
#include "cvn/transport/unreachable_addresses.hpp"
#include "cvn/types/async_mutex.hpp"
#include "cvn/types/job_receipt.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

inline constexpr std::chrono::seconds direct_dial_timeout{5};   // per direct address
inline constexpr std::chrono::seconds relay_dial_timeout{10};   // per circuit address
inline constexpr std::chrono::seconds request_send_timeout{30};
inline constexpr std::chrono::seconds answer_frame_timeout{30};  // each answer frame, whole
inline constexpr std::chrono::seconds receipt_ack_timeout{2};
inline constexpr std::chrono::seconds rtt_ping_timeout{2};
inline constexpr std::size_t rtt_ping_count = 3;
// Sent as the capability token when a request carries none.
inline constexpr std::string_view unverified_capability_token = "f1-unverified";

// Failure stages counted in the peer's network metrics.
inline constexpr std::string_view failure_stage_dial = "dial";
inline constexpr std::string_view failure_stage_send = "send";
inline constexpr std::string_view failure_stage_stream_read = "stream_read";
inline constexpr std::string_view failure_stage_rtt_probe = "rtt_probe";

// An asynchronous lock around one idle session. The holder of the lock may
// take or place the session; waiters are served in arrival order. Shared
// between a remote_dial, its streams and its probes; any thread may use it.
class session_slot {
 public:
  // Holds the lock until destroyed.
  class guard {
   public:
    guard(guard&&) noexcept = default;
    guard& operator=(guard&&) = delete;
    std::optional<transport::peer_session>& session() const noexcept { return slot_->session_; }

   private:
    friend class session_slot;
    guard(session_slot* slot, async_mutex::guard held) noexcept : slot_(slot), held_(std::move(held)) {}
    session_slot* slot_;
    async_mutex::guard held_;
  };

  session_slot() = default;
  session_slot(const session_slot&) = delete;
  session_slot& operator=(const session_slot&) = delete;

  asio::awaitable<guard> lock();
  std::optional<guard> try_lock();

  // Stores `session` when the lock is free at this moment and the slot is
  // empty; otherwise gives it back, for the caller to close. Never waits.
  std::optional<transport::peer_session> try_put(transport::peer_session session);

 private:
  async_mutex mutex_;
  std::optional<transport::peer_session> session_;  // only the lock's holder touches it
};

// How the last successful dial reached the peer, and on which address.
struct dial_path {
  transport::dial_route route = transport::dial_route::direct;
  std::string address;

  friend bool operator==(const dial_path&, const dial_path&) = default;
};

// Countersigned receipts of completed requests, kept by request id until
// the turn that sent the request takes its own. Turns to one peer share a
// remote_dial and may overlap, so one slot would let a turn take or
// overwrite another turn's receipt. A receipt nobody takes (a caller that
// does not upload) is dropped, oldest first, once more than
// max_stashed_receipts are held.
inline constexpr std::size_t max_stashed_receipts = 16;

class receipt_stash {
 public:
  // Keeps `receipt` under its request id, replacing one kept before under
  // the same id.
  void put(job_receipt receipt);
  // Moves the receipt of `request_id` out, leaving none for it.
  std::optional<job_receipt> take(std::string_view request_id);

 private:
  std::mutex mutex_;  // held only to add, drop or take a receipt
  std::deque<job_receipt> receipts_;  // oldest first; request ids distinct
};

// What the chat keeps for one peer across requests. Created by
// remote_dial_new; `metrics`, `relay_tickets`, `circuit_dial` and
// `blocking_pool` are set before the object is shared and not changed
// afterwards. Every member function may be called from any thread.
class remote_dial {
 public:
  remote_dial(std::string addr, std::string peer_id, node_identity identity);

  const std::string& addr() const noexcept { return addr_; }
  const std::string& peer_id() const noexcept { return peer_id_; }
  const node_identity& identity() const noexcept { return identity_; }
  const std::shared_ptr<session_slot>& idle_session() const noexcept { return idle_session_; }
  const std::shared_ptr<receipt_stash>& stash() const noexcept { return stash_; }

  // Replaces the other dial addresses; the first entry equal to addr() is
  // dropped from them.
  void set_candidate_addrs(std::vector<std::string> addrs);
  std::vector<std::string> candidate_addrs() const;
  void set_advertised_queue(std::uint64_t ms);
  std::optional<std::uint64_t> advertised_queue() const;

  std::optional<dial_path> path() const;
  std::vector<transport::dial_attempt> report() const;
  void set_path(dial_path p);
  void set_report(std::vector<transport::dial_attempt> attempts);
  // Moves the stashed receipt of `request_id` out, leaving none for it.
  std::optional<job_receipt> take_receipt(std::string_view request_id);

  std::shared_ptr<network_metrics> metrics;  // none: nothing is measured
  // Direct addresses that just failed, passed over by the dial while the
  // peer has a circuit to try; none: every address is dialled.
  std::shared_ptr<transport::unreachable_addresses> unreachable;
  transport::relay_ticket_source relay_tickets;  // none: relays are asked without a ticket
  transport::circuit_dialer circuit_dial;         // none: circuit addresses fail
  // Where metric writes run (they may block on SQLite); none: inline.
  asio::thread_pool* blocking_pool = nullptr;
  // The limit for each whole answer frame.
  std::chrono::steady_clock::duration frame_timeout = answer_frame_timeout;

 private:
  const std::string addr_;
  const std::string peer_id_;
  const node_identity identity_;
  const std::shared_ptr<session_slot> idle_session_ = std::make_shared<session_slot>();
  const std::shared_ptr<receipt_stash> stash_ = std::make_shared<receipt_stash>();

  mutable std::mutex mutex_;  // guards the members below; held only to copy or replace one
  std::optional<std::uint64_t> advertised_queue_;
  std::vector<std::string> candidate_addrs_;
  std::optional<dial_path> path_;
  std::vector<transport::dial_attempt> report_;
};

std::shared_ptr<remote_dial> remote_dial_new(std::string addr, std::string peer_id, node_identity identity);

// What the stream keeps of its remote_dial and request.
struct remote_stream_context {
  std::optional<std::uint64_t> advertised_queue;
  std::string peer_id;
  std::string request_id;
  std::string profile_id;
  std::chrono::steady_clock::time_point started;  // just before the request was sent
  std::shared_ptr<receipt_stash> stash;
  std::shared_ptr<network_metrics> metrics;
  asio::thread_pool* blocking_pool = nullptr;
  node_identity identity;
  std::chrono::steady_clock::duration frame_timeout = answer_frame_timeout;
};

// The answer's timing, measured as frames arrive.
struct stream_timing {
  std::optional<completion_usage> usage;  // from the latest usage frame
  std::optional<std::chrono::steady_clock::time_point> first_delta, last_delta;
  double gap_sum_ms = 0.0;
  double gap_max_ms = 0.0;
  std::uint32_t delta_count = 0;
};

// Counts one text delta arriving at `now`.
void note_delta_arrival(stream_timing& timing, std::chrono::steady_clock::time_point now);

// The completion sample of a stream that ended at `now`: `ok` with the
// finish reason, or not with the failure code.
completion_sample stream_completion_sample(const remote_stream_context& ctx, const stream_timing& timing,
                                           bool ok, std::string outcome,
                                           std::chrono::steady_clock::time_point now);

// The peer's answer as executor events, read one frame per next(). Owned by
// the one consumer that polls it; dropping it early drops (resets) the
// session.
class remote_stream {
 public:
  // `first`: the outcome of the first read, when the caller has read it
  // already; next() takes it before reading on.
  remote_stream(transport::peer_session session, std::shared_ptr<session_slot> idle, remote_stream_context ctx,
                std::optional<transport::transport_result<peer_message>> first = std::nullopt);
  remote_stream(remote_stream&&) noexcept;
  remote_stream& operator=(remote_stream&&) noexcept;
  ~remote_stream();

  // The next event, or none once the stream has ended. A done or error
  // event is the last one.
  asio::awaitable<std::optional<gateway::executor_event>> next();

  const stream_timing& timing() const noexcept { return timing_; }

 private:
  asio::awaitable<void> finish_completed(std::optional<job_receipt> receipt);
  void record_completion(bool ok, std::string outcome);
  void close_session();

  std::optional<transport::peer_session> session_;
  std::shared_ptr<session_slot> idle_;
  remote_stream_context ctx_;
  std::optional<transport::transport_result<peer_message>> first_;
  stream_timing timing_;
  bool finished_ = false;
};

// The step of remote_dial_task that failed.
enum class remote_step { peer_id, dial, send };

// Why remote_dial_task handed out no stream: the executor's error and the
// step that failed.
struct remote_failure {
  gateway::executor_error error;
  remote_step step = remote_step::dial;
};

// Gets a session to the dial's peer, sends the request's one frame and
// returns the stream of the answer. Failures: fatal "bad_peer_id: {id}" for
// a peer id that does not parse; retryable with the peer id as hint when no
// address could be dialled or the request could not be sent.
//
// A kept session is reused only while the peer has sent nothing on it since
// its last answer: a server ends an idle session with a refusal and the
// end of its stream, which a request sent behind them would read as its
// answer. A request that still fails on a reused session before its first
// answer frame (the send fails, the session ends before the first frame
// arrives, or the first frame is that refusal: the idle limit passed while
// the request was on its way) is sent once more, with the same request id,
// on a session dialled afresh: the server that ended the session is most likely alive,
// and one that did read the request refuses the second as a replay rather
// than running it twice.
asio::awaitable<result<remote_stream, remote_failure>> remote_dial_task(gateway::execution_request request,
                                                                        std::shared_ptr<remote_dial> dial);

// The request frame remote_dial_task sends.
inference_request remote_inference_request(const gateway::execution_request& request);

// Three pings over `session`; records the round-trip summary and hands the
// session back to `idle` (closing it when the slot is busy or full), or on
// any failure records an "rtt_probe" failure and closes the session.
asio::awaitable<void> probe_peer_rtt(transport::peer_session session, std::shared_ptr<session_slot> idle,
                                     std::shared_ptr<network_metrics> metrics, std::string peer_id,
                                     asio::thread_pool* blocking_pool = nullptr);

}  // namespace cvn::node
