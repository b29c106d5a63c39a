/*
 * Plays a model hub over HTTP on loopback. Files registered with serve() are downloadable at
 * /repo/resolve/revision/path. A GET under /api/ gets either a reply set with on_api() or JSON
 * built from the registered files: search hits, repository info or a file tree. One thread runs
 * the io_context, whose accept loop spawns one coroutine per connection, and each request is
 * logged and then answered, keeping the connection alive when allowed. A file can be scripted to
 * misbehave: an error status, a delay, no Content-Length, a cut after some bytes, or a flipped bit
 * in its last byte. The mutex guards the files, API replies and log, which the server thread
 * shares with the test's calls.
 */
#include "cvn/testkit/fake_model_hub.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "cvn/types/asio.hpp"
#include "cvn/types/digest.hpp"
#include "recorded.hpp"

namespace cvn::testkit {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// File bodies leave in pieces of this size.
constexpr std::size_t send_piece_bytes = 256 * 1024;

// ASCII lowercasing; each char is cast to unsigned char first, because tolower is undefined for
// negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One member of an application/x-www-form-urlencoded query, decoded.
std::string query_member(const std::string& query, const std::string& name) {
  // Splits on '&', and the first pair starting with "name=" wins. For example
  // "a=1&search=Tiny%20M+x" gives "Tiny M x" for "search". Malformed escapes are kept literally.
  // An absent name gives "", the same as an empty value. The loop runs while at <= size, so an
  // empty query is still examined once.
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) {
      std::string out;
      const std::string raw = pair.substr(name.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

// Same shape as fake_hub's json_reply: a JSON body with its Content-Type.
scripted_reply json_answer(int status, const json& body) {
  scripted_reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

}  // namespace

struct fake_model_hub::impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // The io_context, acceptor and thread are used only by the server thread after construction;
  // everything below is also touched by the test's calls.
  mutable std::mutex mutex;  // guards what follows
  std::vector<model_hub_file> files;
  std::map<std::string, scripted_reply> api;
  std::vector<recorded_request> log;

  // Returns a copy, so send_file can stream without the lock while the test replaces files. The
  // target is compared whole, so a query string makes it miss.
  std::optional<model_hub_file> file_at(const std::string& target) {
    std::lock_guard lock(mutex);
    for (const auto& f : files) {
      if (file_address(f) == target) return f;
    }
    return std::nullopt;
  }

  // The API answer from the served files; the caller holds the mutex.
  scripted_reply api_answer(const std::string& path, const std::string& query) {
    // A reply set with on_api for this exact path wins over any answer derived from the files.
    if (auto it = api.find(path); it != api.end()) return it->second;
    const std::string prefix = "/api/models";
    if (path == prefix) {
      // A case-insensitive substring match on repo names; an empty search matches every repo. Each
      // repo is listed once, in the order it was first registered.
      const std::string search = lower(query_member(query, "search"));
      json hits = json::array();
      std::vector<std::string> seen;
      for (const auto& f : files) {
        if (std::find(seen.begin(), seen.end(), f.repo) != seen.end()) continue;
        if (lower(f.repo).find(search) == std::string::npos) continue;
        seen.push_back(f.repo);
        hits.push_back({{"id", f.repo}, {"downloads", 0}, {"likes", 0}});
      }
      return json_answer(200, hits);
    }
    if (!path.starts_with(prefix + "/")) return json_answer(404, {{"error", "Not Found"}});
    // "/api/models/org/m/tree/main" gives repo "org/m" and revision "main". Without "/tree/", the
    // answer is the repo id plus the revision of the first file registered for it.
    const std::string rest = path.substr(prefix.size() + 1);
    const auto tree = rest.find("/tree/");
    const std::string repo = tree == std::string::npos ? rest : rest.substr(0, tree);
    const auto first = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.repo == repo; });
    if (first == files.end()) return json_answer(404, {{"error", "Repository not found"}});
    if (tree == std::string::npos) return json_answer(200, {{"id", repo}, {"sha", first->revision}});
    // 6 skips the length of "/tree/".
    const std::string revision = rest.substr(tree + 6);
    json entries = json::array();
    for (const auto& f : files) {
      if (f.repo != repo || f.revision != revision) continue;
      entries.push_back({{"type", "file"},
                         {"path", f.path},
                         {"size", size_of(f)},
                         {"lfs", {{"oid", digest_of(f)}, {"size", size_of(f)}, {"pointerSize", 135}}}});
    }
    return json_answer(200, entries);
  }

  // The size of the in-memory bytes unless source names a file on disk; an unreadable file counts
  // as 0 bytes.
  static std::uint64_t size_of(const model_hub_file& f) {
    if (f.source.empty()) return f.bytes.size();
    std::error_code ec;
    const auto n = std::filesystem::file_size(f.source, ec);
    return ec ? 0 : n;
  }

  // A preset sha256 is returned as is, unchecked against the content. Otherwise a file on disk is
  // hashed in pieces, and a file that cannot be opened yields the digest of empty input.
  static std::string digest_of(const model_hub_file& f) {
    if (!f.sha256.empty()) return f.sha256;
    if (f.source.empty()) return sha256_hex(f.bytes);
    std::ifstream in(f.source, std::ios::binary);
    sha256_hasher h;
    std::vector<char> buf(send_piece_bytes);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    return to_hex(h.finish());
  }

  // Zero or negative delays return at once. A failed or cancelled wait is swallowed, and the
  // caller goes on.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Sends a file answer; returns whether the connection may carry another
  // request.
  asio::awaitable<bool> send_file(beast::tcp_stream& stream, const model_hub_file& f, bool head, bool keep_alive) {
    // The delay comes before any byte, error answers included.
    boost::system::error_code ec;
    co_await pause(f.delay);
    // A scripted error status answers with error_body. Its Content-Length is that body's size even
    // for HEAD, which sends the header only.
    if (f.status != 200) {
      http::response<http::string_body> res{static_cast<http::status>(f.status), 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = head ? std::string() : f.error_body;
      res.content_length(f.error_body.size());
      res.keep_alive(keep_alive);
      if (head) {
        http::response_serializer<http::string_body> sr(res);
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return !ec && keep_alive;
    }
    const std::uint64_t total = size_of(f);
    // The connection closes after the body when no length is declared (the close then marks the
    // body's end), when a cut is scripted, or when the client asked not to keep alive.
    const bool close_after = !f.declare_length || f.cut_after.has_value() || !keep_alive;
    std::string head_text = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (f.declare_length) head_text += "Content-Length: " + std::to_string(total) + "\r\n";
    // A HEAD answer never says Connection: close; it returns right after the header.
    if (close_after && !head) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    co_await asio::async_write(stream.socket(), asio::buffer(head_text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (head) co_return !ec && keep_alive;

    // With a total of 1000 and cut_after 300, 300 bytes are sent and the connection closes,
    // leaving a body shorter than its declared length.
    const std::uint64_t to_send = f.cut_after ? std::min(*f.cut_after, total) : total;
    std::ifstream in;
    if (!f.source.empty()) in.open(f.source, std::ios::binary);
    std::vector<char> buf(send_piece_bytes);
    std::uint64_t sent = 0;
    while (sent < to_send) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to_send - sent));
      if (f.source.empty()) {
        std::copy_n(f.bytes.data() + sent, n, buf.data());
      } else {
        in.read(buf.data(), static_cast<std::streamsize>(n));
        // A file shorter than the size it had when the header was sent ends the connection.
        if (static_cast<std::size_t>(in.gcount()) != n) co_return false;
      }
      // Flips the lowest bit of the body's final byte. Only the piece that ends exactly at total
      // qualifies, so a cut body never gets the flip.
      if (f.wrong_bytes && sent + n == total) buf[n - 1] = static_cast<char>(buf[n - 1] ^ 0x01);
      co_await asio::async_write(stream.socket(), asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      sent += n;
    }
    // True lets serve() read the next request on this connection.
    co_return !close_after;
  }

  // Serves one connection, reading requests in a loop until a read or write fails or a response
  // does not keep alive.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB fails the read, and the connection is dropped.
      parser.body_limit(1024 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      recorded_request rec = detail::record_of(req);
      {
        std::lock_guard lock(mutex);
        // Logged before answering, including requests that end in 404 or 405.
        log.push_back(rec);
      }
      const bool head = req.method() == http::verb::head;
      const bool get = req.method() == http::verb::get;
      // Only a GET or HEAD outside /api/ that matches a file address is served as a file; anything
      // else falls through.
      if ((get || head) && !rec.target.starts_with("/api/")) {
        if (auto f = file_at(rec.target)) {
          if (!co_await send_file(stream, *f, head, req.keep_alive())) co_return;
          continue;
        }
      }
      scripted_reply reply;
      // Only GET reaches the API. HEAD there gets 404, and other methods get 405.
      if (get && rec.target.starts_with("/api/")) {
        const auto q = rec.target.find('?');
        // api_answer reads files and api, so it runs under the lock.
        std::lock_guard lock(mutex);
        reply = api_answer(rec.target.substr(0, q), q == std::string::npos ? "" : rec.target.substr(q + 1));
      } else {
        reply.status = get || head ? 404 : 405;
        reply.body = "not found\n";
      }
      co_await pause(reply.delay);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // prepare_payload sets Content-Length from the body.
      res.prepare_payload();
      if (head) {
        http::response_serializer<http::string_body> sr(res);
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !res.keep_alive()) co_return;
    }
  }

  // Stops at the first accept error; each accepted socket gets a coroutine of its own.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // All connections share the single io_context thread, so their handlers never run at the
      // same time as one another.
      asio::co_spawn(ioc, serve(std::move(s)), report_fault);
    }
  }

  // A connection that ends in an exception is a fault of this server: say so.
  static void report_fault(std::exception_ptr e) noexcept {
    // A coroutine that finished normally passes a null pointer.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "fake model hub: a connection failed: %s\n", x.what());
    } catch (...) {
      std::fputs("fake model hub: a connection failed\n", stderr);
    }
  }
};

// Listens on loopback only. With port 0 the system picks the port, and port() reports the actual
// one. The thread starts last, after the acceptor is listening and the accept loop is queued.
fake_model_hub::fake_model_hub(std::uint16_t port) : impl_(std::make_unique<impl>()) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), impl::report_fault);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// stop() makes run() return on the server thread. The join happens before impl_ is freed, so no
// handler touches freed state.
fake_model_hub::~fake_model_hub() {
  impl_->ioc.stop();
  impl_->thread.join();
}

// A file at an address already registered replaces the earlier one.
void fake_model_hub::serve(model_hub_file file) {
  std::lock_guard lock(impl_->mutex);
  const std::string address = file_address(file);
  auto it = std::find_if(impl_->files.begin(), impl_->files.end(),
                         [&](const auto& f) { return file_address(f) == address; });
  if (it != impl_->files.end()) {
    *it = std::move(file);
  } else {
    impl_->files.push_back(std::move(file));
  }
}

// The path is matched exactly, without the query.
void fake_model_hub::on_api(const std::string& path, scripted_reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->api[path] = std::move(reply);
}

std::uint16_t fake_model_hub::port() const noexcept { return impl_->acceptor.local_endpoint().port(); }

std::string fake_model_hub::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<recorded_request> fake_model_hub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Repo "org/m", revision "main" and path "w.gguf" give "/org/m/resolve/main/w.gguf".
std::string fake_model_hub::file_address(const model_hub_file& f) {
  return "/" + f.repo + "/resolve/" + f.revision + "/" + f.path;
}

}  // namespace cvn::testkit
