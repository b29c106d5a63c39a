#include "cvn/node/remote.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "cvn/node/receipt_wire.hpp"
#include "cvn/node/rtt_summary.hpp"
#include "cvn/transport/address_rules.hpp"
#include "cvn/types/peer_error_code.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node {

using gateway::executor_error;
using gateway::executor_event;
using std::chrono::steady_clock;
namespace events = gateway::events;

namespace {

// One diagnostic line on standard error; the requester's failures are
// reported there and to the metrics, never to the peer.
void diagnostic(std::string_view line) {
  std::cerr << "corvandel-node: " << line << '\n';
  std::cerr.flush();
}

// Runs a metrics update where it may block (the blocking pool), or inline
// when no pool was given.
void update_metrics(const std::shared_ptr<network_metrics>& metrics, asio::thread_pool* pool,
                    std::function<void(network_metrics&)> update) {
  if (!metrics) return;
  if (pool == nullptr) {
    update(*metrics);
    return;
  }
  asio::post(*pool, [metrics, update = std::move(update)] { update(*metrics); });
}

void count_failure(const std::shared_ptr<network_metrics>& metrics, asio::thread_pool* pool, std::string peer_id,
                   std::string_view stage) {
  update_metrics(metrics, pool, [peer_id = std::move(peer_id), stage](network_metrics& m) {
    m.record_peer_failure(peer_id, stage);
  });
}

// The completion of a task nobody waits for: an exception that escaped it
// is a fault, reported on the diagnostics line like the other failures.
auto report_escape(std::string_view task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    diagnostic("remote " + std::string(task) + " task failed: " + what);
  };
}

// Closing drains the peer's direction for up to a second; nobody waits for it.
void close_in_background(asio::any_io_executor ex, transport::peer_session session) {
  asio::co_spawn(ex, transport::close_session(std::move(session)), report_escape("session close"));
}

double elapsed_ms(steady_clock::time_point from, steady_clock::time_point to) {
  return to > from ? std::chrono::duration<double, std::milli>(to - from).count() : 0.0;
}

constexpr std::string_view outcome_transport = "transport";
constexpr std::string_view outcome_connection_closed = "connection_closed";

// The executor's finish reason for a completed frame's text. "error" is
// the peer saying its answer failed; any other unknown text counts as a
// normal stop.
gateway::finish_reason completed_reason(std::string_view text) {
  if (text == "length") return gateway::finish_reason::length;
  if (text == "cancelled") return gateway::finish_reason::cancelled;
  if (text == "error") return gateway::finish_reason::error;
  return gateway::finish_reason::stop;
}

std::string attempt_line(std::string_view what, const transport::dial_attempt& a) {
  return std::string(what) + " (" + a.stage + " " + a.address + "): " + a.error;
}

// Dials the peer's direct addresses, then its circuit addresses, and
// records in `dial` how it went. Called with the idle-session lock held.
asio::awaitable<std::optional<transport::peer_session>> dial_peer(remote_dial& dial,
                                                                  transport::peer_id expected) {
  auto backend = transport::libp2p_backend_new(dial.identity().keys().seed());
  if (dial.relay_tickets) transport::set_relay_ticket_source(backend, dial.relay_tickets);

  std::vector<std::string> all{dial.addr()};
  for (auto& a : dial.candidate_addrs())
    if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(std::move(a));
  std::vector<std::string> direct, relay;
  for (auto& a : all) (transport::is_relay_circuit_addr(a) ? relay : direct).push_back(std::move(a));

  // A direct address that just failed for this peer is passed over while a
  // circuit remains to be tried; the report still names it, but it is not a
  // new failure. A peer with no circuit is dialled at every address: the
  // failure may have been its restart, and there is no other way to it.
  std::vector<transport::dial_attempt> passed_over;
  if (dial.unreachable && !relay.empty()) {
    const auto now = steady_clock::now();
    std::erase_if(direct, [&](const std::string& a) {
      if (!dial.unreachable->recently_failed(dial.peer_id(), a, now)) return false;
      passed_over.push_back({a, std::string(transport::passed_over_text), std::string(transport::stage_direct)});
      return true;
    });
  }

  std::vector<transport::dial_attempt> attempts;
  std::optional<transport::dial_success> won;
  auto take = [&](transport::dial_outcome out) {
    auto* ok = std::get_if<transport::dial_success>(&out);
    auto& failed = ok ? ok->attempts : std::get<transport::dial_failure>(out).attempts;
    attempts.insert(attempts.end(), failed.begin(), failed.end());
    if (ok) won.emplace(std::move(*ok));
  };
  auto first = co_await transport::dial_candidates(backend, std::move(direct), expected, direct_dial_timeout,
                                                  dial.circuit_dial);
  take(std::move(first));
  if (!won) {
    auto second = co_await transport::dial_candidates(backend, std::move(relay), expected, relay_dial_timeout,
                                                      dial.circuit_dial);
    take(std::move(second));
  }

  const std::string_view line = won ? "remote dial attempt failed" : "remote dial failed";
  const auto failed_at = steady_clock::now();
  for (const auto& a : attempts) {
    diagnostic(attempt_line(line, a));
    count_failure(dial.metrics, dial.blocking_pool, dial.peer_id(), failure_stage_dial);
    if (dial.unreachable && a.stage == transport::stage_direct)
      dial.unreachable->note_failure(dial.peer_id(), a.address, failed_at);
  }
  passed_over.insert(passed_over.end(), std::make_move_iterator(attempts.begin()),
                     std::make_move_iterator(attempts.end()));
  dial.set_report(std::move(passed_over));
  if (!won) co_return std::nullopt;
  if (dial.unreachable && won->route == transport::dial_route::direct)
    dial.unreachable->note_success(dial.peer_id(), won->address);
  dial.set_path({won->route, std::move(won->address)});
  co_return std::move(won->session);
}

}  // namespace

// ---- session_slot ----------------------------------------------------------------

asio::awaitable<session_slot::guard> session_slot::lock() {
  auto held = co_await mutex_.lock();
  co_return guard(this, std::move(held));
}

std::optional<session_slot::guard> session_slot::try_lock() {
  auto held = mutex_.try_lock();
  if (!held.owns_lock()) return std::nullopt;
  return guard(this, std::move(held));
}

std::optional<transport::peer_session> session_slot::try_put(transport::peer_session session) {
  auto g = try_lock();
  if (!g || g->session()) return session;
  g->session() = std::move(session);
  return std::nullopt;
}

// ---- remote_dial -------------------------------------------------------------------

remote_dial::remote_dial(std::string addr, std::string peer_id, node_identity identity)
    : addr_(std::move(addr)), peer_id_(std::move(peer_id)), identity_(std::move(identity)) {}

std::shared_ptr<remote_dial> remote_dial_new(std::string addr, std::string peer_id, node_identity identity) {
  return std::make_shared<remote_dial>(std::move(addr), std::move(peer_id), std::move(identity));
}

void remote_dial::set_candidate_addrs(std::vector<std::string> addrs) {
  if (auto it = std::find(addrs.begin(), addrs.end(), addr_); it != addrs.end()) addrs.erase(it);
  std::lock_guard l(mutex_);
  candidate_addrs_ = std::move(addrs);
}

std::vector<std::string> remote_dial::candidate_addrs() const {
  std::lock_guard l(mutex_);
  return candidate_addrs_;
}

void remote_dial::set_advertised_queue(std::uint64_t ms) {
  std::lock_guard l(mutex_);
  advertised_queue_ = ms;
}

std::optional<std::uint64_t> remote_dial::advertised_queue() const {
  std::lock_guard l(mutex_);
  return advertised_queue_;
}

std::optional<dial_path> remote_dial::path() const {
  std::lock_guard l(mutex_);
  return path_;
}

std::vector<transport::dial_attempt> remote_dial::report() const {
  std::lock_guard l(mutex_);
  return report_;
}

void remote_dial::set_path(dial_path p) {
  std::lock_guard l(mutex_);
  path_ = std::move(p);
}

void remote_dial::set_report(std::vector<transport::dial_attempt> attempts) {
  std::lock_guard l(mutex_);
  report_ = std::move(attempts);
}

std::optional<job_receipt> remote_dial::take_receipt(std::string_view request_id) {
  return stash_->take(request_id);
}

// ---- receipt_stash -----------------------------------------------------------------

void receipt_stash::put(job_receipt receipt) {
  std::lock_guard l(mutex_);
  std::erase_if(receipts_, [&](const job_receipt& r) { return r.request_id == receipt.request_id; });
  receipts_.push_back(std::move(receipt));
  while (receipts_.size() > max_stashed_receipts) receipts_.pop_front();
}

std::optional<job_receipt> receipt_stash::take(std::string_view request_id) {
  std::lock_guard l(mutex_);
  auto it = std::find_if(receipts_.begin(), receipts_.end(),
                         [&](const job_receipt& r) { return r.request_id == request_id; });
  if (it == receipts_.end()) return std::nullopt;
  job_receipt out = std::move(*it);
  receipts_.erase(it);
  return out;
}

// ---- the request -------------------------------------------------------------------

inference_request remote_inference_request(const gateway::execution_request& request) {
  inference_request out;
  out.request_id = request.request_id;
  out.profile_id = request.profile_id;
  out.capability_token = request.capability_token.value_or(std::string(unverified_capability_token));
  for (const auto& m : request.messages) out.messages.push_back({m.role, m.content});
  // The single-precision values widened as they are: 0.7f travels as
  // 0.699999988079071.
  out.sampling.temperature = static_cast<double>(request.temperature);
  out.sampling.top_p = static_cast<double>(request.top_p);
  out.sampling.top_k = request.top_k;
  out.sampling.seed = request.seed;
  out.max_tokens = request.max_tokens;
  out.deadline_ms = request.deadline_ms;
  out.stream = true;
  return out;
}

namespace {

// True while nothing has arrived on a kept session since its last answer:
// a read that finds no byte at once. A byte, the end of the peer's
// direction or a closed connection all mean the peer has moved on.
asio::awaitable<bool> still_quiet(transport::peer_session& session) {
  auto read = co_await session.read_frame_exact(1, steady_clock::duration::zero());
  co_return !read && read.error().code == transport::errc::timeout;
}

// The refusal with which a server ends a session that brought no frame in
// time. When its idle limit passes while a request is on its way, the
// request arrives behind the refusal and is discarded unread: on a kept
// session this first frame is the end of the session, not the answer.
bool ended_idle_session(const peer_message& first) {
  const auto* refusal = std::get_if<stream_error>(&first);
  return refusal != nullptr && refusal->code == wire_name(peer_error_code::bad_frame);
}

// A session to the dial's peer: the kept one when `may_reuse` and it is
// still quiet (one that is not is closed), else a fresh dial; and whether it
// was kept. None when the dial failed. Without `may_reuse` a kept session
// stays where it is, for the next request.
struct peer_route {
  transport::peer_session session;
  bool reused = false;
};

asio::awaitable<std::optional<peer_route>> session_for(remote_dial& dial, transport::peer_id expected,
                                                       bool may_reuse) {
  const auto ex = co_await asio::this_coro::executor;
  // Held across the dial, so requests through one remote_dial dial one
  // after another.
  auto held = co_await dial.idle_session()->lock();
  if (may_reuse && held.session()) {
    transport::peer_session kept = std::move(*held.session());
    held.session().reset();
    const bool quiet = co_await still_quiet(kept);
    if (quiet) co_return peer_route{std::move(kept), true};
    close_in_background(ex, std::move(kept));
  }
  auto dialled = co_await dial_peer(dial, std::move(expected));
  if (!dialled) co_return std::nullopt;
  co_return peer_route{std::move(*dialled), false};
}

}  // namespace

asio::awaitable<result<remote_stream, remote_failure>> remote_dial_task(gateway::execution_request request,
                                                                        std::shared_ptr<remote_dial> dial) {
  auto expected = transport::peer_id::from_text(dial->peer_id());
  if (!expected)
    co_return unexpected(remote_failure{executor_error::fatal("bad_peer_id: " + dial->peer_id()), remote_step::peer_id});
  const auto ex = co_await asio::this_coro::executor;

  // A receipt left from an earlier request that reused this id is not this
  // request's.
  dial->stash()->take(request.request_id);
  for (bool may_reuse = true;; may_reuse = false) {
    auto routing = session_for(*dial, *expected, may_reuse);
    std::optional<peer_route> route = co_await std::move(routing);
    if (!route) co_return unexpected(remote_failure{executor_error::retryable(dial->peer_id()), remote_step::dial});

    remote_stream_context ctx{dial->advertised_queue(), dial->peer_id(),  request.request_id,
                              request.profile_id,       steady_clock::now(), dial->stash(),
                              dial->metrics,            dial->blocking_pool, dial->identity(),
                              dial->frame_timeout};
    // Messages are built before the co_await: a converted temporary inside
    // the awaited call is destroyed twice by the compiler we build with.
    peer_message frame = remote_inference_request(request);
    auto sent = co_await route->session.send_peer_message(std::move(frame), request_send_timeout);
    if (!sent) {
      close_in_background(ex, std::move(route->session));
      // A kept session the peer has ended is no fault of the peer's.
      if (route->reused) {
        diagnostic("remote send on a kept session failed: " + transport::display_text(sent.error()) +
                   "; dialling afresh");
        continue;
      }
      diagnostic("remote send failed: " + transport::display_text(sent.error()));
      count_failure(dial->metrics, dial->blocking_pool, dial->peer_id(), failure_stage_send);
      co_return unexpected(remote_failure{executor_error::retryable(dial->peer_id()), remote_step::send});
    }
    if (!route->reused) co_return remote_stream(std::move(route->session), dial->idle_session(), std::move(ctx));

    // On a kept session the first answer frame shows that the peer still
    // serves it. A slow first frame (the limit passing) is the answer's
    // failure, not the session's.
    auto first = co_await route->session.recv_peer_message(dial->frame_timeout);
    if (!first && first.error().code != transport::errc::timeout) {
      diagnostic("remote read on a kept session failed: " + transport::display_text(first.error()) +
                 "; dialling afresh");
      close_in_background(ex, std::move(route->session));
      continue;
    }
    if (first && ended_idle_session(*first)) {
      diagnostic("remote read on a kept session found the peer's idle refusal; dialling afresh");
      close_in_background(ex, std::move(route->session));
      continue;
    }
    co_return remote_stream(std::move(route->session), dial->idle_session(), std::move(ctx), std::move(first));
  }
}

// ---- the answer --------------------------------------------------------------------

void note_delta_arrival(stream_timing& timing, steady_clock::time_point now) {
  if (timing.last_delta) {
    const double gap = elapsed_ms(*timing.last_delta, now);
    timing.gap_sum_ms += gap;
    timing.gap_max_ms = std::max(timing.gap_max_ms, gap);
  }
  if (!timing.first_delta) timing.first_delta = now;
  timing.last_delta = now;
  ++timing.delta_count;
}

completion_sample stream_completion_sample(const remote_stream_context& ctx, const stream_timing& timing,
                                           bool ok, std::string outcome, steady_clock::time_point now) {
  completion_sample s;
  s.ok = ok;
  s.outcome = std::move(outcome);
  s.peer_id = ctx.peer_id;
  s.profile_id = ctx.profile_id;
  s.ttft_ms = timing.first_delta ? elapsed_ms(ctx.started, *timing.first_delta) : 0.0;
  s.total_ms = elapsed_ms(ctx.started, now);
  s.itl_mean_ms = timing.delta_count >= 2 ? timing.gap_sum_ms / (timing.delta_count - 1) : 0.0;
  s.token_deltas = timing.delta_count;
  s.advertised_queue_ms = ctx.advertised_queue;
  s.usage = timing.usage;
  return s;
}

remote_stream::remote_stream(transport::peer_session session, std::shared_ptr<session_slot> idle,
                             remote_stream_context ctx, std::optional<transport::transport_result<peer_message>> first)
    : session_(std::move(session)), idle_(std::move(idle)), ctx_(std::move(ctx)), first_(std::move(first)) {}
remote_stream::remote_stream(remote_stream&&) noexcept = default;
remote_stream& remote_stream::operator=(remote_stream&&) noexcept = default;
remote_stream::~remote_stream() = default;

void remote_stream::record_completion(bool ok, std::string outcome) {
  update_metrics(ctx_.metrics, ctx_.blocking_pool,
                 [s = stream_completion_sample(ctx_, timing_, ok, std::move(outcome), steady_clock::now())](
                     network_metrics& m) { m.record_completion_sample(s); });
}

asio::awaitable<std::optional<executor_event>> remote_stream::next() {
  if (finished_ || !session_) co_return std::nullopt;
  const auto ex = co_await asio::this_coro::executor;
  auto end_with_close = [&] {
    finished_ = true;
    close_in_background(ex, std::move(*session_));
    session_.reset();
  };

  std::optional<transport::transport_result<peer_message>> read = std::exchange(first_, std::nullopt);
  if (!read) read = co_await session_->recv_peer_message(ctx_.frame_timeout);
  auto& got = *read;
  if (!got) {
    std::string why = transport::display_text(got.error());
    diagnostic("remote stream read failed: " + why);
    record_completion(false, std::string(outcome_transport));
    count_failure(ctx_.metrics, ctx_.blocking_pool, ctx_.peer_id, failure_stage_stream_read);
    end_with_close();
    co_return events::error{std::string(outcome_transport), false, std::nullopt, std::move(why)};
  }
  auto& m = *got;
  if (auto* d = std::get_if<token_delta>(&m)) {
    note_delta_arrival(timing_, steady_clock::now());
    co_return events::text_delta{std::move(d->delta), d->index};
  }
  if (auto* u = std::get_if<usage>(&m)) {
    timing_.usage = completion_usage{u->prompt_tokens, static_cast<double>(u->prefill_ms), u->completion_tokens,
                                     static_cast<double>(u->decode_ms)};
    co_return events::usage{u->prompt_tokens, u->completion_tokens, static_cast<double>(u->prefill_ms),
                            static_cast<double>(u->decode_ms)};
  }
  if (auto* a = std::get_if<accepted>(&m)) co_return events::accepted{a->queue_position, a->eta_ms};
  if (auto* e = std::get_if<stream_error>(&m)) {
    // Cut as a server cuts its own: the text goes to the mode line and the
    // event log.
    std::string code = truncate_chars(e->code, stream_error_text_chars);
    std::string message = truncate_chars(e->message, stream_error_text_chars);
    diagnostic("remote peer refused: " + code + " " + message);
    record_completion(false, code);
    end_with_close();
    co_return events::error{std::move(code), e->retryable_peer_hint, std::nullopt, std::move(message)};
  }
  const bool was_cancelled = std::holds_alternative<cancelled>(m);
  auto* c = std::get_if<completed>(&m);
  if (!was_cancelled && c == nullptr) {
    // A frame that has no place in an answer: the peer is not following
    // the protocol, so the session is not reused.
    record_completion(false, std::string(outcome_connection_closed));
    end_with_close();
    co_return std::nullopt;
  }

  const auto reason = was_cancelled ? gateway::finish_reason::cancelled : completed_reason(c->finish_reason);
  // A peer that ends its answer with "error" did not answer: that is a
  // failure for the metrics, not a stop.
  record_completion(reason != gateway::finish_reason::error, std::string(gateway::finish_reason_text(reason)));
  std::optional<job_receipt> receipt;
  if (c != nullptr) receipt = std::move(c->job_receipt);
  co_await finish_completed(std::move(receipt));
  finished_ = true;
  co_return events::done{reason};
}

asio::awaitable<void> remote_stream::finish_completed(std::optional<job_receipt> receipt) {
  if (receipt) {
    auto countersigned = check_job_receipt(
        *receipt, ctx_.identity, receipt_expectation{ctx_.request_id, ctx_.profile_id, ctx_.peer_id, std::nullopt});
    if (!countersigned) {
      diagnostic("receipt countersign refused: " + display_text(countersigned.error()));
    } else {
      peer_message ack = receipt_ack{countersigned->request_id};
      auto acked = co_await session_->send_peer_message(std::move(ack), receipt_ack_timeout);
      if (!acked) diagnostic("receipt ack best-effort failed: " + transport::display_text(acked.error()));
      ctx_.stash->put(std::move(*countersigned));
    }
  }

  const auto ex = co_await asio::this_coro::executor;
  auto session = std::move(*session_);
  session_.reset();
  if (ctx_.metrics) {
    asio::co_spawn(ex,
                   probe_peer_rtt(std::move(session), idle_, ctx_.metrics, ctx_.peer_id, ctx_.blocking_pool),
                   report_escape("round-trip probe"));
  } else if (auto back = idle_->try_put(std::move(session))) {
    close_in_background(ex, std::move(*back));
  }
}

asio::awaitable<void> probe_peer_rtt(transport::peer_session session, std::shared_ptr<session_slot> idle,
                                     std::shared_ptr<network_metrics> metrics, std::string peer_id,
                                     asio::thread_pool* blocking_pool) {
  auto samples = co_await session.probe_rtt(rtt_ping_count, rtt_ping_timeout);
  if (!samples) {
    count_failure(metrics, blocking_pool, peer_id, failure_stage_rtt_probe);
    co_await transport::close_session(std::move(session));
    co_return;
  }
  std::vector<std::chrono::nanoseconds> round_trips;
  for (auto d : *samples) round_trips.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  update_metrics(metrics, blocking_pool, [peer_id, summary = summarize_rtt(round_trips)](network_metrics& m) {
    m.record_rtt_sample(peer_id, summary);
  });
  if (auto back = idle->try_put(std::move(session))) co_await transport::close_session(std::move(*back));
}

}  // namespace cvn::node
