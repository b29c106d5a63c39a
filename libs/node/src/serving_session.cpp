#include "cvn/node/serving_session.hpp"

#include <cmath>
#include <limits>

#include "cvn/eligibility/lease.hpp"
#include "cvn/node/receipt_wire.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node {

namespace {

using telemetry::telemetry_level;

constexpr std::string_view vanished = "client vanished mid-stream";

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

    std::optional<usage> seen;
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
    while (auto ev = co_await stream->next()) {
      if (std::holds_alternative<gateway::events::accepted>(*ev)) continue;
      if (auto* d = std::get_if<gateway::events::text_delta>(&*ev)) {
        peer_message m = token_delta{req.request_id, std::move(d->text), d->index};
        if (!co_await send(std::move(m))) co_return std::string(vanished);
      } else if (auto* u = std::get_if<gateway::events::usage>(&*ev)) {
        seen = usage{u->prompt_tokens, u->completion_tokens, saturating_ms(u->prefill_ms), saturating_ms(u->decode_ms)};
        peer_message m = *seen;
        if (!co_await send(std::move(m))) co_return std::string(vanished);
      } else if (auto* done = std::get_if<gateway::events::done>(&*ev)) {
        const std::string outcome(gateway::finish_reason_text(done->reason));
        const usage counts = seen.value_or(usage{});
        ctx_.telemetry->record_event(telemetry_level::info, "serving.completed",
                                     {{"peer", peer_},
                                      {"completion_tokens", std::to_string(counts.completion_tokens)},
                                      {"prefill_ms", std::to_string(counts.prefill_ms)},
                                      {"decode_ms", std::to_string(counts.decode_ms)}});
        // A receipt that cannot be built leaves the answer without one.
        std::optional<job_receipt> receipt;
        if (ctx_.identity) {
          auto built = build_job_receipt(
              job_receipt_inputs{peer_, installation_id, system_time(started), system_time(ctx_.now()),
                                 req.request_id, ctx_.profile_id, outcome, counts.completion_tokens,
                                 counts.completion_tokens, counts.prompt_tokens, counts.prefill_ms, counts.decode_ms,
                                 deadline_ms, max_tokens},
              *ctx_.identity);
          if (built) receipt = std::move(*built);
        }
        peer_message m = completed{req.request_id, outcome, std::move(receipt)};
        if (!co_await send(std::move(m))) co_return std::string(vanished);
      } else if (auto* err = std::get_if<gateway::events::error>(&*ev)) {
        co_await refuse(err->code, err->retryable ? "retryable=true" : "retryable=false");
        co_return err->code;
      }
    }
    co_return std::nullopt;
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
