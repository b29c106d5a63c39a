#include "cvn/desktop/assistant/assistant_transport.hpp"

#include "cvn/dns/doh_resolver.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop::assistant {
namespace {

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  // Only ::1 itself: the IPv4-mapped ::ffff:127.0.0.1 is refused like any
  // other address, since its reach depends on the socket's dual-stack mode.
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

std::string address_text(const asio::ip::tcp::endpoint& e) {
  const auto a = e.address();
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out += ':';
  out += std::to_string(e.port());
  return out;
}

// The text of choices[0].message.content, or null when the answer has none.
const std::string* content_of(const nlohmann::json& answer) {
  if (!answer.is_object() || answer.empty()) return nullptr;
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return nullptr;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

}  // namespace

std::string assistant_completion_body(const assistant_request& request, std::string_view model) {
  const std::string_view system = request.system_prompt ? std::string_view(*request.system_prompt)
                                                        : builtin_system_prompt;
  std::string out = "{\"max_tokens\":";
  append_json_u64(out, request.max_tokens);
  out += ",\"messages\":[{\"content\":";
  append_json_string(out, system);
  out += ",\"role\":";
  append_json_string(out, system_message_role);
  out += "},{\"content\":";
  append_json_string(out, request.body);
  out += ",\"role\":";
  append_json_string(out, body_message_role);
  out += "}],\"model\":";
  append_json_string(out, model);
  out += ",\"stream\":false}";
  return out;
}

std::string display_text(const gateway_error& e) {
  switch (e.code) {
    case gateway_errc::not_loopback:
      return "the assistant backing is the LOCAL gateway; refusing non-loopback " + e.address;
  }
  return "unknown error";
}

result<std::shared_ptr<local_gateway_transport>, gateway_error> local_gateway_transport::create(
    asio::ip::tcp::endpoint gateway, std::string model, asio::thread_pool& blocking) {
  if (!is_loopback(gateway.address()))
    return unexpected(gateway_error{gateway_errc::not_loopback, address_text(gateway)});
  auto http = dns::install_doh_resolver(dns::http_client::builder()).without_proxy().build();
  std::string endpoint = "http://" + address_text(gateway) + "/v1/chat/completions";
  return std::make_shared<local_gateway_transport>(passkey{}, std::move(http), std::move(endpoint), std::move(model),
                                                   blocking);
}

asio::awaitable<result<std::string, transport_error>> local_gateway_transport::send(assistant_request request) {
  // The call keeps the transport alive: a send abandoned at its deadline
  // still runs to its own time limit on the pool.
  auto call = [self = shared_from_this(), request = std::move(request)] {
    return post_assistant_request(self->http_, self->endpoint_, self->model_, request);
  };
  co_return co_await run_blocking(blocking_, std::move(call));
}

result<std::string, transport_error> post_assistant_request(const dns::http_client& http, const std::string& endpoint,
                                                            const std::string& model,
                                                            const assistant_request& request) {
  dns::http_request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = assistant_completion_body(request, model);
  // 0 would mean "no limit" to the client; the smallest real limit stands in.
  req.timeout = bounded_limit(std::max<std::uint64_t>(request.timeout_ms, 1));

  std::optional<int> status;
  bool refused_status = false;
  bool too_large = false;
  std::string body;
  const dns::head_sink on_head = [&](int s, const dns::http_headers&) {
    status = s;
    refused_status = s < 200 || s > 299;
    return !refused_status;  // a refused status ends the transfer unread
  };
  const dns::body_sink on_body = [&](std::string_view chunk) {
    body.append(chunk);
    too_large = body.size() > request.max_response_bytes;
    return !too_large;  // stop at once past the cap
  };
  auto sent = http.send(req, on_head, on_body);
  if (refused_status) return unexpected(transport_error::bad_status(static_cast<std::uint16_t>(*status)));
  if (too_large) return unexpected(transport_error::response_too_large(body.size()));
  if (!sent) {
    // The limit passing before the status line is a time-out; while the
    // body is read it is a read failure like any other.
    if (!status && sent.error().failure == dns::http_failure::timeout) return unexpected(transport_error::timeout());
    return unexpected(transport_error::failed(sent.error().text));
  }
  auto answer = parse_json(body);
  if (!answer) return unexpected(transport_error::failed("gateway envelope: " + answer.error().text()));
  const std::string* content = content_of(*answer);
  if (content == nullptr) return unexpected(transport_error::failed("gateway envelope: no content"));
  return *content;
}

}  // namespace cvn::desktop::assistant
