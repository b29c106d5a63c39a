#pragma once
// The loopback OpenAI-style HTTP API of the node: GET/HEAD /v1/models and
// POST /v1/chat/completions (JSON or server-sent events), on 127.0.0.1 only.
//
// The server owns its listening socket and runs its accept loop and one
// coroutine per connection on the io_context it was bound with (any number of
// threads), within the bounds of gateway_limits. Malformed HTTP is answered
// 400 with the JSON error body. Requests are judged by their Host and Origin
// headers first (either given twice is refused): only
// requests addressed to 127.0.0.1 or localhost at the gateway's port, from no
// web origin or a loopback one, are served, so that a web page in the user's
// browser cannot drive the node (or spend a cloud key) by a cross-site post
// or by DNS rebinding.

#include <chrono>
#include <cstdint>
#include <functional>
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

// The server's bounds on what clients may hold. The defaults are the node's;
// tests shorten them.
struct gateway_limits {
  // Open connections. A new connection past this closes the one that has
  // waited longest for a request; when every one is busy with a request,
  // the newcomer is closed at once. Local clients (the desktop chat, the
  // assistant, the lease challenge) use a handful.
  std::size_t max_connections = 256;
  // A whole request header, counted from when the connection starts waiting
  // for it (so the idle wait between requests too).
  std::chrono::milliseconds header_timeout{10'000};
  // A request body after its header.
  std::chrono::milliseconds body_timeout{30'000};
  // One write of a reply or of one stream frame: a client that stops
  // reading is dropped after this, which stops its chat.
  std::chrono::milliseconds write_timeout{30'000};
  // After stop(), how long busy connections may finish their request before
  // they are closed.
  std::chrono::milliseconds stop_grace{10'000};
};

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
                                                                     gateway_state state,
                                                                     gateway_limits limits = {});
  // A listening socket on a loopback address, for a caller that must hold
  // its port before the rest of the server's state exists.
  static result<asio::ip::tcp::acceptor, gateway_error> listen(asio::io_context& ioc,
                                                               asio::ip::tcp::endpoint endpoint);
  // Serves on a socket from listen().
  static result<std::unique_ptr<gateway_server>, gateway_error> adopt(asio::io_context& ioc,
                                                                      asio::ip::tcp::acceptor listener,
                                                                      gateway_state state,
                                                                      gateway_limits limits = {});
  ~gateway_server();
  gateway_server(const gateway_server&) = delete;
  gateway_server& operator=(const gateway_server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting. `on_failure` (may be empty) hears an accept loop that
  // ended with an I/O error other than a stop; it runs on an io thread.
  void start(std::function<void(std::error_code)> on_failure = {});

  // Stops accepting new connections and closes idle ones; busy connections
  // finish their current request, then close, or are closed when the stop
  // grace ends. Callable from any thread, more than once.
  void stop();

  // After stop(): resumes once the listener and every connection have
  // closed, so within the stop grace plus the time a closed request takes to
  // unwind; the port is free for another listener by then.
  asio::awaitable<void> wait_closed();

 private:
  struct impl;
  explicit gateway_server(std::shared_ptr<impl> p);
  std::shared_ptr<impl> impl_;
};

}  // namespace cvn::gateway
