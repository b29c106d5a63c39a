#pragma once
// The HTTP/1.1 client of the engine server: plain TCP to a loopback address,
// one connection per request (a loopback connect costs microseconds; no
// pool state is shared between concurrent requests), whole-request time
// limits through beast::tcp_stream expiry. Coroutines run on the caller's
// executor; a request object belongs to one coroutine at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime::detail {

namespace beast = boost::beast;
namespace http = beast::http;

// Where requests go: "http://host[:port][/prefix]" with every trailing "/"
// of the whole address removed before the request path is appended.
struct http_target {
  std::string host;
  std::string port;
  std::string prefix;  // path before the request path; may be empty
};

cvn::result<http_target, std::string> parse_base_url(std::string_view base_url);

struct transport_failure {
  bool timed_out = false;
  std::string text;
};

struct http_reply {
  unsigned status = 0;
  std::string body;
};

// The request: method, path under the target, bearer token, an optional JSON
// body, and the instant by which the whole exchange must be over.
struct http_call {
  http::verb method = http::verb::get;
  std::string path;
  std::string token;
  std::optional<std::string> json_body;
  std::chrono::steady_clock::time_point deadline;
};

// One request whose answer body is read whole. A failure before the status
// line arrives is a transport failure; a failure while reading the body of
// an answer is reported through `body_failure` with the status kept.
struct whole_reply {
  http_reply reply;
  std::optional<transport_failure> body_failure;
};
asio::awaitable<cvn::result<whole_reply, transport_failure>> send_request(http_target target,
                                                                         http_call call);

// A request whose answer body is read piece by piece as it arrives (the
// chunked transfer coding is undone). Destroying it closes the connection.
class streamed_response {
 public:
  // Sends the request and reads the status line and headers.
  asio::awaitable<cvn::result<unsigned, transport_failure>> start(http_target target, http_call call);
  // The next piece of the body: bytes, an empty string at the end, or a
  // failure.
  asio::awaitable<cvn::result<std::string, transport_failure>> read_piece();
  // The rest of the body, for an error answer.
  asio::awaitable<cvn::result<std::string, transport_failure>> read_rest();

 private:
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::chrono::steady_clock::time_point deadline_;
  char piece_[16 * 1024];
};

// Shared by both forms: the text and kind of a Beast/Asio failure.
transport_failure to_failure(const boost::system::error_code& ec);

}  // namespace cvn::runtime::detail
