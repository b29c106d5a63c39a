#pragma once
// The node's executor when it hosts a cloud model: each chat request goes to
// the user's provider (an OpenAI-compatible chat API with server-sent-event
// streaming), paid with the user's own key.
//
// Transfers go through the program's HTTP client (blocking), so each runs on
// the node's blocking pool for as long as its answer streams; names are
// resolved by the client's own DoH resolver. The executor is immutable and
// shared by all requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

constexpr std::string_view deepseek_base_url = "https://api.deepseek.com/v1";
constexpr std::string_view openrouter_base_url = "https://openrouter.ai/api/v1";
constexpr std::chrono::seconds cloud_client_timeout{120};

struct cloud_executor_config {
  std::string model;                    // the provider's model name, sent unchanged
  std::string api_key;                  // sent as a bearer credential; never logged
  std::optional<std::string> base_url;  // absent: the provider's default
  std::chrono::milliseconds timeout = cloud_client_timeout;  // of each whole transfer
  cloud_provider provider = cloud_provider::deepseek;
};

// What the HTTP client of the executor is built from; install_doh_resolver
// gives it its resolver.
struct cloud_client_builder {
  std::shared_ptr<dns::name_resolver> resolver;
  std::chrono::milliseconds timeout = cloud_client_timeout;

  cloud_client_builder& name_resolver(std::shared_ptr<dns::name_resolver> r) {
    resolver = std::move(r);
    return *this;
  }
};

// The provider's chat address: the base without trailing "/" plus
// "/chat/completions".
std::string cloud_chat_url(const cloud_executor_config& config);

// The JSON request body (members in byte order; temperature and top_p
// widened to double, null when not finite).
std::string cloud_request_body(const gateway::execution_request& request, std::string_view model);

class cloud_executor final : public gateway::executor {
 public:
  // Builds the client with a fresh DoH resolver from the environment. Fails
  // with "cloud client build failed: <reason>".
  static result<std::shared_ptr<cloud_executor>, std::string> create(cloud_executor_config config,
                                                                     asio::thread_pool& blocking);
  // The same with a client builder of the caller's (tests give a resolver).
  static result<std::shared_ptr<cloud_executor>, std::string> create(cloud_executor_config config,
                                                                     cloud_client_builder builder,
                                                                     asio::thread_pool& blocking);

  // Fails with retryable (429, 5xx), fatal "cloud_http_<status>" (other
  // non-2xx) or fatal "cloud_transport: timeout|connect|decode|transport".
  // The profile is not compared: the provider serves what it serves.
  asio::awaitable<result<gateway::event_stream, gateway::executor_error>> execute(
      gateway::execution_request request) override;

  cloud_executor(cloud_executor_config config, cloud_client_builder builder, asio::thread_pool& blocking);

 private:
  cloud_executor_config config_;
  std::string url_;
  dns::http_client http_;
  asio::thread_pool& blocking_;
};

}  // namespace cvn::node
