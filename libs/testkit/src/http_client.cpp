/*
 * Test helpers that speak HTTP/1.1 to a server on the loopback address at a given port.
 * http_request makes one synchronous request and parses one response into status, body and
 * headers. http_exchange_raw sends arbitrary bytes asynchronously and records everything the
 * server sends until it closes, times out or fails. raw_http_exchange::responses later splits
 * those recorded bytes into as many complete responses as they hold.
 */
#include "cvn/testkit/http_client.hpp"

#include "cvn/types/asio.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <functional>

namespace cvn::testkit {

namespace beast = boost::beast;
namespace http = beast::http;

http_response http_request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The same timeout is re-armed before each blocking step (connect, write, read), so it limits
  // each step separately rather than the whole call.
  stream.expires_after(timeout);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));

  // The 11 is Beast's encoding of HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  // A POST always gets a Content-Length header, Content-Length: 0 when its body is empty. Other
  // methods get one only when they carry a body.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  stream.expires_after(timeout);
  http::write(stream, req);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The body limit is raised to 64 MiB so large test bodies are read whole instead of failing the
  // read.
  parser.body_limit(64 * 1024 * 1024);
  stream.expires_after(timeout);
  http::read(stream, buf, parser);
  auto res = parser.release();

  http_response out;
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  // Header fields are copied in wire order, with repeated names kept as separate entries.
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  beast::error_code ec;
  // The shutdown error is ignored because the response is already in hand.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

// Copies the recorded bytes into a buffer and parses responses back to back. It stops at the first
// malformed or incomplete one, so a trailing partial response is dropped rather than reported.
std::vector<http_response> raw_http_exchange::responses() const {
  std::vector<http_response> out;
  beast::flat_buffer buf;
  auto dest = buf.prepare(received.size());
  buf.commit(asio::buffer_copy(dest, asio::buffer(received)));
  while (buf.size() > 0) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // Eager parsing lets a single put consume the body along with the header, so one call can
    // complete a whole response.
    parser.eager(true);
    beast::error_code ec;
    const auto used = parser.put(buf.data(), ec);
    // Consuming exactly the parsed bytes leaves the buffer at the start of the next response.
    buf.consume(used);
    // A body that ends with the connection is whole once the bytes are.
    if (ec == http::error::need_more && parser.is_header_done() && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done()) break;
    auto res = parser.release();
    http_response r;
    r.status = static_cast<int>(res.result_int());
    r.body = std::move(res.body());
    for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.push_back(std::move(r));
  }
  return out;
}

raw_http_exchange http_exchange_raw(std::uint16_t port, std::string_view bytes, bool half_close,
                                    std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  raw_http_exchange out;
  // One chunk serves every read, which works because only one read is outstanding at a time.
  std::array<char, 16384> chunk{};
  beast::error_code end;
  // One deadline for the whole exchange (a stream's expiry holds for every
  // later operation). The server may answer and close before taking every
  // byte; what it sent is still read.
  std::function<void()> read_next = [&] {
    stream.async_read_some(asio::buffer(chunk), [&](const beast::error_code& ec, std::size_t n) {
      // Bytes are appended before the error check, so data delivered together with the final error
      // or EOF is kept.
      out.received.append(chunk.data(), n);
      if (ec) {
        end = ec;
        return;
      }
      read_next();
    });
  };
  stream.expires_after(timeout);
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const beast::error_code& ec) {
    if (ec) {
      end = ec;
      return;
    }
    // Reading starts before the write, so a reply the server sends and closes on early is still
    // captured.
    read_next();
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), [&](const beast::error_code& wec, std::size_t) {
      beast::error_code ignored;
      // Half-closing shuts only the sending side, which tells the server the request is over while
      // replies are still read.
      if (!wec && half_close) stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
  });
  // run returns once the read chain stops, which happens on EOF, timeout or any other error.
  ioc.run();
  // A clean EOF sets neither flag, and a timeout sets timed_out. Any other ending, including a
  // failed connect, sets reset.
  if (end == beast::error::timeout) {
    out.timed_out = true;
  } else if (end != asio::error::eof) {
    out.reset = true;
  }
  return out;
}

}  // namespace cvn::testkit
