/*
 * Sends a chat request to a cloud chat-completions endpoint and streams the answer back as gateway
 * events. execute builds the request, posts a transfer to the blocking pool and awaits only the
 * head result; on 2xx it returns the event channel, which the pool thread keeps filling from the
 * stream decoder. The transfer stops reading on a non-2xx head, on "[DONE]", or once the event
 * receiver is gone. A 429 or 5xx status is retryable, while other statuses and transport failures
 * are fatal.
 */
#include "cvn/node/cloud_executor.hpp"

#include <cmath>

#include "cvn/node/cloud_stream_decoder.hpp"
#include "cvn/types/http_status.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::node {
namespace {

namespace ev = gateway::events;
using gateway::executor_error;

// What the transfer learns before any body byte: the final status, or the
// class of a failure before a response arrived.
struct head_result {
  // 0 when failure is set.
  long status = 0;
  std::string failure;  // "timeout", "connect", "decode", "transport"; empty with a status
};

// builder and redirect failures are reported as "transport".
std::string failure_class(dns::http_failure f) {
  switch (f) {
    case dns::http_failure::timeout: return "timeout";
    case dns::http_failure::connect: return "connect";
    case dns::http_failure::decode: return "decode";
    case dns::http_failure::transport:
    case dns::http_failure::builder:
    case dns::http_failure::redirect: return "transport";
  }
  // Reached only for a value outside the listed ones.
  return "transport";
}

// A header value must be one line of visible characters and blanks: a key
// with a line break would smuggle headers of its own into the request.
bool header_value_ok(std::string_view v) {
  // Tab is allowed, while every other control character and DEL is refused.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// One transfer, owned by the pool thread that runs it; the awaiting
// coroutine holds only the receiving ends.
struct transfer {
  dns::http_request request;
  queue_sender<head_result> head_tx;
  gateway::event_sender events;
  cloud_stream_decoder decoder;
  // Makes send_head a one-shot.
  bool head_sent = false;
  bool streaming = false;  // the status was 2xx: the body is the answer
  bool receiver_gone = false;

  explicit transfer(cloud_stream_decoder::clock::time_point sent_at) : decoder(sent_at) {}

  // finish closes the queue, so the awaiting next() returns even when no head is pushed.
  void send_head(head_result h) {
    if (head_sent) return;
    head_sent = true;
    head_tx.push(std::move(h));
    head_tx.finish();
  }

  // Returning false tells the HTTP client to stop reading the body.
  bool on_head(int status) {
    streaming = is_http_success(status);
    send_head({status, {}});
    return streaming;  // the body of a refusal is not read
  }

  bool on_body(std::string_view chunk) {
    if (!streaming) return false;
    for (auto& e : decoder.feed(chunk, cloud_stream_decoder::clock::now())) {
      if (!events.push(std::move(e))) {
        // Nobody reads the answer any more: stop paying for it.
        receiver_gone = true;
        return false;
      }
    }
    return !decoder.finished();  // "[DONE]": the rest is not read
  }

  // noexcept because it runs as a bare pool task. If the exchange ended before any head, the
  // failure class, or "transport" for a success without a head, is sent so execute never hangs.
  void run(const dns::http_client& http) noexcept {
    try {
      const dns::head_sink head = [this](int status, const dns::http_headers&) { return on_head(status); };
      const dns::body_sink body = [this](std::string_view chunk) { return on_body(chunk); };
      auto outcome = http.send(request, head, body);
      if (!head_sent) {
        send_head({0, outcome ? "transport" : failure_class(outcome.error().failure)});
        return;
      }
      if (streaming && !receiver_gone) {
        // A body that ended without "[DONE]" adds a stream-ended error, so the reader sees the
        // answer was cut off.
        if (auto e = decoder.end_of_body()) events.push(std::move(*e));
      }
    } catch (...) {
      // send_head is a no-op when a head already went out; the error event is only sent once
      // streaming had begun.
      send_head({0, "transport"});
      if (streaming) events.push(ev::error{"cloud_stream_ended", false, std::nullopt});
    }
  }
};

// NaN or infinite sampling values are written as null so the body stays valid JSON.
void append_sampling(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_json_f64(out, static_cast<double>(v));
}

}  // namespace

std::string cloud_chat_url(const cloud_executor_config& config) {
  // Trailing slashes are trimmed, so "X/" and "X" give the same URL.
  std::string base = config.base_url ? *config.base_url
                                     : std::string(config.provider == cloud_provider::openrouter ? openrouter_base_url
                                                                                                 : deepseek_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

// Example: max_tokens 16, one user message "hi" and model m give
// {"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,...}.
std::string cloud_request_body(const gateway::execution_request& request, std::string_view model) {
  std::string out = "{\"max_tokens\":";
  append_json_u64(out, request.max_tokens);
  out += ",\"messages\":[";
  bool first = true;
  for (const auto& m : request.messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"content\":";
    append_json_string(out, m.content);
    out += ",\"role\":";
    append_json_string(out, m.role);
    out += '}';
  }
  out += "],\"model\":";
  append_json_string(out, model);
  // include_usage asks for a usage chunk, which the decoder turns into a usage event.
  out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"temperature\":";
  append_sampling(out, request.temperature);
  out += ",\"top_p\":";
  append_sampling(out, request.top_p);
  out += '}';
  return out;
}

cloud_executor::cloud_executor(cloud_executor_config config, cloud_client_builder builder,
                               asio::thread_pool& blocking)
    : config_(std::move(config)),
      url_(cloud_chat_url(config_)),
      http_(dns::http_client::builder().name_resolver(builder.resolver).timeout(builder.timeout).build()),
      blocking_(blocking) {}

result<std::shared_ptr<cloud_executor>, std::string> cloud_executor::create(cloud_executor_config config,
                                                                            asio::thread_pool& blocking) {
  cloud_client_builder builder;
  builder.timeout = config.timeout;
  // The default path installs a DNS-over-HTTPS resolver on the builder.
  return create(std::move(config), dns::install_doh_resolver(std::move(builder)), blocking);
}

result<std::shared_ptr<cloud_executor>, std::string> cloud_executor::create(cloud_executor_config config,
                                                                            cloud_client_builder builder,
                                                                            asio::thread_pool& blocking) {
  // The timeout always comes from config, overriding whatever the caller's builder held.
  builder.timeout = config.timeout;
  // Exceptions from building the client become an error string.
  try {
    return std::make_shared<cloud_executor>(std::move(config), std::move(builder), blocking);
  } catch (const std::exception& e) {
    return unexpected(std::string("cloud client build failed: ") + e.what());
  }
}

asio::awaitable<result<gateway::event_stream, executor_error>> cloud_executor::execute(
    gateway::execution_request request) {
  // A key with control characters is refused before any request, reported like a transport
  // failure.
  if (!header_value_ok(config_.api_key)) co_return unexpected(executor_error::fatal("cloud_transport: transport"));
  // Shared with the pool task, which keeps the transfer alive after execute returns.
  auto t = std::make_shared<transfer>(cloud_stream_decoder::clock::now());
  t->request = dns::http_request{"POST",
                                 url_,
                                 {{"Authorization", "Bearer " + config_.api_key},
                                  {"Content-Type", "application/json"},
                                  {"Accept", "text/event-stream"}},
                                 cloud_request_body(request, config_.model)};

  auto [head_tx, head_rx] = make_async_queue<head_result>();
  auto [events_tx, events_rx] = gateway::make_event_channel();
  t->head_tx = std::move(head_tx);
  t->events = std::move(events_tx);
  asio::post(blocking_, [t, http = http_] { t->run(http); });

  // An empty item means the queue was closed without a head.
  auto head = co_await head_rx.next();
  if (!head || !head->failure.empty())
    co_return unexpected(executor_error::fatal("cloud_transport: " + (head ? head->failure : std::string("transport"))));
  // The pool thread keeps pushing into this channel after execute returns.
  if (is_http_success(head->status)) co_return std::move(events_rx);
  if (head->status == 429 || (head->status >= 500 && head->status <= 599))
    co_return unexpected(executor_error::retryable());
  co_return unexpected(executor_error::fatal("cloud_http_" + std::to_string(head->status)));
}

}  // namespace cvn::node
