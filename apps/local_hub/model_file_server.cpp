/*
 * Serves files over HTTP on the loopback address. The constructor maps each model's address path
 * to its file, binds and listens, then runs the accept coroutine on a private io_context in one
 * thread. Each accepted connection gets its own coroutine that reads requests in a loop, streams
 * the mapped file for GET or HEAD, and otherwise sends a short plain-text error. The map is filled
 * before the thread starts and only read afterwards; destruction stops the io_context and joins
 * the thread.
 */
#include "model_file_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <map>
#include <thread>

#include "cvn/types/asio.hpp"

namespace cvn::local_hub {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct model_file_server::impl {
  std::map<std::string, fs::path> files;  // address path → file; read-only after start
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::empty_body> req;
      boost::system::error_code ec;
      co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      // A read error, including the peer closing, ends this connection's coroutine and closes the
      // stream.
      if (ec) co_return;
      const bool head = req.method() == http::verb::head;
      auto it = files.find(std::string(req.target()));
      http::file_body::value_type body;
      if ((req.method() == http::verb::get || head) && it != files.end()) {
        body.open(it->second.c_str(), beast::file_mode::scan, ec);
      }
      if (it == files.end() || ec || !(req.method() == http::verb::get || head)) {
        // The status is 404 only for an unknown path; a known path reaching here answers 405,
        // whether the method was refused or the open failed.
        http::response<http::string_body> res{it == files.end() ? http::status::not_found
                                                                : http::status::method_not_allowed,
                                              req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = "not found\n";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive()) co_return;
        continue;
      }
      // Taken before the body is moved into the response, where it can no longer be read.
      const auto size = body.size();
      http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                          std::make_tuple(http::status::ok, req.version())};
      res.set(http::field::content_type, "application/octet-stream");
      res.content_length(size);
      res.keep_alive(req.keep_alive());
      // HEAD sends only the header, so Content-Length still announces the file size while no body
      // bytes follow.
      if (head) {
        http::response_serializer<http::file_body> sr(res);
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // After an accept error no further connections are taken.
      if (ec) co_return;
      // Each connection runs on its own; an exception from it reaches report_fault instead of
      // leaving ioc.run.
      asio::co_spawn(ioc, serve(std::move(s)), report_fault);
    }
  }

  // A connection that ends in an exception is a fault of this server: say so.
  static void report_fault(std::exception_ptr e) noexcept {
    // A null pointer means the coroutine ended normally.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "corvandel-local-hub: model hub connection failed: %s\n", x.what());
    } catch (...) {
      std::fputs("corvandel-local-hub: model hub connection failed\n", stderr);
    }
  }
};

std::string model_file_server::file_path(const served_model& m) {
  // For repo "org/m", revision "main" and artifact "x.gguf" this gives
  // "/org/m/resolve/main/x.gguf".
  return "/" + m.hf_repo + "/resolve/" + m.hf_revision + "/" + m.artifact_path;
}

model_file_server::model_file_server(std::vector<served_model> models, std::uint16_t port)
    : impl_(std::make_unique<impl>()) {
  // Two models with the same address path leave only the later one's file.
  for (const auto& m : models) impl_->files[file_path(m)] = m.file;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), impl::report_fault);
  // The thread uses impl_ through this, which is why the destructor joins it before impl_ is
  // freed.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

model_file_server::~model_file_server() {
  // Stopping makes run() return so the join below can finish, leaving unfinished connections
  // unserved.
  impl_->ioc.stop();
  impl_->thread.join();
}

// Reads the bound endpoint, so it gives the port the system chose when 0 was passed.
std::uint16_t model_file_server::port() const noexcept { return impl_->acceptor.local_endpoint().port(); }

}  // namespace cvn::local_hub
