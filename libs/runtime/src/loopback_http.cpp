/*
 * Implements the loopback HTTP client. parse_base_url splits an address into host, port and path
 * prefix. connect_and_send connects, directly for an address literal and through a resolver
 * otherwise, then writes the request. send_request reads the whole answer, while streamed_response
 * keeps the connection and parser between calls to hand out body pieces. Before each step the
 * stream's expiry is re-armed with the time left before the call's single deadline, so one
 * deadline bounds the whole exchange.
 */
#include "loopback_http.hpp"

#include <limits>

namespace cvn::runtime::detail {
namespace {

using tcp = asio::ip::tcp;

// A deadline already past gives zero rather than a negative duration.
std::chrono::steady_clock::duration remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

http::request<http::string_body> build_request(const http_target& t, const http_call& c) {
  // Uses HTTP/1.1 (version 11); the target's prefix comes before the call's path.
  http::request<http::string_body> req{c.method, t.prefix + c.path, 11};
  // The Host header always carries the port, including the default 80.
  req.set(http::field::host, t.host + ":" + t.port);
  req.set(http::field::authorization, "Bearer " + c.token);
  if (c.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *c.json_body;
  }
  // Sets Content-Length from the body, or none when there is no body.
  req.prepare_payload();
  return req;
}

// Resolves, connects and writes the request, all within the deadline.
asio::awaitable<boost::system::error_code> connect_and_send(beast::tcp_stream& stream,
                                                            const http_target& t,
                                                            const http_call& c) {
  boost::system::error_code ec;
  stream.expires_after(remaining(c.deadline));
  // An address literal (the engine's own 127.0.0.1) needs no resolver, whose
  // lookups hop through a thread of their own.
  const auto literal = asio::ip::make_address(t.host, ec);
  if (!ec) {
    // std::stoul cannot fail here, because parse_base_url accepts only up to five digits with a
    // value of at most 65535.
    const tcp::endpoint ep(literal, static_cast<unsigned short>(std::stoul(t.port)));
    co_await stream.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  } else {
    // Clears the make_address failure so that it does not leak into the result.
    ec = {};
    tcp::resolver resolver(stream.get_executor());
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    // Re-armed because the lookup used part of the remaining time.
    stream.expires_after(remaining(c.deadline));
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  stream.socket().set_option(tcp::no_delay(true), ec);  // the request goes out whole at once
  // A failure to set no_delay is ignored.
  ec = {};
  auto req = build_request(t, c);
  stream.expires_after(remaining(c.deadline));
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

transport_failure to_failure(const boost::system::error_code& ec) {
  // timed_out is set only for Beast's expiry timeout; every other error keeps just its message.
  return {ec == beast::error::timeout, ec.message()};
}

cvn::result<http_target, std::string> parse_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  constexpr std::string_view scheme = "http://";
  if (!base_url.starts_with(scheme)) return unexpected(std::string("builder error: URL scheme is not http"));
  auto rest = base_url.substr(scheme.size());
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  http_target t;
  t.prefix = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) {
    return unexpected(std::string("builder error: user info in URL"));
  }
  std::string_view host = authority;
  std::string_view port = "80";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("builder error: invalid IPv6 host"));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return unexpected(std::string("builder error: invalid port"));
      // "[::1]:" leaves an empty port, which the check below rejects.
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return unexpected(std::string("builder error: empty host"));
  // The five-character limit keeps std::stoul from overflowing before the 65535 check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535) {
    return unexpected(std::string("builder error: invalid port"));
  }
  t.host = std::string(host);
  t.port = std::string(port);
  return t;
}

// Uses one connection per call. The status is kept before the body is read, so a failure while
// reading the body still reports the status.
asio::awaitable<cvn::result<whole_reply, transport_failure>> send_request(http_target target,
                                                                         http_call call) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (auto ec = co_await connect_and_send(stream, target, call)) co_return unexpected(to_failure(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bounded by the time limit
  boost::system::error_code ec;
  stream.expires_after(remaining(call.deadline));
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(to_failure(ec));
  whole_reply out;
  out.reply.status = parser.get().result_int();
  stream.expires_after(remaining(call.deadline));
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.body_failure = to_failure(ec);
  } else {
    out.reply.body = std::move(parser.get().body());
  }
  co_return out;
}

// Stores the deadline for the later piece reads. The parser is created only after the request has
// been written.
asio::awaitable<cvn::result<unsigned, transport_failure>> streamed_response::start(http_target target,
                                                                                  http_call call) {
  deadline_ = call.deadline;
  stream_.emplace(co_await asio::this_coro::executor);
  if (auto ec = co_await connect_and_send(*stream_, target, call)) co_return unexpected(to_failure(ec));
  parser_.emplace();
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  stream_->expires_after(remaining(deadline_));
  co_await http::async_read_header(*stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(to_failure(ec));
  co_return parser_->get().result_int();
}

// Requires a successful start(). Each pass points the parser's body buffer at piece_. need_buffer
// only means the 16 KiB buffer filled up. A read that consumed only headers or chunk framing, with
// no body bytes, loops again. Once the parser is done, an empty string is returned.
asio::awaitable<cvn::result<std::string, transport_failure>> streamed_response::read_piece() {
  while (!parser_->is_done()) {
    parser_->get().body().data = piece_;
    parser_->get().body().size = sizeof piece_;
    boost::system::error_code ec;
    stream_->expires_after(remaining(deadline_));
    co_await http::async_read_some(*stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return unexpected(to_failure(ec));
    // The bytes written equal the buffer size minus the space the parser left unused.
    const std::size_t got = sizeof piece_ - parser_->get().body().size;
    if (got > 0) co_return std::string(piece_, got);
  }
  co_return std::string();
}

// Concatenates pieces up to the end of the body; a failure discards what was already read.
asio::awaitable<cvn::result<std::string, transport_failure>> streamed_response::read_rest() {
  std::string out;
  for (;;) {
    auto piece = co_await read_piece();
    if (!piece) co_return unexpected(std::move(piece.error()));
    if (piece->empty()) co_return out;
    out += *piece;
  }
}

}  // namespace cvn::runtime::detail
