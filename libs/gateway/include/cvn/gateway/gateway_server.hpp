#pragma once
// The loopback OpenAI-style HTTP API of the node: GET/HEAD /v1/models and
// POST /v1/chat/completions (JSON or server-sent events), on 127.0.0.1 only.
//
// The server owns its listening socket and runs its accept loop and one
// coroutine per connection on the io_context it was bound with (any number of
// threads). Requests are judged by their Host and Origin headers first: only
// requests addressed to 127.0.0.1 or localhost at the gateway's port, from no
// web origin or a loopback one, are served, so that a web page in the user's
// browser cannot drive the node (or spend a cloud key) by a cross-site post
// or by DNS rebinding.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cvn/gateway/chat_request.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::gateway {

// Largest chat request body read, in bytes.
constexpr std::size_t max_body_bytes = 2097152;

// Where the model list comes from; called once per model-list request and
// per chat request, from any thread.
class served_model_source {
 public:
  virtual ~served_model_source() = default;
  virtual std::vector<served_model> served_models() const = 0;
};

// A list fixed when the node starts.
class fixed_model_list final : public served_model_source {
 public:
  explicit fixed_model_list(std::vector<served_model> models) : models_(std::move(models)) {}
  std::vector<served_model> served_models() const override { return models_; }

 private:
  std::vector<served_model> models_;
};

// What every handler shares; both objects are safe to use from many requests.
struct gateway_state {
  std::shared_ptr<executor> exec;
  std::shared_ptr<const served_model_source> models;
};

enum class errc { non_loopback = 1, io };

// Why the gateway could not start.
struct gateway_error {
  errc code = errc::io;
  asio::ip::address address;  // non_loopback: the address asked for
  std::error_code io_error;   // io: the system's error
};

// "refusing to bind non-loopback address 10.0.0.5; the gateway is
// 127.0.0.1-only" or "gateway io error: <system text>".
std::string display_text(const gateway_error& e);

class gateway_server {
 public:
  // Binds the listener; refuses any address outside 127.0.0.0/8 and ::1.
  static result<std::unique_ptr<gateway_server>, gateway_error> bind(asio::io_context& ioc,
                                                                     asio::ip::tcp::endpoint endpoint,
                                                                     gateway_state state);
  // A listening socket on a loopback address, for a caller that must hold
  // its port before the rest of the server's state exists.
  static result<asio::ip::tcp::acceptor, gateway_error> listen(asio::io_context& ioc,
                                                               asio::ip::tcp::endpoint endpoint);
  // Serves on a socket from listen().
  static result<std::unique_ptr<gateway_server>, gateway_error> adopt(asio::io_context& ioc,
                                                                      asio::ip::tcp::acceptor listener,
                                                                      gateway_state state);
  ~gateway_server();
  gateway_server(const gateway_server&) = delete;
  gateway_server& operator=(const gateway_server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting. `on_failure` (may be empty) hears an accept loop that
  // ended with an I/O error other than a stop; it runs on an io thread.
  void start(std::function<void(std::error_code)> on_failure = {});

  // Stops accepting new connections and closes idle ones; busy connections
  // finish their current request, then close. Callable from any thread, more
  // than once.
  void stop();

  // After stop(): resumes once every connection has closed.
  asio::awaitable<void> wait_closed();

 private:
  struct impl;
  explicit gateway_server(std::shared_ptr<impl> p);
  std::shared_ptr<impl> impl_;
};

}  // namespace cvn::gateway
