/*
 * Runs one chat turn against the local gateway. The request body is built as JSON, and the HTTP
 * exchange with its streamed answer runs on the blocking pool through gateway_exchange. The
 * outcome is then sorted into a reply, an error reply or a failure. Text deltas reach the turn's
 * emitter on the pool thread while the stream is read, and the exchange returns copies of what the
 * stream kept. The transcript is then stored in the chat part of the desktop state, with the
 * assistant's reply appended when it has text. The hosting part's cloud label decides the reply's
 * mode and served_by.
 */
#include "cvn/desktop/chat/local_chat_turn.hpp"

#include <cmath>

#include "cvn/desktop/chat/chat_event_stream.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/types/http_status.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// What the exchange on the blocking pool brings back.
struct exchange_outcome {
  // Set by the head callback. When it stays false the transfer ended before any status arrived,
  // and status stays 0.
  bool head_received = false;
  int status = 0;
  std::optional<dns::http_error> failure;  // the transfer did not end cleanly
  // A non-success answer: its body, unless it could not be read whole.
  std::optional<std::string> error_body;
  // A success answer: what the stream reader kept.
  chat_event_stream::state stream_state = chat_event_stream::state::reading;
  std::string text;
  std::uint64_t completion_tokens = 0;
  std::optional<chat_stream_error> stream_error;
};

struct gateway_exchange {
  std::string url;
  std::string body;
  chat_delta_emitter emitter;

  exchange_outcome operator()() const {
    exchange_outcome out;
    // The emitter is called on this pool thread for each text piece the stream parser yields.
    chat_event_stream stream([this](std::string_view piece) { emitter(piece); });
    std::string error_body;
    // Becomes false when a refusal's body would pass max_gateway_error_body_bytes. A partial body
    // is then never reported.
    bool error_body_whole = true;
    // Returning true accepts every status. The sink below chooses by status how to read the body.
    const auto head = [&](int status, const dns::http_headers&) {
      out.head_received = true;
      out.status = status;
      return true;
    };
    const auto sink = [&](std::string_view chunk) {
      if (!is_http_success(out.status)) {
        // The check comes before the append, so the kept body never exceeds the limit. Returning
        // false stops the transfer.
        if (error_body.size() + chunk.size() > max_gateway_error_body_bytes) {
          error_body_whole = false;
          return false;
        }
        error_body.append(chunk);
        return true;
      }
      // Returning false ends the transfer at once: after a stream error the
      // rest of the answer is not read.
      return stream.feed(chunk) == chat_event_stream::state::reading;
    };
    // A fresh client is built for each turn; it times out after local_turn_timeout and bypasses
    // any proxy.
    const auto client = dns::http_client::builder()
                            .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(local_turn_timeout))
                            .without_proxy()
                            .build();
    dns::http_request req;
    req.method = "POST";
    req.url = url;
    // An empty Expect keeps curl from asking for "100 Continue" before a
    // body over 1 KiB (a long transcript), which the gateway never sends:
    // curl would wait a second before every such turn.
    req.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
    req.body = body;
    auto sent = client.send(req, head, sink);
    // The failure is kept even when a head arrived, so the caller can tell a cut stream from one
    // that ended cleanly.
    if (!sent) out.failure = std::move(sent.error());
    // A refusal returns without the stream fields, which keep their defaults. Its body is passed
    // on only when it was read whole and the transfer ended without failure.
    if (out.head_received && !is_http_success(out.status)) {
      if (!out.failure && error_body_whole) out.error_body = std::move(error_body);
      return out;
    }
    // For a success, or a transfer that never got a head, the parser's state is copied out; it is
    // still reading when nothing was fed.
    out.stream_state = stream.current_state();
    out.text = stream.text();
    out.completion_tokens = stream.completion_tokens();
    out.stream_error = stream.error();
    return out;
  }
};

// Builds the reply shown for a refusal or a stream error: it carries the error's code and message,
// local_error_mode_text as its mode, and served_by set to local.
chat_reply local_error_reply(const chat_stream_error& e, std::uint64_t elapsed_ms) {
  chat_reply r;
  r.elapsed_ms = elapsed_ms;
  r.error = chat_reply_error{e.code, e.message};
  r.mode = std::string(local_error_mode_text);
  r.served_by = "local";
  return r;
}

// The error the gateway put in a refusal's body, when it is {"error":
// {"code": text, …}}.
std::optional<chat_stream_error> refusal_error(const json& body) {
  // Any other shape, such as a numeric code, gives none, which the caller turns into
  // refusal_without_error. A missing or non-text message becomes an empty message.
  if (!body.is_object()) return std::nullopt;
  auto err = body.find("error");
  if (err == body.end() || !err->is_object()) return std::nullopt;
  auto code = err->find("code");
  if (code == err->end() || !code->is_string()) return std::nullopt;
  auto message = err->find("message");
  return chat_stream_error{code->get<std::string>(),
                           message != err->end() && message->is_string() ? message->get<std::string>() : ""};
}

json parse_or_null(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  // Duplicate keys keep their last value. Text left after the value makes finish fail, and a body
  // that is absent or unreadable gives null.
  json_reader reader(*body, json_reader::default_max_depth, json_duplicates::keep_last);
  auto value = reader.read_value();
  if (!value || !reader.finish()) return nullptr;
  return std::move(*value);
}

void record_local_error(desktop_state& state, const chat_stream_error& e) {
  state.telemetry->record_event(telemetry::telemetry_level::warn, chat_local_error_event,
                                {{"code", e.code}, {"message", e.message}});
}

// A turn the gateway refused keeps the user's message, without a reply: the
// next turn is sent what fits of the transcript, so a message kept here
// never keeps later turns from being sent.
asio::awaitable<void> store_transcript(desktop_state& state, std::vector<chat_turn> transcript) {
  auto inner = co_await state.chat.lock();
  inner->chat_history = std::move(transcript);
}

}  // namespace

std::string gateway_address_text(const asio::ip::tcp::endpoint& ep) {
  const auto port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

std::string local_chat_request_body(const local_turn_inputs& in) {
  json messages = json::array();
  for (const chat_turn& m : in.messages) messages.push_back(json{{"content", m.content}, {"role", m.role}});
  json body = json::object();
  // When no limit was requested, default_chat_max_tokens is sent.
  body["max_tokens"] = in.max_tokens.value_or(default_chat_max_tokens);
  body["messages"] = std::move(messages);
  body["model"] = in.profile_id;
  body["stream"] = true;
  // The float is widened before the finiteness check. NaN or infinity is sent as null, since JSON
  // has no number for them.
  const double widened = static_cast<double>(in.temperature);
  body["temperature"] = std::isfinite(widened) ? json(widened) : json(nullptr);
  return compact_json(body);
}

std::string display_text(const local_turn_failure& failure) {
  switch (failure.code) {
    case local_turn_errc::transfer_failed:
      // A transfer failure with no recorded error is shown as a failure to send.
      if (failure.transfer) return dns::http_failure_text(*failure.transfer, failure.url);
      return dns::http_failure_text(dns::http_failure_kind::send, failure.url);
    case local_turn_errc::stream_too_large: return dns::http_failure_text(dns::http_failure_kind::decode, failure.url);
    case local_turn_errc::refusal_without_error:
      return "gateway answered " + json_snippet(failure.body) + " without an error body";
  }
  // Reached only for a code outside the three cases above.
  return "unknown error";
}

std::string json_snippet(const json& v) { return truncate_chars(compact_json(v), gateway_snippet_chars); }

asio::awaitable<result<local_turn_reply, local_turn_failure>> local_chat_turn(std::shared_ptr<desktop_state> state,
                                                                              asio::thread_pool* blocking,
                                                                              local_turn_inputs in) {
  // The clock starts before the body is built, so elapsed_ms covers the whole exchange, including
  // the time spent reading the stream.
  const auto started = steady::now();
  const std::string url = "http://" + in.gateway_addr + std::string(chat_completions_path);
  gateway_exchange exchange{url, local_chat_request_body(in), in.emitter};
  exchange_outcome got = co_await run_blocking(*blocking, std::move(exchange));

  // The checks run in this order: refusal, stream error, oversized stream, transfer failure. A
  // stream error therefore wins over a transfer failure, and a cut stream that carried an error
  // event still gives an error reply.
  if (got.head_received && !is_http_success(got.status)) {
    const json body = parse_or_null(got.error_body);
    auto refused = refusal_error(body);
    // A refusal without a readable error becomes a failure that carries the parsed body, or null,
    // for display_text.
    if (!refused) co_return unexpected(local_turn_failure{local_turn_errc::refusal_without_error, url, std::nullopt, body});
    record_local_error(*state, *refused);
    // The transcript is stored without an assistant turn. This reply is flagged true, while the
    // stream-error reply below is flagged false.
    co_await store_transcript(*state, std::move(in.transcript));
    co_return local_turn_reply{local_error_reply(*refused, whole_ms_since(started)), true};
  }
  if (got.stream_error) {
    record_local_error(*state, *got.stream_error);
    co_await store_transcript(*state, std::move(in.transcript));
    co_return local_turn_reply{local_error_reply(*got.stream_error, whole_ms_since(started)), false};
  }
  if (got.stream_state == chat_event_stream::state::too_large) {
    co_return unexpected(local_turn_failure{local_turn_errc::stream_too_large, url, std::nullopt, nullptr});
  }
  if (got.failure) {
    co_return unexpected(local_turn_failure{local_turn_errc::transfer_failed, url, std::move(got.failure), nullptr});
  }

  chat_reply reply;
  reply.completion_tokens = got.completion_tokens;
  // The text is trimmed: "\n\nHi " becomes "Hi".
  reply.content = std::string(trim_unicode_white_space(got.text));
  reply.elapsed_ms = whole_ms_since(started);
  // 50 tokens in 2000 ms give 25 tokens per second. Zero tokens or a zero-millisecond turn give 0
  // and avoid a division by zero.
  reply.tokens_per_second = got.completion_tokens > 0 && reply.elapsed_ms > 0
                                ? static_cast<double>(got.completion_tokens) * 1000.0 /
                                      static_cast<double>(reply.elapsed_ms)
                                : 0.0;
  std::optional<std::string> cloud_label;
  {
    // The hosting lock is released before the chat lock is taken.
    auto hosting = co_await state->hosting.lock();
    cloud_label = hosting->cloud_label;
  }
  auto inner = co_await state->chat.lock();
  inner->chat_history = std::move(in.transcript);
  // An empty reply leaves the transcript without an assistant turn.
  if (!reply.content.empty()) inner->chat_history.push_back({"assistant", reply.content});
  // When hosting set a cloud label, it replaces the local mode text and marks the reply as served
  // by the cloud.
  reply.mode = cloud_label ? *cloud_label : std::string(local_mode_text);
  reply.served_by = cloud_label ? "cloud" : "local";
  co_return local_turn_reply{std::move(reply), false};
}

}  // namespace cvn::desktop
