#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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

}  // namespace cvn::testkit
