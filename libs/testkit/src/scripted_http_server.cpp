/*
 * Runs an HTTP/1 server on loopback whose replies come from a test's handler, with one thread
 * driving an io_context. Each accepted connection is served by its own coroutine. That coroutine
 * records each request under a mutex before calling the handler, waits out any delay the reply
 * asks for, then writes the reply. requests and request_count read that record from other threads.
 */
#include "cvn/testkit/scripted_http_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>

#include <thread>

#include "cvn/types/asio.hpp"
#include "recorded.hpp"

namespace cvn::testkit {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Compares names without regard to case; the first matching header wins, and an absent one gives
// an empty string.
std::string recorded_request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

struct scripted_http_server::impl {
  handler_fn handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<recorded_request> log;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body over 64 MiB fails the read and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      recorded_request rec = detail::record_of(req);
      {
        std::lock_guard lock(mutex);
        log.push_back(rec);
      }
      scripted_reply reply = handler(rec);
      if (reply.delay.count() > 0) {
        // Delays only this connection; others keep being served meanwhile.
        asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      // Keep-alive follows the request, so a request asking to close ends the loop after its
      // reply.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Errors from a connection's coroutine are dropped.
      asio::co_spawn(ioc, serve(std::move(s)), [](std::exception_ptr) {});
    }
  }
};

scripted_http_server::scripted_http_server(handler_fn handler, std::uint16_t port) : impl_(std::make_unique<impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose; port() reports the port actually bound.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

scripted_http_server::~scripted_http_server() {
  // Stopping the context ends every coroutine where it waits; then the thread is joined.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t scripted_http_server::port() const noexcept {
  return impl_->acceptor.local_endpoint().port();
}

std::string scripted_http_server::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<recorded_request> scripted_http_server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t scripted_http_server::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

}  // namespace cvn::testkit
