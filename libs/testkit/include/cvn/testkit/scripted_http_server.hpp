#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cvn::testkit {

struct recorded_request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct scripted_reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering (to test clients' time limits).
  std::chrono::milliseconds delay{0};
};

// An HTTP/1.1 server on 127.0.0.1 with a port of its own, on a thread of its
// own, answering every request with what `handler` returns and recording each
// request. The base of the test fakes (DoH endpoint, hub, providers). Stops
// and joins its thread when destroyed.
class scripted_http_server {
 public:
  using handler_fn = std::function<scripted_reply(const recorded_request&)>;

  // `port` 0: a free port of the system's choosing.
  explicit scripted_http_server(handler_fn handler, std::uint16_t port = 0);
  ~scripted_http_server();
  scripted_http_server(const scripted_http_server&) = delete;
  scripted_http_server& operator=(const scripted_http_server&) = delete;

  std::uint16_t port() const noexcept;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  std::vector<recorded_request> requests() const;
  std::size_t request_count() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace cvn::testkit
