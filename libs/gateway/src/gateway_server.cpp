#include "cvn/gateway/gateway_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>

#include "chat_execution.hpp"
#include "cvn/gateway/request_log.hpp"
#include "cvn/gateway/request_origin.hpp"

namespace cvn::gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection waiting for its next request, or sending one, is dropped
// after this long without progress; a running chat has no limit here (its
// deadline travels to the executor).
constexpr std::chrono::seconds idle_timeout{60};

// How long, and for how many bytes, a refused request's rest is taken in.
constexpr std::chrono::seconds linger_timeout{5};
constexpr std::size_t linger_max_bytes = 64 * 1024 * 1024;

constexpr std::string_view models_path = "/v1/models";
constexpr std::string_view chat_path = "/v1/chat/completions";
constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
constexpr std::string_view clamp_header = "x-cvn-clamped";

// Beast of Boost 1.74 speaks boost::string_view.
beast::string_view sv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view std_sv(beast::string_view s) { return {s.data(), s.size()}; }

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return false;
}

// The completion handler of the server's coroutines: a fault inside one
// connection must not take the node down, so it is recorded in the request
// log (its type only; an exception text could carry request content).
auto record_fault(std::string_view where) {
  return [where](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = "bad_alloc";
    } catch (const std::exception&) {
      what = "exception";
    } catch (...) {
    }
    gateway_log("event=gateway.fault where=" + std::string(where) + " what=" + what);
  };
}

struct connection {
  explicit connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  detail::client_link link;
  bool idle = false;  // waiting for the next request's header; on the stream's strand
};

// Drain polling step of wait_closed.
constexpr std::chrono::milliseconds drain_poll{10};

}  // namespace

std::string display_text(const gateway_error& e) {
  switch (e.code) {
    case errc::non_loopback:
      return "refusing to bind non-loopback address " + e.address.to_string() + "; the gateway is 127.0.0.1-only";
    case errc::io: return "gateway io error: " + e.io_error.message();
  }
  return "gateway error";
}

struct gateway_server::impl : std::enable_shared_from_this<impl> {
  impl(asio::io_context& c, gateway_state s)
      : ioc(c), strand(asio::make_strand(c)), acceptor(strand), state(std::move(s)) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  gateway_state state;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> live_connections{0};
  std::mutex connections_mutex;                    // guards connections
  std::vector<std::weak_ptr<connection>> connections;  // for stop() to close idle ones

  void track(const std::shared_ptr<connection>& c) {
    ++live_connections;
    std::lock_guard lock(connections_mutex);
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(c);
  }

  // On the acceptor's strand: no more connections; idle ones close now, busy
  // ones after their current request.
  void close_listener_and_idle_connections() {
    beast::error_code ec;
    acceptor.close(ec);
    std::lock_guard lock(connections_mutex);
    for (const auto& w : connections) {
      if (auto c = w.lock()) {
        asio::post(c->stream.get_executor(), [c] {
          if (!c->idle) return;
          beast::error_code ignored;
          c->stream.socket().close(ignored);
        });
      }
    }
  }

  asio::awaitable<void> accept_loop(std::function<void(std::error_code)> on_failure) {
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopping || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: the connection is lost, the
        // listener is not.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == asio::error::no_buffer_space) {
          asio::steady_timer pause(strand, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        if (on_failure) on_failure(ec);
        co_return;
      }
      auto conn = std::make_shared<connection>(std::move(socket));
      track(conn);
      auto ex = conn->stream.get_executor();
      asio::co_spawn(ex, serve(conn), record_fault("connection"));
    }
  }

  template <class Body>
  asio::awaitable<bool> send(connection& c, http::response<Body>& res) {
    beast::error_code ec;
    c.stream.expires_after(idle_timeout);
    co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  static http::response<http::string_body> make_reply(unsigned version, bool keep_alive, http::status status,
                                                      std::string_view type, std::string body) {
    http::response<http::string_body> res{status, version};
    if (!type.empty()) res.set(http::field::content_type, sv(type));
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  // After a refusal that leaves request bytes unread: stop sending and take
  // what the client still sends for a while, so that closing does not reset
  // the connection before the client has read the answer.
  static asio::awaitable<void> linger(connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(linger_timeout);
    std::array<char, 16384> scratch{};
    std::size_t total = 0;
    while (!ec && total < linger_max_bytes) {
      total += co_await c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Watches the client's side of the connection while a chat runs: a read
  // that ends in an error means the client has gone. Bytes the client sends
  // meanwhile are dropped; the connection closes after the chat reply.
  static asio::awaitable<void> watch_client(std::shared_ptr<connection> c) {
    std::array<char, 512> scratch{};
    for (;;) {
      beast::error_code ec;
      co_await c->stream.socket().async_read_some(asio::buffer(scratch),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c->link.client_left();
        co_return;
      }
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<connection> c) {
    auto self = shared_from_this();
    struct live_guard {
      std::atomic<std::size_t>& n;
      ~live_guard() { --n; }
    } live{live_connections};
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_body_bytes);
      beast::error_code ec;
      c->idle = true;
      if (stopping) break;
      c->stream.expires_after(idle_timeout);
      co_await http::async_read_header(c->stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      c->idle = false;
      // A declared length over the limit fails the header read itself; the
      // header is complete then and the request is answered as too large.
      bool too_large = ec == http::error::body_limit;
      if (ec && !too_large) break;
      auto& head = parser.get();
      const unsigned version = head.version();
      const bool keep_alive = head.keep_alive();

      // Refusals of the address come before anything else is read.
      const auto host = std_sv(head[http::field::host]);
      const auto origin_it = head.find(http::field::origin);
      std::string refusal_code, refusal_message;
      if (!host_allowed(host, port)) {
        refusal_code = "forbidden_host";
        refusal_message = "the gateway answers only requests addressed to 127.0.0.1 or localhost";
      } else if (origin_it != head.end() && !origin_allowed(std_sv(origin_it->value()))) {
        refusal_code = "forbidden_origin";
        refusal_message = "the gateway refuses requests made by web pages from other origins";
      }
      if (!refusal_code.empty()) {
        auto res = make_reply(version, false, http::status::forbidden, json_type,
                              detail::error_body(refusal_code, refusal_message, false));
        co_await send(*c, res);
        co_await linger(*c);
        break;
      }

      const std::string target(head.target());
      const auto method = head.method();
      const bool chat = target == chat_path && method == http::verb::post;

      // Every body is read in full, within the limit, before answering.
      if (!too_large && !parser.is_done()) {
        co_await http::async_read(c->stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        too_large = ec == http::error::body_limit;
        if (ec && !too_large) {
          if (!chat) break;
          auto res = make_reply(version, false, http::status::bad_request, text_type,
                                "Failed to buffer the request body: " + ec.message());
          co_await send(*c, res);
          break;
        }
      }
      if (too_large) {
        if (chat) {
          auto res = make_reply(version, false, http::status::payload_too_large, text_type,
                                "Failed to buffer the request body: length limit exceeded");
          co_await send(*c, res);
          co_await linger(*c);
        }
        break;
      }

      if (target == models_path) {
        if (method == http::verb::get || method == http::verb::head) {
          std::vector<std::pair<std::string, std::uint32_t>> list;
          for (auto& m : state.models->served_models()) list.emplace_back(std::move(m.id), m.max_tokens_cap);
          auto res = make_reply(version, keep_alive, http::status::ok, json_type, detail::model_list_body(list));
          if (method == http::verb::head) {
            // The length a GET would have, without the body.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
          }
          if (!co_await send(*c, res) || !keep_alive) break;
          continue;
        }
        auto res = make_reply(version, keep_alive, http::status::method_not_allowed, {}, {});
        res.set(http::field::allow, "GET,HEAD");
        if (!co_await send(*c, res) || !keep_alive) break;
        continue;
      }
      if (target == chat_path && !chat) {
        auto res = make_reply(version, keep_alive, http::status::method_not_allowed, {}, {});
        res.set(http::field::allow, "POST");
        if (!co_await send(*c, res) || !keep_alive) break;
        continue;
      }
      if (!chat) {
        auto res = make_reply(version, keep_alive, http::status::not_found, {}, {});
        if (!co_await send(*c, res) || !keep_alive) break;
        continue;
      }

      const std::string body = std::move(parser.get().body());
      auto prepared = prepare_chat_request(body, state.models->served_models());
      if (!prepared) {
        auto res = make_reply(version, keep_alive, http::status::bad_request, json_type,
                              detail::error_body(display_text(prepared.error().code), prepared.error().message, false));
        if (!co_await send(*c, res) || !keep_alive) break;
        continue;
      }
      co_await run_chat(c, std::move(*prepared), version);
      break;  // a chat reply ends the connection (see watch_client)
    }
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
  }

  asio::awaitable<void> run_chat(std::shared_ptr<connection> c, prepared_chat prepared, unsigned version) {
    const auto clamped = build_clamp_header(prepared.clamps);
    auto exec = state.exec;
    c->stream.expires_never();
    asio::co_spawn(c->stream.get_executor(), watch_client(c), record_fault("watch"));

    if (!prepared.request.stream) {
      auto reply = co_await detail::run_plain_completion(*exec, std::move(prepared.request), c->link);
      if (c->link.gone) co_return;
      auto res = make_reply(version, false, static_cast<http::status>(reply.status), json_type, std::move(reply.body));
      if (clamped) res.set(sv(clamp_header), *clamped);
      co_await send(*c, res);
      co_return;
    }

    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    if (clamped) res.set(sv(clamp_header), *clamped);
    res.keep_alive(false);
    const bool chunked = version >= 11;
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    co_await http::async_write_header(c->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->link.client_left();
      co_return;
    }
    auto write = [c, chunked](std::string frame) -> asio::awaitable<bool> {
      if (c->link.gone) co_return false;
      beast::error_code wec;
      if (chunked) {
        co_await asio::async_write(c->stream, http::make_chunk(asio::buffer(frame)),
                                   asio::redirect_error(asio::use_awaitable, wec));
      } else {
        co_await asio::async_write(c->stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, wec));
      }
      if (wec) {
        c->link.client_left();
        co_return false;
      }
      co_return true;
    };
    co_await detail::run_streamed_completion(*exec, std::move(prepared.request), c->link, write);
    if (chunked && !c->link.gone) {
      co_await asio::async_write(c->stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

gateway_server::gateway_server(std::shared_ptr<impl> p) : impl_(std::move(p)) {}

gateway_server::~gateway_server() { stop(); }

result<tcp::acceptor, gateway_error> gateway_server::listen(asio::io_context& ioc, tcp::endpoint endpoint) {
  if (!is_loopback(endpoint.address())) return unexpected(gateway_error{errc::non_loopback, endpoint.address(), {}});
  tcp::acceptor listener(ioc);
  beast::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(gateway_error{errc::io, {}, ec});
  return listener;
}

result<std::unique_ptr<gateway_server>, gateway_error> gateway_server::adopt(asio::io_context& ioc,
                                                                             tcp::acceptor listener,
                                                                             gateway_state state) {
  beast::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) return unexpected(gateway_error{errc::io, {}, ec});
  if (!is_loopback(endpoint.address())) return unexpected(gateway_error{errc::non_loopback, endpoint.address(), {}});
  auto p = std::make_shared<impl>(ioc, std::move(state));
  const auto native = listener.release(ec);
  if (!ec) p->acceptor.assign(endpoint.protocol(), native, ec);
  if (ec) return unexpected(gateway_error{errc::io, {}, ec});
  p->port = endpoint.port();
  return std::unique_ptr<gateway_server>(new gateway_server(std::move(p)));
}

result<std::unique_ptr<gateway_server>, gateway_error> gateway_server::bind(asio::io_context& ioc,
                                                                            tcp::endpoint endpoint,
                                                                            gateway_state state) {
  auto listener = listen(ioc, endpoint);
  if (!listener) return unexpected(listener.error());
  return adopt(ioc, std::move(*listener), std::move(state));
}

tcp::endpoint gateway_server::local_endpoint() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

void gateway_server::start(std::function<void(std::error_code)> on_failure) {
  auto p = impl_;
  asio::co_spawn(p->strand, p->accept_loop(std::move(on_failure)), record_fault("accept"));
}

void gateway_server::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  auto p = impl_;
  asio::post(p->strand, [p] { p->close_listener_and_idle_connections(); });
}

asio::awaitable<void> gateway_server::wait_closed() {
  auto p = impl_;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (p->live_connections.load() != 0) {
    poll.expires_after(drain_poll);
    beast::error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace cvn::gateway
