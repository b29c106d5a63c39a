#pragma once
// How the setup assistant reaches its model: one chat completion posted to
// this machine's own gateway over plain HTTP on the loopback interface, and
// the content of its first choice brought back. The exchange fills the
// request (assistant_exchange.hpp) and judges the outcome; the transport only
// carries it, with one time limit on the whole exchange and the answer's
// body read under a running size cap.

#include <memory>
#include <string>

#include "cvn/desktop/assistant/assistant_request.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop::assistant {

// Sends one assistant request and yields the model's content text. Held
// shared by the backing and the turn in flight; send may be called from any
// io thread, one turn at a time.
class assistant_transport {
 public:
  virtual ~assistant_transport() = default;
  virtual asio::awaitable<result<std::string, transport_error>> send(assistant_request request) = 0;
};

// The chat completion posted for a request: compact JSON with `max_tokens`,
// `messages` (the system prompt, then the request body as the user's
// message), `model` and `stream` false, in this order.
std::string assistant_completion_body(const assistant_request& request, std::string_view model);

enum class gateway_errc {
  not_loopback = 1,  // the gateway address is not on this machine (`address`)
};

struct gateway_error {
  gateway_errc code = gateway_errc::not_loopback;
  std::string address;  // "address:port", IPv6 in brackets
};

// "the assistant backing is the LOCAL gateway; refusing non-loopback
// <address:port>".
std::string display_text(const gateway_error& e);

// The transport to the local gateway. Its HTTP client has the DoH resolver
// installed like every outbound client, though the endpoint is an address
// and needs no name lookup, and never uses a proxy. The transfer blocks, so
// it runs on the blocking pool, which must outlive the transport.
class local_gateway_transport final : public assistant_transport,
                                      public std::enable_shared_from_this<local_gateway_transport> {
  struct passkey {};

 public:
  // Refuses every address but 127.0.0.0/8 and ::1 (the IPv4-mapped form of
  // a loopback address included) with not_loopback.
  static result<std::shared_ptr<local_gateway_transport>, gateway_error> create(
      asio::ip::tcp::endpoint gateway, std::string model, asio::thread_pool& blocking);

  asio::awaitable<result<std::string, transport_error>> send(assistant_request request) override;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& model() const noexcept { return model_; }

  // Built by create() only.
  local_gateway_transport(passkey, dns::http_client http, std::string endpoint, std::string model,
                          asio::thread_pool& blocking)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), model_(std::move(model)), blocking_(blocking) {}

 private:
  const dns::http_client http_;
  const std::string endpoint_;  // "http://<address:port>/v1/chat/completions"
  const std::string model_;     // the identifier under which the gateway serves the hosted model
  asio::thread_pool& blocking_;
};

// The blocking half of a send: POST, status, body under the cap, and the
// content of the gateway's OpenAI-style answer.
result<std::string, transport_error> post_assistant_request(const dns::http_client& http, const std::string& endpoint,
                                                            const std::string& model,
                                                            const assistant_request& request);

}  // namespace cvn::desktop::assistant
