#include "cvn/node/serving_session.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "cvn/eligibility/lease.hpp"
#include "cvn/node/receipt_wire.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node {

namespace {

using telemetry::telemetry_level;

constexpr std::string_view vanished = "client vanished mid-stream";

// While a request waits for the engine the session also listens to the
// peer, in slices of this length: the time a finished wait may take to
// notice that nobody needs it any more.
constexpr std::chrono::milliseconds watch_slice{1000};
// How long the rest of a frame that began while the request waited may
// take to arrive.
constexpr std::chrono::milliseconds early_frame_wait{1000};

// What a run waits on: the executor's events, and, while its request waits
// for the engine, the watch on the peer.
struct peer_stirred {
  transport::transport_result<void> got;  // bytes came, or the peer's direction ended or failed
};
struct watch_stopped {};
struct events_ended {};  // the executor's stream has ended
using run_input = std::variant<gateway::executor_event, peer_stirred, watch_stopped, events_ended>;
using run_sender = std::shared_ptr<queue_sender<run_input>>;

// Forwards the executor's events to the run's inputs, then their end.
asio::awaitable<void> pump_events(std::shared_ptr<gateway::event_stream> events, run_sender out) {
  while (auto ev = co_await events->next()) {
    run_input item = std::move(*ev);
    if (!out->push(std::move(item))) co_return;
  }
  run_input end = events_ended{};
  out->push(std::move(end));
}

// Listens to the peer in slices until it says something, its direction
// ends or fails, or `stop` is set; reports which.
asio::awaitable<void> watch_peer(transport::peer_session& session, std::shared_ptr<std::atomic<bool>> stop,
                                 run_sender out) {
  for (;;) {
    if (stop->load()) {
      run_input item = watch_stopped{};
      out->push(std::move(item));
      co_return;
    }
    auto got = co_await session.wait_inbound(watch_slice);
    if (!got && got.error().code == transport::errc::timeout) continue;
    run_input item = peer_stirred{std::move(got)};
    out->push(std::move(item));
    co_return;
  }
}

// The refusal of a request that never reached the engine: the code the
// protocol has for a host without room for the request in its time.
constexpr std::string_view overloaded_code = "overloaded";
// What a request cancelled while it waited ends with.
constexpr std::string_view cancelled_by_peer_code = "cancelled_by_peer";

std::uint32_t saturating_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

void record_escape(const std::shared_ptr<telemetry::telemetry>& telemetry, std::string_view task,
                   const std::exception_ptr& e) {
  if (e && telemetry) telemetry->record_event(telemetry_level::error, "serving.task_failed", {{"task", task}});
}

// How one request ended for the frame loop: go on reading frames, or end the
// session with this reason.
using request_end = std::optional<std::string>;

std::string clamp_field(std::uint32_t from, std::uint32_t to) {
  return std::to_string(from) + "->" + std::to_string(to);
}

std::chrono::system_clock::time_point system_time(const identity::date_time& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(identity::unix_seconds(t)) + std::chrono::nanoseconds(t.nanosecond)));
}

gateway::execution_request to_execution(const inference_request& r, std::uint32_t max_tokens,
                                         std::uint32_t deadline_ms) {
  gateway::execution_request e;
  e.request_id = r.request_id;
  e.profile_id = r.profile_id;
  e.messages.reserve(r.messages.size());
  for (const auto& m : r.messages) e.messages.push_back(gateway::chat_message{m.role, m.content});
  e.seed = r.sampling.seed;
  e.temperature = static_cast<float>(r.sampling.temperature);
  e.top_p = static_cast<float>(r.sampling.top_p);
  e.top_k = r.sampling.top_k;
  e.max_tokens = max_tokens;
  e.deadline_ms = deadline_ms;
  e.capability_token = r.capability_token;
  e.stream = true;
  return e;
}

class session_run {
 public:
  session_run(transport::peer_session& session, serving_context ctx)
      : session_(session), ctx_(std::move(ctx)), peer_(session.remote_peer_text()) {
    if (!ctx_.now) ctx_.now = [] { return identity::now_utc(); };
  }

  asio::awaitable<std::string> run(peer_message first) {
    std::optional<peer_message> pending = std::move(first);
    for (;;) {
      peer_message frame;
      if (!pending) pending = std::exchange(early_, std::nullopt);
      if (pending) {
        frame = std::move(*pending);
        pending.reset();
      } else {
        auto got = co_await session_.recv_peer_message(ctx_.timeouts.idle);
        if (!got) {
          co_await refuse("bad_frame", "frame receive failed");
          co_return "recv: " + transport::display_text(got.error());
        }
        frame = std::move(*got);
      }
      if (auto* req = std::get_if<inference_request>(&frame)) {
        if (auto end = co_await serve(std::move(*req))) co_return *end;
      } else if (auto* ack = std::get_if<receipt_ack>(&frame)) {
        if (last_request_id_ && ack->request_id == *last_request_id_) {
          ctx_.telemetry->record_event(telemetry_level::info, "receipt.acked",
                                       {{"peer", peer_}, {"request", ack->request_id}});
        }
      } else {
        co_await refuse("bad_frame", "expected an InferenceRequest frame");
        co_return "expected InferenceRequest, got " + std::string(wire_message_kind_name(frame));
      }
    }
  }

 private:
  // One request's run, from the executor's first event to its last.
  struct request_state {
    inference_request req;
    identity::date_time started;
    std::string installation_id;
    std::uint32_t deadline_ms = 0;
    std::uint32_t max_tokens = 0;
    std::optional<usage> seen = std::nullopt;
    bool waiting = false;  // the request waits for the engine
  };
  // How a run ended: the session's end reason (none: on to the next
  // frame), and what the peer is told first: a refusal, or the end of a
  // request it cancelled.
  struct run_outcome {
    request_end end;
    std::optional<std::pair<std::string, std::string>> refusal = std::nullopt;
    bool cancelled = false;
    bool elsewhere = false;  // the refusal tells the requester to try another peer
  };

  asio::awaitable<request_end> serve(inference_request req) {
    last_request_id_ = req.request_id;
    if (req.profile_id != ctx_.profile_id) {
      co_await refuse("profile_mismatch", "this node serves another profile");
      co_return "profile_mismatch";
    }
    if (!ctx_.admission->check_replay(peer_, req.request_id)) {
      co_await refuse("replayed_request", "request id already served");
      co_return "replayed_request";
    }
    const auto started = ctx_.now();
    std::string installation_id;
    if (auto lease = eligibility::decode_lease_token(req.capability_token)) installation_id = lease->installation_id;
    if (auto checked = check_presented_lease(ctx_.hub_key, req.capability_token, ctx_.profile_id, peer_, ctx_.now());
        !checked) {
      co_await refuse("invalid_lease", "lease check failed");
      co_return "invalid_lease: " + checked.error();
    }
    // The cap counts the prompt as the engine is sent it, framing included,
    // the same measure the local gateway applies.
    auto exec = to_execution(req, 0, 0);
    if (gateway::chatml_prompt_bytes(exec.messages) > max_prompt_bytes) {
      co_await refuse("payload_too_large", "prompt exceeds the byte cap");
      co_return "payload_too_large";
    }
    const std::uint32_t deadline_ms = std::clamp(req.deadline_ms, min_deadline_ms, max_deadline_ms);
    const std::uint32_t max_tokens = std::clamp<std::uint32_t>(req.max_tokens, 1, max_generated_tokens);
    if (deadline_ms != req.deadline_ms || max_tokens != req.max_tokens) {
      const auto d = clamp_field(req.deadline_ms, deadline_ms);
      const auto t = clamp_field(req.max_tokens, max_tokens);
      ctx_.telemetry->record_event(telemetry_level::info, "serving.clamped",
                                   {{"peer", peer_}, {"deadline_ms", d}, {"max_tokens", t}});
    }

    exec.max_tokens = max_tokens;
    exec.deadline_ms = deadline_ms;
    auto stream = co_await ctx_.executor->execute(std::move(exec));
    if (!stream) {
      const auto code = gateway::executor_error_code(stream.error());
      // A retryable refusal (an engine given up on) tells the requester to
      // take the request elsewhere.
      const bool elsewhere = stream.error().what == gateway::executor_error::kind::retryable;
      co_await refuse("executor_error", code, elsewhere);
      co_return "executor_error: " + code;
    }

    request_state st{std::move(req), started, std::move(installation_id), deadline_ms, max_tokens};
    auto events = std::make_shared<gateway::event_stream>(std::move(*stream));
    auto [tx, rx] = make_async_queue<run_input>();
    run_inputs_ = std::make_shared<queue_sender<run_input>>(std::move(tx));
    run_executor_ = co_await asio::this_coro::executor;
    asio::co_spawn(run_executor_, pump_events(events, run_inputs_),
                   [t = ctx_.telemetry](std::exception_ptr e) { record_escape(t, "serving_events", e); });
    auto running = stream_run(st, rx);
    run_outcome outcome = co_await std::move(running);
    // The run is over: the engine task stops (or leaves the engine's
    // queue), and the watch ends before anything else reads the session.
    // The inputs end once both have let go of them.
    events->close();
    stop_watch();
    run_inputs_.reset();
    while (co_await rx.next()) {
    }
    if (outcome.refusal) {
      co_await refuse(outcome.refusal->first, outcome.refusal->second, outcome.elsewhere);
    } else if (outcome.cancelled) {
      peer_message m = cancelled{st.req.request_id, std::string(cancelled_by_peer_code)};
      if (!co_await send(std::move(m))) co_return std::string(vanished);
    }
    co_return std::move(outcome.end);
  }

  asio::awaitable<run_outcome> stream_run(request_state& st, queue_receiver<run_input>& inputs) {
    while (auto input = co_await inputs.next()) {
      // Without an end of its own the answer has nothing more to say.
      if (std::holds_alternative<events_ended>(*input)) break;
      if (std::holds_alternative<watch_stopped>(*input)) {
        watching_.reset();
        continue;
      }
      if (auto* word = std::get_if<peer_stirred>(&*input)) {
        watching_.reset();
        if (!word->got) co_return run_outcome{"recv: " + transport::display_text(word->got.error())};
        if (!st.waiting) continue;  // what it sent is read after the run
        auto hearing = hear_peer(st);
        std::optional<run_outcome> heard = co_await std::move(hearing);
        if (heard) co_return std::move(*heard);
        continue;
      }
      auto& ev = std::get<gateway::executor_event>(*input);
      if (auto* a = std::get_if<gateway::events::accepted>(&ev)) {
        if (a->queue_position == 0 && !st.waiting) continue;
        auto noting = note_place(st, *a);
        std::optional<run_outcome> ended = co_await std::move(noting);
        if (ended) co_return std::move(*ended);
        continue;
      }
      if (auto* err = std::get_if<gateway::events::error>(&ev)) {
        if (st.waiting) {
          // It never reached the engine: the host was busy for all the time
          // the requester gave, which another host may have.
          const std::string code(overloaded_code);
          run_outcome out{code, std::pair(code, std::string("retryable=true"))};
          out.elsewhere = true;
          co_return out;
        }
        co_return run_outcome{err->code, std::pair(err->code, err->retryable ? "retryable=true" : "retryable=false")};
      }
      if (st.waiting) {
        st.waiting = false;
        stop_watch();
      }
      if (auto* d = std::get_if<gateway::events::text_delta>(&ev)) {
        peer_message m = token_delta{st.req.request_id, std::move(d->text), d->index};
        if (!co_await send(std::move(m))) co_return run_outcome{std::string(vanished)};
      } else if (auto* u = std::get_if<gateway::events::usage>(&ev)) {
        st.seen = usage{u->prompt_tokens, u->completion_tokens, saturating_ms(u->prefill_ms), saturating_ms(u->decode_ms)};
        peer_message m = *st.seen;
        if (!co_await send(std::move(m))) co_return run_outcome{std::string(vanished)};
      } else if (auto* done = std::get_if<gateway::events::done>(&ev)) {
        auto completing = complete(st, done->reason);
        const bool sent = co_await std::move(completing);
        co_return run_outcome{sent ? request_end{} : request_end{std::string(vanished)}};
      }
    }
    co_return run_outcome{std::nullopt};
  }

  // The request's place while it waits for the engine, and the end of its
  // wait: the peer hears each, which also keeps its wait for the answer
  // alive; meanwhile the session listens to the peer.
  asio::awaitable<std::optional<run_outcome>> note_place(request_state& st, gateway::events::accepted place) {
    const bool starts = place.queue_position > 0 && !st.waiting;
    st.waiting = place.queue_position > 0;
    if (starts) {
      ctx_.telemetry->record_event(telemetry_level::info, "serving.queued",
                                   {{"peer", peer_},
                                    {"request", st.req.request_id},
                                    {"position", std::to_string(place.queue_position)}});
    }
    peer_message m = accepted{st.req.request_id, place.queue_position, saturating_u32(place.eta_ms)};
    if (!co_await send(std::move(m))) co_return run_outcome{std::string(vanished)};
    if (!st.waiting) {
      stop_watch();
      co_return std::nullopt;
    }
    if (watching_ || early_) co_return std::nullopt;
    // What the peer sent before the watch is not news to it: read that
    // first.
    if (session_.buffered_bytes() > 0) co_return co_await hear_peer(st);
    start_watch();
    co_return std::nullopt;
  }

  // The peer said something while its request waited, and nothing else
  // reads the session: one frame is read. A cancel of the request ends its
  // run; any other message waits for the frame loop, and nothing more is
  // read until then. None, when the run goes on.
  asio::awaitable<std::optional<run_outcome>> hear_peer(request_state& st) {
    auto got = co_await session_.recv_peer_message(early_frame_wait);
    if (!got) {
      if (got.error().code != transport::errc::timeout) {
        co_return run_outcome{"recv: " + transport::display_text(got.error())};
      }
      // Part of a frame so far, or pings only: listen on.
      start_watch();
      co_return std::nullopt;
    }
    if (auto* c = std::get_if<cancel>(&*got); c && c->request_id == st.req.request_id) {
      ctx_.telemetry->record_event(telemetry_level::info, "serving.cancelled",
                                   {{"peer", peer_}, {"request", st.req.request_id}});
      run_outcome out{std::nullopt};
      out.cancelled = true;
      co_return out;
    }
    early_ = std::move(*got);
    co_return std::nullopt;
  }

  // The completed message with the receipt; false when it could not be sent.
  asio::awaitable<bool> complete(request_state& st, gateway::finish_reason reason) {
    const std::string outcome(gateway::finish_reason_text(reason));
    const usage counts = st.seen.value_or(usage{});
    ctx_.telemetry->record_event(telemetry_level::info, "serving.completed",
                                 {{"peer", peer_},
                                  {"completion_tokens", std::to_string(counts.completion_tokens)},
                                  {"prefill_ms", std::to_string(counts.prefill_ms)},
                                  {"decode_ms", std::to_string(counts.decode_ms)}});
    // A receipt that cannot be built leaves the answer without one.
    std::optional<job_receipt> receipt;
    if (ctx_.identity) {
      auto built = build_job_receipt(
          job_receipt_inputs{peer_, st.installation_id, system_time(st.started), system_time(ctx_.now()),
                             st.req.request_id, ctx_.profile_id, outcome, counts.completion_tokens,
                             counts.completion_tokens, counts.prompt_tokens, counts.prefill_ms, counts.decode_ms,
                             st.deadline_ms, st.max_tokens},
          *ctx_.identity);
      if (built) receipt = std::move(*built);
    }
    peer_message m = completed{st.req.request_id, outcome, std::move(receipt)};
    co_return co_await send(std::move(m));
  }

  // The watch reads the receiving direction while the run writes: the one
  // overlap the session allows (wait_inbound). At most one runs.
  void start_watch() {
    if (watching_ || early_ || !run_inputs_) return;
    watching_ = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(run_executor_, watch_peer(session_, watching_, run_inputs_),
                   [t = ctx_.telemetry](std::exception_ptr e) { record_escape(t, "serving_watch", e); });
  }
  void stop_watch() {
    if (watching_) watching_->store(true);
  }

  // Callers pass a named message: GCC 12 destroys a temporary built inside
  // a co_await expression twice.
  asio::awaitable<bool> send(peer_message m) {
    auto sent = co_await session_.send_peer_message(std::move(m), ctx_.timeouts.write);
    co_return sent.has_value();
  }

  // The refusal frame, then a short wait for one more frame so that the
  // peer can read it before the stream goes away.
  asio::awaitable<void> refuse(std::string code, std::string message, bool retryable_peer_hint = false) {
    co_await send_stream_error(session_, std::move(code), std::move(message), ctx_.timeouts.write,
                               retryable_peer_hint);
    (void)co_await session_.recv_peer_message(ctx_.timeouts.linger);
  }

  transport::peer_session& session_;
  serving_context ctx_;
  std::string peer_;
  std::optional<std::string> last_request_id_;
  // A message the peer sent while its request waited, for the frame loop.
  std::optional<peer_message> early_;
  // The current run's inputs and executor, and its watch's stop flag while
  // one runs.
  std::shared_ptr<queue_sender<run_input>> run_inputs_;
  asio::any_io_executor run_executor_;
  std::shared_ptr<std::atomic<bool>> watching_;
};

}  // namespace

std::uint32_t saturating_ms(double ms) noexcept {
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

asio::awaitable<void> send_stream_error(transport::peer_session& session, std::string code, std::string message,
                                        std::chrono::steady_clock::duration write_timeout,
                                        bool retryable_peer_hint) {
  peer_message e = stream_error{std::string(), std::move(code), truncate_chars(message, stream_error_text_chars),
                                retryable_peer_hint};
  (void)co_await session.send_peer_message(std::move(e), write_timeout);
}

asio::awaitable<std::string> serve_inference_session(transport::peer_session& session, peer_message first,
                                                     serving_context ctx) {
  session_run run(session, std::move(ctx));
  co_return co_await run.run(std::move(first));
}

}  // namespace cvn::node
