#pragma once
// A small HTTP server on 127.0.0.1 for the client's error paths: every
// request is recorded and answered with the raw bytes a script returns (or
// never answered, to provoke time-outs). Runs on its own thread.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cvn/types/asio.hpp"

namespace cvn::runtime::test {

struct recorded_request {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

// The raw answer; nullopt keeps the connection open without answering.
using script = std::function<std::optional<std::string>(const recorded_request&)>;

inline std::string reply(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A chunked server-sent event stream whose chunks are `pieces`.
inline std::string sse_reply(const std::vector<std::string>& pieces) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : pieces) {
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", p.size());
    out += len + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class scripted_server {
 public:
  explicit scripted_server(script s) : script_(std::move(s)), acceptor_(ioc_) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~scripted_server() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<recorded_request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc_, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, asio::use_awaitable);
    recorded_request r{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::authorization]), req.body()};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    auto answer = script_(r);
    if (!answer) {
      asio::steady_timer forever(ioc_, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(*answer), asio::use_awaitable);
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket closes.
    std::array<char, 256> sink{};
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }

  script script_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<recorded_request> requests_;
};

}  // namespace cvn::runtime::test
