#include "cvn/node/cloud_executor.hpp"

#include <curl/curl.h>

#include <cmath>

#include "cvn/node/cloud_stream_decoder.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::node {
namespace {

namespace ev = gateway::events;
using gateway::executor_error;

struct curl_cleanup {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct curl_url_deleter {
  void operator()(CURLU* u) const noexcept { ::curl_url_cleanup(u); }
};
struct slist_cleanup {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using curl_ptr = std::unique_ptr<CURL, curl_cleanup>;
using curl_url_ptr = std::unique_ptr<CURLU, curl_url_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_cleanup>;

// What the transfer learns before any body byte: the final status, or the
// class of a failure before a response arrived.
struct head_result {
  long status = 0;
  std::string failure;  // "timeout", "connect", "decode", "transport"; empty with a status
};

std::string failure_class(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "connect";
    case CURLE_BAD_CONTENT_ENCODING: return "decode";
    default: return "transport";
  }
}

// A header value must be one line of visible characters and blanks: a key
// with a line break would smuggle headers of its own into the request.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// One transfer, owned by the pool thread that runs it; the awaiting
// coroutine holds only the receiving ends.
struct transfer {
  std::string url;
  std::string body;
  std::string authorization;
  std::chrono::milliseconds timeout{};
  std::shared_ptr<dns::name_resolver> resolver;
  gateway::queue_sender<head_result> head_tx;
  gateway::event_sender events;
  cloud_stream_decoder decoder;
  CURL* curl = nullptr;
  bool head_sent = false;
  bool streaming = false;  // the status was 2xx: the body is the answer
  bool receiver_gone = false;

  transfer(cloud_stream_decoder::clock::time_point sent_at) : decoder(sent_at) {}

  void send_head(head_result h) {
    if (head_sent) return;
    head_sent = true;
    head_tx.push(std::move(h));
    head_tx.finish();
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
    try {
      auto& t = *static_cast<transfer*>(user);
      const std::string_view line(data, size * n);
      if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {  // 1xx heads come before the final one
          t.streaming = status >= 200 && status <= 299;
          t.send_head({status, {}});
          if (!t.streaming) return 0;  // the rest is not read
        }
      }
      return size * n;
    } catch (...) {
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
    try {
      auto& t = *static_cast<transfer*>(user);
      if (!t.streaming) return 0;
      for (auto& e : t.decoder.feed({data, size * n}, cloud_stream_decoder::clock::now())) {
        if (!t.events.push(std::move(e))) {
          // Nobody reads the answer any more: stop paying for it.
          t.receiver_gone = true;
          return 0;
        }
      }
      if (t.decoder.finished()) return 0;  // "[DONE]": the rest is not read
      return size * n;
    } catch (...) {
      return 0;
    }
  }

  // Resolves the URL's host through the client's resolver, as curl's
  // CURLOPT_RESOLVE entry; empty for an IP literal. False when the URL is
  // unusable ("transport") or the name has no address ("connect").
  bool resolve_entry(std::string& entry, std::string& failure) {
    curl_url_ptr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      failure = "transport";
      return false;
    }
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      curl_free(host);
      curl_free(port);
      failure = "transport";
      return false;
    }
    std::string h(host);
    const auto p = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
    curl_free(host);
    curl_free(port);
    boost::system::error_code ec;
    const std::string bare = h.size() > 2 && h.front() == '[' ? h.substr(1, h.size() - 2) : h;
    asio::ip::make_address(bare, ec);
    if (!ec || !resolver) return true;  // a literal needs no lookup
    auto addrs = resolver->resolve(h);
    if (!addrs || addrs->empty()) {
      failure = "connect";
      return false;
    }
    entry = dns::curl_resolve_entry(h, p, *addrs);
    return true;
  }

  void run() noexcept {
    try {
      run_transfer();
    } catch (...) {
      send_head({0, "transport"});
      if (streaming) events.push(ev::error{"cloud_stream_ended", false, std::nullopt});
    }
  }

  void run_transfer() {
    std::string entry, failure;
    if (!resolve_entry(entry, failure)) {
      send_head({0, failure});
      return;
    }
    curl_ptr handle(curl_easy_init());
    if (!handle) {
      send_head({0, "transport"});
      return;
    }
    curl = handle.get();
    slist_ptr headers;
    const auto add_header = [&](const std::string& h) {
      curl_slist* next = curl_slist_append(headers.get(), h.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    add_header(authorization);
    add_header("Content-Type: application/json");
    add_header("Accept: text/event-stream");
    slist_ptr resolve;
    if (!entry.empty()) resolve.reset(curl_slist_append(nullptr, entry.c_str()));

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);

    const CURLcode rc = curl_easy_perform(curl);
    curl = nullptr;
    if (!head_sent) {
      send_head({0, rc == CURLE_OK ? "transport" : failure_class(rc)});
      return;
    }
    if (streaming && !receiver_gone) {
      if (auto e = decoder.end_of_body()) events.push(std::move(*e));
    }
  }
};

void append_sampling(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_json_f64(out, static_cast<double>(v));
}

}  // namespace

std::string cloud_chat_url(const cloud_executor_config& config) {
  std::string base = config.base_url ? *config.base_url
                                     : std::string(config.provider == cloud_provider::openrouter ? openrouter_base_url
                                                                                                 : deepseek_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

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
  out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"temperature\":";
  append_sampling(out, request.temperature);
  out += ",\"top_p\":";
  append_sampling(out, request.top_p);
  out += '}';
  return out;
}

cloud_executor::cloud_executor(cloud_executor_config config, cloud_client_builder builder,
                               asio::thread_pool& blocking)
    : config_(std::move(config)), url_(cloud_chat_url(config_)), client_(std::move(builder)), blocking_(blocking) {}

result<std::shared_ptr<cloud_executor>, std::string> cloud_executor::create(cloud_executor_config config,
                                                                            asio::thread_pool& blocking) {
  cloud_client_builder builder;
  builder.timeout = config.timeout;
  return create(std::move(config), dns::install_doh_resolver(std::move(builder)), blocking);
}

result<std::shared_ptr<cloud_executor>, std::string> cloud_executor::create(cloud_executor_config config,
                                                                            cloud_client_builder builder,
                                                                            asio::thread_pool& blocking) {
  // curl's global set-up is not thread-safe on every platform build; once
  // per process, before any transfer.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return unexpected(std::string("cloud client build failed: ") + curl_easy_strerror(global));
  builder.timeout = config.timeout;
  return std::make_shared<cloud_executor>(std::move(config), std::move(builder), blocking);
}

asio::awaitable<result<gateway::event_stream, executor_error>> cloud_executor::execute(
    gateway::execution_request request) {
  auto t = std::make_shared<transfer>(cloud_stream_decoder::clock::now());
  t->url = url_;
  t->body = cloud_request_body(request, config_.model);
  t->timeout = client_.timeout;
  t->resolver = client_.resolver;
  if (!header_value_ok(config_.api_key)) co_return unexpected(executor_error::fatal("cloud_transport: transport"));
  t->authorization = "Authorization: Bearer " + config_.api_key;

  auto [head_tx, head_rx] = gateway::make_async_queue<head_result>();
  auto [events_tx, events_rx] = gateway::make_event_channel();
  t->head_tx = std::move(head_tx);
  t->events = std::move(events_tx);
  asio::post(blocking_, [t] { t->run(); });

  auto head = co_await head_rx.next();
  if (!head || !head->failure.empty())
    co_return unexpected(executor_error::fatal("cloud_transport: " + (head ? head->failure : std::string("transport"))));
  if (head->status >= 200 && head->status <= 299) co_return std::move(events_rx);
  if (head->status == 429 || (head->status >= 500 && head->status <= 599))
    co_return unexpected(executor_error::retryable());
  co_return unexpected(executor_error::fatal("cloud_http_" + std::to_string(head->status)));
}

}  // namespace cvn::node
