/*
 * Runs a prepared chat request on the executor and turns what comes back into OpenAI-style
 * replies. run_attempts calls the executor and reads each event stream, retrying under one shared
 * budget and passing each text piece to a callback. run_plain_completion gathers the pieces into
 * one chat.completion body, or an error body with an HTTP status. run_streamed_completion writes
 * each piece as a server-sent-event chunk through the frame_writer. The client_link shared with
 * the connection is checked after every await so that a departed client ends the work, and while a
 * stream is being read it points at that stream so client_left can close it.
 */
#include "chat_execution.hpp"

#include <chrono>
#include <optional>

#include "cvn/gateway/request_log.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::gateway::detail {
namespace {

// Returns s as a complete, quoted JSON string value, so callers splice it straight after a key.
std::string json_string(std::string_view s) {
  std::string out;
  cvn::append_json_string(out, s);
  return out;
}
const char* json_bool(bool b) { return b ? "true" : "false"; }

// One budget covers three cases: retryable refusals from the executor, streams that end before any
// text, and retryable stream errors that arrive before any text. Each retry spends one, whatever
// its kind.
constexpr std::uint32_t retry_budget = 2;  // so at most three executor calls

// An executor's refusal of a prompt too long for the model's context (the
// engine counts its tokens; the gateway only bounds its bytes).
constexpr std::string_view prompt_too_long_code = "payload_too_large";
constexpr std::string_view prompt_too_long_message = "prompt is too long for the model's context";

// Used only when the failure code equals context_full_code; the count is the number of pieces
// already emitted.
std::string context_full_message(std::uint32_t emitted_tokens) {
  return "the engine's context was full after " + std::to_string(emitted_tokens) + " tokens";
}

struct usage_pair {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// The end of run_attempts. code is meaningful only for failed. usage belongs to the last attempt
// only. emitted_tokens counts text_delta events, one per piece, not engine tokens.
struct outcome {
  enum class kind { finished, failed, client_gone } what = kind::failed;
  finish_reason reason = finish_reason::stop;
  std::optional<usage_pair> usage;
  std::string code;
  bool retryable = false;
  std::uint32_t emitted_tokens = 0;
};

// Clears the link's stream pointer when the attempt's stream goes away.
struct current_stream_guard {
  client_link& link;
  // The guard is declared after the stream it points at, so it is destroyed first and link.current
  // is cleared before the stream dies. As a result, client_left never closes a destroyed stream,
  // whether the loop retries or returns.
  current_stream_guard(client_link& l, event_stream& s) : link(l) { link.current = &s; }
  ~current_stream_guard() { link.current = nullptr; }
};

// Runs attempts until an end; `on_piece(text)` takes each text piece and
// answers false when the client is gone.
template <class OnPiece>
asio::awaitable<outcome> run_attempts(executor& ex, const execution_request& request, client_link& link,
                                      OnPiece on_piece) {
  const std::string& id = request.request_id;
  std::uint32_t retries_left = retry_budget;
  outcome out;
  // Both helpers fill the one shared outcome, so the emitted_tokens count reaches the caller
  // together with the failure.
  auto failed = [&](std::string code, bool retryable) {
    out.what = outcome::kind::failed;
    out.code = std::move(code);
    out.retryable = retryable;
    return out;
  };
  auto client_gone = [&] {
    gateway_log("event=request.client_gone request_id=" + id +
                " emitted_tokens=" + std::to_string(out.emitted_tokens));
    out.what = outcome::kind::client_gone;
    return out;
  };

  for (;;) {
    auto answer = co_await ex.execute(request);
    // The client may leave while execute is pending. No stream exists yet for client_left to
    // close, so the flag is checked as soon as the call resumes.
    if (link.gone) co_return client_gone();
    if (!answer) {
      const auto& e = answer.error();
      switch (e.what) {
        case executor_error::kind::no_eligible_peer:
          gateway_log("event=executor.no_peer request_id=" + id);
          co_return failed("no_peer", false);
        case executor_error::kind::retryable:
          gateway_log("event=executor.retryable request_id=" + id + " peer_hint=" + debug_option(e.peer_hint) +
                      " emitted_tokens=" + std::to_string(out.emitted_tokens) +
                      " retries_left=" + std::to_string(retries_left));
          // Example with a budget of 2: two retryable refusals in a row are retried, and a third
          // ends as no_eligible_peer, marked retryable for the client.
          if (retries_left > 0) {
            --retries_left;
            continue;
          }
          co_return failed("no_eligible_peer", true);
        case executor_error::kind::fatal:
          gateway_log("event=executor.fatal request_id=" + id + " code=" + e.message);
          co_return failed(e.message, false);
      }
      // Reached only for a kind value outside the three cases above.
      co_return failed(e.message, false);
    }

    event_stream stream = std::move(*answer);
    current_stream_guard guard(link, stream);
    // Usage left over from an abandoned attempt must not be reported alongside a later attempt's
    // text.
    out.usage.reset();
    bool retry = false;
    while (!retry) {
      auto ev = co_await stream.next();
      if (link.gone) co_return client_gone();
      if (!ev) {
        gateway_log("event=stream.ended_early request_id=" + id +
                    " emitted_tokens=" + std::to_string(out.emitted_tokens));
        // A stream that ends without a done event is an interruption with no retry once any text
        // has gone out, because the client already holds part of an answer. Before any text, it is
        // retried while the budget lasts.
        if (out.emitted_tokens > 0) co_return failed("interrupted", false);
        if (retries_left == 0) co_return failed("stream_ended", false);
        --retries_left;
        retry = true;
      } else if (auto* a = std::get_if<events::accepted>(&*ev)) {
        gateway_log("event=stream.accepted request_id=" + id + " queue_position=" +
                    std::to_string(a->queue_position) + " eta_ms=" + std::to_string(a->eta_ms));
      } else if (auto* t = std::get_if<events::text_delta>(&*ev)) {
        ++out.emitted_tokens;
        // A false answer means the write to the client failed. Setting gone makes every later
        // check stop, even though client_left was never called.
        if (!co_await on_piece(std::move(t->text))) {
          link.gone = true;
          co_return client_gone();
        }
      } else if (auto* u = std::get_if<events::usage>(&*ev)) {
        out.usage = usage_pair{u->prompt_tokens, u->completion_tokens};
      } else if (auto* d = std::get_if<events::done>(&*ev)) {
        gateway_log("event=stream.completed request_id=" + id + " finish_reason=" +
                    std::string(finish_reason_text(d->reason)) +
                    " output_tokens=" + std::to_string(out.emitted_tokens));
        out.what = outcome::kind::finished;
        out.reason = d->reason;
        // Returns at the first done event; nothing after it is read.
        co_return out;
      } else if (auto* f = std::get_if<events::error>(&*ev)) {
        gateway_log("event=stream.error request_id=" + id + " code=" + f->code +
                    " retryable=" + json_bool(f->retryable) +
                    " server_interrupted_after=" + debug_option(f->server_interrupted_after) +
                    " emitted_tokens=" + std::to_string(out.emitted_tokens));
        // Example: a retryable error after 3 pieces ends with code interrupted, still flagged
        // retryable as the error said. The same error before any text is retried if budget
        // remains.
        if (out.emitted_tokens == 0 && f->retryable && retries_left > 0) {
          --retries_left;
          retry = true;
        } else {
          // After text every failure is an interruption, except the
          // engine's full context, which is told as what it is.
          const bool interrupted = out.emitted_tokens > 0 && f->code != context_full_code;
          co_return failed(interrupted ? "interrupted" : f->code, f->retryable);
        }
      }
    }
  }
}

// Keys are written in alphabetical order, as in every body here.
void append_usage(std::string& out, const usage_pair& u) {
  out += "{\"completion_tokens\":" + std::to_string(u.completion_tokens) +
         ",\"prompt_tokens\":" + std::to_string(u.prompt_tokens) + "}";
}

// The four base members of a chunk, opened after "choices" is written.
std::string chunk(const std::string& completion_id, const std::string& model, const std::string& choice,
                  const std::optional<usage_pair>& usage) {
  // created is read each time a chunk is built, so the chunks of one stream can carry different
  // seconds.
  std::string out = "{\"choices\":[" + choice + "],\"created\":" + std::to_string(unix_time_s()) +
                    ",\"id\":" + json_string(completion_id) + ",\"model\":" + json_string(model) +
                    ",\"object\":\"chat.completion.chunk\"";
  if (usage) {
    out += ",\"usage\":";
    append_usage(out, *usage);
  }
  out += "}";
  return out;
}

std::string frame(const std::string& json) { return "data: " + json + "\n\n"; }

}  // namespace

std::string error_body(std::string_view code, std::string_view message, bool retryable) {
  return "{\"error\":{\"code\":" + json_string(code) + ",\"message\":" + json_string(message) +
         ",\"retryable\":" + json_bool(retryable) + "}}";
}

// Each pair's first member is the id. Every entry reports created 0 and the same owner. An empty
// list gives {"data":[],"object":"list"}.
std::string model_list_body(const std::vector<std::pair<std::string, std::uint32_t>>& models) {
  std::string out = "{\"data\":[";
  bool first = true;
  for (const auto& m : models) {
    if (!first) out += ',';
    first = false;
    out += "{\"created\":0,\"id\":" + json_string(m.first) + ",\"object\":\"model\",\"owned_by\":\"corvandel\"}";
  }
  out += "],\"object\":\"list\"}";
  return out;
}

asio::awaitable<json_reply> run_plain_completion(executor& ex, execution_request request, client_link& link) {
  std::vector<std::string> pieces;
  // The callback always answers true: a plain reply writes nothing to the client until the end, so
  // only link.gone can stop the attempts.
  auto o = co_await run_attempts(ex, request, link, [&](std::string text) -> asio::awaitable<bool> {
    pieces.push_back(std::move(text));
    co_return true;
  });
  json_reply reply;
  if (o.what == outcome::kind::finished) {
    std::string content;
    for (const auto& p : pieces) content += p;
    reply.status = 200;
    reply.body = "{\"choices\":[{\"finish_reason\":" + json_string(finish_reason_text(o.reason)) +
                 ",\"index\":0,\"message\":{\"content\":" + json_string(content) +
                 ",\"role\":\"assistant\"}}],\"created\":" + std::to_string(unix_time_s()) +
                 ",\"id\":" + json_string("chatcmpl-" + request.request_id) +
                 ",\"model\":" + json_string(request.profile_id) + ",\"object\":\"chat.completion\"";
    if (o.usage) {
      reply.body += ",\"usage\":";
      append_usage(reply.body, *o.usage);
    }
    reply.body += "}";
    co_return reply;
  }
  std::string message;
  // Both peer codes map to 503, interrupted to 502, a prompt too long to 400, a full context to
  // 503, and any other code to 500 with the code repeated in the message.
  if (o.code == "no_eligible_peer" || o.code == "no_peer") {
    reply.status = 503;
    message = "no eligible peer for the requested profile";
  } else if (o.code == "interrupted") {
    reply.status = 502;
    message = "stream interrupted after " + std::to_string(o.emitted_tokens) + " tokens; no retry (ADR-007)";
  } else if (o.code == prompt_too_long_code) {
    reply.status = 400;
    message = prompt_too_long_message;
  } else if (o.code == context_full_code) {
    reply.status = 503;
    message = context_full_message(o.emitted_tokens);
  } else {
    reply.status = 500;
    message = "executor failed: " + o.code;
  }
  // Unlike error_body, this body also carries interrupted_after_tokens.
  reply.body = "{\"error\":{\"code\":" + json_string(o.code) +
               ",\"interrupted_after_tokens\":" + std::to_string(o.emitted_tokens) +
               ",\"message\":" + json_string(message) + ",\"retryable\":" + json_bool(o.retryable) + "}}";
  co_return reply;
}

asio::awaitable<void> run_streamed_completion(executor& ex, execution_request request, client_link& link,
                                              frame_writer write) {
  const std::string completion_id = "chatcmpl-" + request.request_id;
  const std::string& model = request.profile_id;
  // The opening chunk names the assistant role with empty content before any executor call, so a
  // client that is already gone costs no execution.
  if (!co_await write(frame(chunk(completion_id, model,
                                  "{\"delta\":{\"content\":\"\",\"role\":\"assistant\"},\"finish_reason\":null,"
                                  "\"index\":0}",
                                  std::nullopt)))) {
    link.gone = true;
    gateway_log("event=request.client_gone request_id=" + request.request_id + " emitted_tokens=0");
    co_return;
  }
  // Each piece becomes its own chunk, and the write's result is the callback's answer.
  auto o = co_await run_attempts(ex, request, link, [&](std::string text) -> asio::awaitable<bool> {
    co_return co_await write(frame(chunk(
        completion_id, model,
        "{\"delta\":{\"content\":" + json_string(text) + "},\"finish_reason\":null,\"index\":0}", std::nullopt)));
  });
  switch (o.what) {
    case outcome::kind::client_gone: co_return;
    case outcome::kind::finished:
      // [DONE] is sent only if the final chunk was written. The final chunk carries usage only
      // when the stream reported one.
      if (co_await write(frame(chunk(completion_id, model,
                                     "{\"delta\":{},\"finish_reason\":" + json_string(finish_reason_text(o.reason)) +
                                         ",\"index\":0}",
                                     o.usage))))
        co_await write("data: [DONE]\n\n");
      co_return;
    case outcome::kind::failed: {
      std::string message = "executor stream failed";
      if (o.code == "no_peer" || o.code == "no_eligible_peer") message = "no eligible peer for the requested profile";
      else if (o.code == "interrupted") message = "stream interrupted after first token; no retry (ADR-007)";
      else if (o.code == prompt_too_long_code) message = prompt_too_long_message;
      else if (o.code == context_full_code) message = context_full_message(o.emitted_tokens);
      // A bare error object rather than a chunk, and the stream's last frame; its write result is
      // ignored because nothing follows it.
      co_await write(frame("{\"error\":{\"code\":" + json_string(o.code) +
                           ",\"interrupted_after_tokens\":" + std::to_string(o.emitted_tokens) +
                           ",\"message\":" + json_string(message) + ",\"retryable\":" + json_bool(o.retryable) +
                           "}}"));
      co_return;
    }
  }
}

}  // namespace cvn::gateway::detail
