#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvn::testkit {

struct http_response {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One blocking HTTP/1.1 request to 127.0.0.1:port. Throws on connection
// failure or timeout; tests use it to poke the servers they start.
http_response http_request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body = {},
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What a server sent back on one connection for raw request bytes: every
// byte until it closed or `timeout` passed, and how the connection ended.
struct raw_http_exchange {
  std::string received;
  bool reset = false;      // ended by a reset or another error, not an orderly close
  bool timed_out = false;  // still open when the timeout passed

  // The responses in `received`, in order, up to the first that does not
  // parse (whole bodies only; no HEAD replies).
  std::vector<http_response> responses() const;
};

// Connects to 127.0.0.1:port, sends `bytes` (then half-closes when asked)
// and reads until the server closes. For requests that http_request cannot
// write: malformed, duplicated or pipelined ones.
raw_http_exchange http_exchange_raw(std::uint16_t port, std::string_view bytes, bool half_close = false,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace cvn::testkit
