#include "cvn/gateway/gateway_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <span>

#include "chat_execution.hpp"
#include "cvn/gateway/request_log.hpp"
#include "cvn/gateway/request_origin.hpp"

namespace cvn::gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// How long, and for how many bytes, a refused request's rest is taken in.
constexpr std::chrono::seconds linger_timeout{5};
constexpr std::size_t linger_max_bytes = 64 * 1024 * 1024;

constexpr std::string_view models_path = "/v1/models";
constexpr std::string_view chat_path = "/v1/chat/completions";
constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
constexpr std::string_view clamp_header = "x-cvn-clamped";
constexpr std::string_view bad_request_code = "bad_request";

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

// A request the parser refused as malformed, as against one that ended,
// timed out or outgrew a limit before it was whole.
bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::header_limit:
    case http::error::body_limit:
      return false;
    default:
      return true;
  }
}

// What a connection is doing, as the connection cap and stop() see it.
enum class phase {
  // Waiting for a request's header: closed by stop(), and makes room past
  // the cap.
  idle,
  // Waiting on its client for the rest of a request (its body), or taking in
  // what the client still sends after a refusal: no request of it is being
  // answered, so it makes room past the cap like an idle one, but stop()
  // lets it finish.
  receiving,
  // Answering a request: neither stop() nor the cap closes it before the
  // answer ends (stop() at the end of its grace).
  busy,
};

struct connection {
  explicit connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  detail::client_link link;
  // Guarded by the server's registry mutex.
  phase state = phase::busy;
  bool evicted = false;  // chosen to close, to make room for a newer one
  steady::time_point waiting_since;  // when its idle or receiving phase began
  std::list<std::weak_ptr<connection>>::iterator entry;
};

// An answer that ends the connection: status, code and message of the JSON
// error body.
struct refusal {
  http::status status = http::status::bad_request;
  std::string_view code;
  std::string message;
};

// A request the parser refused, as a refusal; nothing for one that ended or
// timed out before it was whole, which gets no answer.
std::optional<refusal> parse_refusal(const beast::error_code& ec, bool body) {
  if (ec == http::error::header_limit) {
    return refusal{http::status::request_header_fields_too_large, bad_request_code,
                   "the request header is larger than the gateway reads"};
  }
  if (!is_malformed(ec)) return std::nullopt;
  return refusal{http::status::bad_request, bad_request_code,
                 std::string(body ? "the request body" : "the request") + " is not well-formed HTTP: " + ec.message()};
}

// Drops a stream's client once one write has waited the limit. One timer
// for the whole stream, re-armed only when it fires: a deadline on each frame
// would start and cancel a timer for every piece of text. Used on the
// connection's strand only.
struct stall_guard {
  stall_guard(std::shared_ptr<connection> conn, std::chrono::milliseconds l)
      : c(std::move(conn)), limit(l), timer(c->stream.get_executor()) {}

  void begin_write() {
    writing = true;
    started = steady::now();
  }

  // Sets the timer to the moment the current write, or the next one, would
  // have waited the limit.
  void arm(const std::shared_ptr<stall_guard>& self) {
    timer.expires_at((writing ? started : steady::now()) + limit);
    timer.async_wait([self](const beast::error_code& ec) {
      if (ec) return;  // cancelled: the stream has ended
      if (self->writing && steady::now() - self->started >= self->limit) {
        beast::error_code ignored;
        self->c->stream.socket().close(ignored);  // the write fails: the client is gone
        return;
      }
      self->arm(self);
    });
  }

  std::shared_ptr<connection> c;
  const std::chrono::milliseconds limit;
  asio::steady_timer timer;
  bool writing = false;
  steady::time_point started;
};

// Ends a read that outlasts its limit by cancelling it. The socket stays
// open, so the client can still be answered: a tcp_stream's own expiry
// closes it. Used on the connection's strand only.
struct read_limit {
  explicit read_limit(std::shared_ptr<connection> conn) : c(std::move(conn)), timer(c->stream.get_executor()) {}

  void arm(const std::shared_ptr<read_limit>& self, std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([self](const beast::error_code& ec) {
      if (ec || self->over) return;
      self->fired = true;
      beast::error_code ignored;
      self->c->stream.socket().cancel(ignored);
    });
  }

  // After the read: whether the limit ended it. A read that completed as
  // the limit fired keeps its own result.
  bool ended(const beast::error_code& ec) {
    over = true;
    timer.cancel();
    return fired && ec == asio::error::operation_aborted;
  }

  std::shared_ptr<connection> c;
  asio::steady_timer timer;
  bool over = false;
  bool fired = false;
};

// One request as the routes see it: the message with its body read in full.
struct request_info {
  http::request<http::string_body> message;
  unsigned version = 11;
  bool keep_alive = false;
};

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
  impl(asio::io_context& c, gateway_state s, gateway_limits l)
      : ioc(c), strand(asio::make_strand(c)), acceptor(strand), grace(strand), state(std::move(s)), limits(l) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's and the grace timer's
  tcp::acceptor acceptor;
  asio::steady_timer grace;  // after stop(): ends the wait for busy connections
  gateway_state state;
  const gateway_limits limits;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  // Every open connection, for the cap and for stop(); and whoever waits for
  // them all to close. One mutex, never held across a suspension.
  std::mutex registry_mutex;
  std::list<std::weak_ptr<connection>> open;
  std::vector<queue_sender<bool>> drain_waiters;  // finished when `open` empties

  // A route: its path, the methods it serves (the rest get 405 with `allow`)
  // and its handler, which answers whether the connection may carry another
  // request.
  using handler = asio::awaitable<bool> (impl::*)(std::shared_ptr<connection>, request_info);
  struct route {
    std::string_view path;
    std::array<http::verb, 2> methods;
    std::string_view allow;
    handler serve;
  };
  static std::span<const route> routes() {
    static constexpr route table[] = {
        {models_path, {http::verb::get, http::verb::head}, "GET,HEAD", &impl::serve_models},
        {chat_path, {http::verb::post, http::verb::post}, "POST", &impl::serve_chat},  // one method
    };
    return table;
  }
  // By the target's path: a query names no other resource (the routes read
  // none), so "/v1/models?x=1" is the model list.
  static const route* find_route(std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    for (const auto& r : routes())
      if (r.path == path) return &r;
    return nullptr;
  }

  // On the acceptor's strand. Past the cap, the connection that has waited
  // longest on its client must make room (it is returned, to be closed):
  // a client that holds a connection without finishing a request cannot
  // keep others out. When every connection is busy answering a request, the
  // newcomer is turned away (false).
  bool admit(const std::shared_ptr<connection>& c, std::shared_ptr<connection>& victim) {
    std::lock_guard lock(registry_mutex);
    if (open.size() >= limits.max_connections) {
      for (const auto& w : open) {
        auto other = w.lock();
        if (!other || other->state == phase::busy || other->evicted) continue;
        if (!victim || other->waiting_since < victim->waiting_since) victim = std::move(other);
      }
      if (!victim) return false;
      victim->evicted = true;
    }
    c->entry = open.insert(open.end(), c);
    return true;
  }

  // On the connection's strand: closes it if it still waits on its client.
  asio::awaitable<void> close_if_waiting(std::shared_ptr<connection> c) {
    {
      std::lock_guard lock(registry_mutex);
      if (c->state == phase::busy) co_return;
    }
    beast::error_code ignored;
    c->stream.socket().close(ignored);
  }

  // Removes a connection that ends; the last one out wakes wait_closed.
  void untrack(connection& c) {
    std::vector<queue_sender<bool>> wake;
    bool last = false;
    {
      std::lock_guard lock(registry_mutex);
      open.erase(c.entry);
      last = open.empty();
      if (last) wake.swap(drain_waiters);
    }
    if (last && stopping) asio::post(strand, [self = shared_from_this()] { self->grace.cancel(); });
    // Dropping the senders ends their queues, which resumes the waiters.
  }

  void set_phase(connection& c, phase p) {
    std::lock_guard lock(registry_mutex);
    c.state = p;
    c.evicted = false;
    if (p != phase::busy) c.waiting_since = steady::now();
  }

  // Closes a connection on its own strand; with `idle_only`, only while it
  // waits for a request. Closing a busy one ends its request: the chat sees
  // its client gone.
  void close_connection(const std::shared_ptr<connection>& c, bool idle_only) {
    asio::post(c->stream.get_executor(), [self = shared_from_this(), c, idle_only] {
      if (idle_only) {
        std::lock_guard lock(self->registry_mutex);
        if (c->state != phase::idle) return;
      }
      beast::error_code ignored;
      c->stream.socket().close(ignored);
    });
  }

  void close_connections(bool idle_only) {
    std::vector<std::shared_ptr<connection>> all;
    {
      std::lock_guard lock(registry_mutex);
      for (const auto& w : open)
        if (auto c = w.lock()) all.push_back(std::move(c));
    }
    for (const auto& c : all) close_connection(c, idle_only);
  }

  // On the acceptor's strand: no more connections; idle ones close now, busy
  // ones after their current request or, at the latest, when the grace ends.
  void begin_stop() {
    beast::error_code ec;
    acceptor.close(ec);
    close_connections(true);
    {
      std::lock_guard lock(registry_mutex);
      if (open.empty()) return;
    }
    grace.expires_after(limits.stop_grace);
    grace.async_wait([self = shared_from_this()](const beast::error_code& e) {
      if (!e) self->close_connections(false);
    });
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
      if (stopping) co_return;
      auto conn = std::make_shared<connection>(std::move(socket));
      std::shared_ptr<connection> victim;
      if (!admit(conn, victim)) {
        conn->stream.socket().close(ec);
        continue;
      }
      if (victim) {
        // Closed before the next accept, so that a flood of connections
        // holds no more descriptors than the cap and one.
        auto closing = asio::co_spawn(victim->stream.get_executor(), close_if_waiting(victim), asio::use_awaitable);
        co_await std::move(closing);
      }
      auto ex = conn->stream.get_executor();
      asio::co_spawn(ex, serve(conn), record_fault("connection"));
    }
  }

  // Writes a whole reply; a client that takes none of it for write_timeout
  // is dropped.
  template <class Body>
  asio::awaitable<bool> send(connection& c, http::response<Body>& res) {
    beast::error_code ec;
    c.stream.expires_after(limits.write_timeout);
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
  asio::awaitable<void> linger(connection& c) {
    set_phase(c, phase::receiving);
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(linger_timeout);
    std::array<char, 16384> scratch{};
    std::size_t total = 0;
    while (!ec && total < linger_max_bytes) {
      total += co_await c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Answers a request the gateway will not read further with a JSON error,
  // then closes the connection cleanly.
  asio::awaitable<void> refuse(connection& c, unsigned version, refusal r) {
    auto res = make_reply(version, false, r.status, json_type, detail::error_body(r.code, r.message, false));
    if (co_await send(c, res)) co_await linger(c);
  }

  // Watches the client's side of the connection while a chat runs. It has
  // gone when the connection is reset or closed (then the read fails), or
  // when a write fails. The end of its data alone may be a half-close, after
  // which a client still reads: a stream (`half_close_reads`) goes on and
  // learns of a departure at its next frame. A plain answer writes nothing
  // until it is whole, and a client that closed cannot be told from one that
  // half-closed without a write, so there the end of data is a departure:
  // otherwise a client that gave up would keep the engine at work to the
  // end of its answer.
  static asio::awaitable<void> watch_client(std::shared_ptr<connection> c, bool half_close_reads) {
    auto& socket = c->stream.socket();
    std::array<char, 512> scratch{};
    bool half_closed = false;
    for (;;) {
      beast::error_code ec;
      if (half_closed) {
        // Reads would only repeat the end of data; a reset or hang-up
        // wakes this wait. Ends (aborted) when the connection is closed.
        co_await socket.async_wait(tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof && half_close_reads) {
        half_closed = true;
      } else if (ec) {
        break;
      }
      // Bytes the client sends during a chat are dropped: the connection
      // closes after the reply.
    }
    c->link.client_left();
  }

  // What the gateway will not serve, judged before anything else of the
  // request is read (the parser has refused other HTTP versions): a Host or
  // Origin given twice, which different readers would judge by different
  // copies; a request addressed to another site, or made by a web page of
  // another origin.
  std::optional<refusal> head_refusal(const http::request_header<>& head) const {
    for (const auto& [field, name] : {std::pair{http::field::host, "Host"}, std::pair{http::field::origin, "Origin"}}) {
      if (head.count(field) > 1) {
        return refusal{http::status::bad_request, bad_request_code,
                       std::string("the request carries more than one ") + name + " header"};
      }
    }
    if (!host_allowed(std_sv(head[http::field::host]), port)) {
      return refusal{http::status::forbidden, "forbidden_host",
                     "the gateway answers only requests addressed to 127.0.0.1 or localhost"};
    }
    const auto origin = head.find(http::field::origin);
    if (origin != head.end() && !origin_allowed(std_sv(origin->value()))) {
      return refusal{http::status::forbidden, "forbidden_origin",
                     "the gateway refuses requests made by web pages from other origins"};
    }
    return std::nullopt;
  }

  asio::awaitable<void> serve(std::shared_ptr<connection> c) {
    auto self = shared_from_this();
    struct registration {
      impl& server;
      connection& c;
      ~registration() { server.untrack(c); }
    } registered{*this, *c};
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_body_bytes);
      beast::error_code ec;
      set_phase(*c, phase::idle);
      if (stopping) break;
      // The whole header, the wait for it included, within one limit: a
      // client that sends nothing or dribbles a header holds a connection
      // no longer than this.
      c->stream.expires_after(limits.header_timeout);
      co_await http::async_read_header(c->stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      set_phase(*c, phase::busy);
      // A declared length over the limit fails the header read itself; the
      // header is complete then and the request is answered as too large.
      bool too_large = ec == http::error::body_limit;
      // Refusals are named before they are awaited: GCC 12 destroys a
      // temporary built inside a co_await expression twice.
      if (ec && !too_large) {
        if (auto refused = parse_refusal(ec, false)) co_await refuse(*c, 11, std::move(*refused));
        break;
      }
      const unsigned version = parser.get().version();
      if (auto refused = head_refusal(parser.get())) {
        co_await refuse(*c, version, std::move(*refused));
        break;
      }
      const bool keep_alive = parser.get().keep_alive();

      const route* r = find_route(std_sv(parser.get().target()));
      const auto method = parser.get().method();
      const bool allowed = r && (r->methods[0] == method || r->methods[1] == method);
      const bool chat = allowed && r->path == chat_path;

      // Every body is read in full, within the limit, before answering.
      if (!too_large && !parser.is_done()) {
        set_phase(*c, phase::receiving);
        c->stream.expires_never();
        auto limit = std::make_shared<read_limit>(c);
        limit->arm(limit, limits.body_timeout);
        co_await http::async_read(c->stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (limit->ended(ec)) ec = asio::error::timed_out;
        set_phase(*c, phase::busy);
        too_large = ec == http::error::body_limit;
        if (ec && !too_large) {
          if (auto refused = parse_refusal(ec, true)) {
            co_await refuse(*c, version, std::move(*refused));
          } else if (chat) {
            // A client that stalled is still there to read the answer; one
            // whose connection failed is not, and the write fails at once.
            auto res = make_reply(version, false, http::status::bad_request, text_type,
                                  "Failed to buffer the request body: " + ec.message());
            if (co_await send(*c, res)) co_await linger(*c);
          }
          break;
        }
      }
      if (too_large) {
        if (chat) {
          auto res = make_reply(version, false, http::status::payload_too_large, text_type,
                                "Failed to buffer the request body: length limit exceeded");
          co_await send(*c, res);
        }
        co_await linger(*c);
        break;
      }

      bool more = false;
      if (!r) {
        auto res = make_reply(version, keep_alive, http::status::not_found, {}, {});
        more = co_await send(*c, res) && keep_alive;
      } else if (!allowed) {
        auto res = make_reply(version, keep_alive, http::status::method_not_allowed, {}, {});
        res.set(http::field::allow, sv(r->allow));
        more = co_await send(*c, res) && keep_alive;
      } else {
        // Named first: GCC 12 destroys a temporary built inside a co_await
        // expression twice.
        request_info req{parser.release(), version, keep_alive};
        auto handled = (this->*(r->serve))(c, std::move(req));
        more = co_await std::move(handled);
      }
      if (!more) break;
    }
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
  }

  // GET and HEAD /v1/models.
  asio::awaitable<bool> serve_models(std::shared_ptr<connection> c, request_info req) {
    std::vector<std::pair<std::string, std::uint32_t>> list;
    for (auto& m : state.models->served_models()) list.emplace_back(std::move(m.id), m.max_tokens_cap);
    auto res = make_reply(req.version, req.keep_alive, http::status::ok, json_type, detail::model_list_body(list));
    if (req.message.method() == http::verb::head) {
      // The length a GET would have, without the body.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    co_return co_await send(*c, res) && req.keep_alive;
  }

  // POST /v1/chat/completions. A chat reply ends the connection (see
  // watch_client); a refusal of the body does not.
  asio::awaitable<bool> serve_chat(std::shared_ptr<connection> c, request_info req) {
    auto prepared = prepare_chat_request(req.message.body(), state.models->served_models());
    if (!prepared) {
      auto res = make_reply(req.version, req.keep_alive, http::status::bad_request, json_type,
                            detail::error_body(display_text(prepared.error().code), prepared.error().message, false));
      co_return co_await send(*c, res) && req.keep_alive;
    }
    co_await run_chat(c, std::move(*prepared), req.version);
    co_return false;
  }

  asio::awaitable<void> run_chat(std::shared_ptr<connection> c, prepared_chat prepared, unsigned version) {
    const auto clamped = build_clamp_header(prepared.clamps);
    auto exec = state.exec;
    // The chat has no limit of its own here (its deadline travels to the
    // executor); each write below has one.
    c->stream.expires_never();
    asio::co_spawn(c->stream.get_executor(), watch_client(c, prepared.request.stream), record_fault("watch"));

    if (!prepared.request.stream) {
      auto reply = co_await detail::run_plain_completion(*exec, std::move(prepared.request), c->link);
      if (c->link.gone) co_return;
      auto res = make_reply(version, false, static_cast<http::status>(reply.status), json_type, std::move(reply.body));
      if (clamped) res.set(sv(clamp_header), *clamped);
      if (!co_await send(*c, res)) c->link.client_left();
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
    // The head, each frame and the end are written whole before the next
    // frame is taken from the executor; a client that takes none of a write
    // for write_timeout is dropped, which stops the executor.
    auto guard = std::make_shared<stall_guard>(c, limits.write_timeout);
    guard->arm(guard);
    beast::error_code ec;
    guard->begin_write();
    co_await http::async_write_header(c->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    guard->writing = false;
    if (ec) {
      c->link.client_left();
      guard->timer.cancel();
      co_return;
    }
    auto write = [c, chunked, guard](std::string frame) -> asio::awaitable<bool> {
      if (c->link.gone) co_return false;
      beast::error_code wec;
      guard->begin_write();
      if (chunked) {
        co_await asio::async_write(c->stream, http::make_chunk(asio::buffer(frame)),
                                   asio::redirect_error(asio::use_awaitable, wec));
      } else {
        co_await asio::async_write(c->stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, wec));
      }
      guard->writing = false;
      if (wec) {
        c->link.client_left();
        co_return false;
      }
      co_return true;
    };
    co_await detail::run_streamed_completion(*exec, std::move(prepared.request), c->link, write);
    if (chunked && !c->link.gone) {
      guard->begin_write();
      co_await asio::async_write(c->stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
      guard->writing = false;
    }
    guard->timer.cancel();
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
                                                                             gateway_state state,
                                                                             gateway_limits limits) {
  beast::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) return unexpected(gateway_error{errc::io, {}, ec});
  if (!is_loopback(endpoint.address())) return unexpected(gateway_error{errc::non_loopback, endpoint.address(), {}});
  auto p = std::make_shared<impl>(ioc, std::move(state), limits);
  const auto native = listener.release(ec);
  if (!ec) p->acceptor.assign(endpoint.protocol(), native, ec);
  if (ec) return unexpected(gateway_error{errc::io, {}, ec});
  p->port = endpoint.port();
  return std::unique_ptr<gateway_server>(new gateway_server(std::move(p)));
}

result<std::unique_ptr<gateway_server>, gateway_error> gateway_server::bind(asio::io_context& ioc,
                                                                            tcp::endpoint endpoint,
                                                                            gateway_state state,
                                                                            gateway_limits limits) {
  auto listener = listen(ioc, endpoint);
  if (!listener) return unexpected(listener.error());
  return adopt(ioc, std::move(*listener), std::move(state), limits);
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
  asio::post(p->strand, [p] { p->begin_stop(); });
}

asio::awaitable<void> gateway_server::wait_closed() {
  auto p = impl_;
  // stop() closes the listener on the strand; a step posted there after it
  // runs after it, so no caller sees the port still held once this returns.
  co_await asio::post(p->strand, asio::use_awaitable);
  auto [tx, rx] = make_async_queue<bool>();
  {
    std::lock_guard lock(p->registry_mutex);
    if (p->open.empty()) co_return;
    p->drain_waiters.push_back(std::move(tx));
  }
  // Ends when the last connection drops the sender (untrack).
  co_await rx.next();
}

}  // namespace cvn::gateway
