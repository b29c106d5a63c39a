#pragma once
// The outbound HTTP(S) client of the program: libcurl underneath, names
// resolved by the client's own name_resolver (normally a doh_resolver) and
// handed to curl per request, so no transfer asks the system resolver behind
// the resolver's back. Redirects are followed only by a client built to
// follow them, and then by this client itself, one request per hop, so that
// every hop's host passes through the resolver too.
//
// send() blocks for the whole exchange; run it on the blocking pool. One
// client may be used by several threads at once: each request has its own
// curl handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cvn/dns/name_resolver.hpp"
#include "cvn/types/result.hpp"

namespace cvn::dns {

using http_headers = std::vector<std::pair<std::string, std::string>>;

struct http_request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. An empty value is sent as an empty header (curl
  // would otherwise drop it).
  http_headers headers;
  std::string body;  // sent when not empty, or always for POST and PUT
  // The limit of this exchange in place of the client's; 0 keeps the client's.
  std::chrono::milliseconds timeout{0};
};

struct http_response {
  int status = 0;
  http_headers headers;  // names as the server wrote them
  std::string body;      // empty when the request streamed its body to a sink

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// What kind of failure ended a request: the time limit, no address or
// connection (TLS included), a body that could not be decoded, a request
// that could not be built (a URL the client cannot use), a redirect that
// could not be followed (too many, or no usable Location), or any other
// transport failure (a sink that stopped, a connection cut).
enum class http_failure { transport, timeout, connect, decode, builder, redirect };

// A request that did not produce a whole answer: no address, no connection,
// TLS, the time limit, a body sink that stopped. `text` is the transport's
// own description.
struct http_error {
  std::string text;
  http_failure failure = http_failure::transport;
  // The final answer's head had arrived: the failure hit its body.
  bool after_head = false;
};

// Receives the body in pieces as it arrives; returning false aborts the
// transfer (the request then fails).
using body_sink = std::function<bool(std::string_view chunk)>;

// Receives the final status and headers of a response as soon as they have
// arrived, before any body byte; returning false ends the transfer there
// (the request then fails).
using head_sink = std::function<bool(int status, const http_headers& headers)>;

class http_client {
 public:
  class builder {
   public:
    builder& name_resolver(std::shared_ptr<dns::name_resolver> r) {
      resolver_ = std::move(r);
      return *this;
    }
    // The limit of one whole exchange: connect, send, headers and body.
    builder& timeout(std::chrono::milliseconds t) {
      timeout_ = t;
      return *this;
    }
    // No proxy, whatever the environment's proxy variables say; for clients
    // that only ever talk to this machine.
    builder& without_proxy() {
      without_proxy_ = true;
      return *this;
    }
    // Follows up to `max_hops` redirects (301, 302, 303, 307 and 308 with a
    // Location) and answers the final response; one more is a redirect
    // failure. The time limit covers all hops together. A 303, and a 301 or
    // 302 answering a POST, continue as a GET without body; headers named
    // Authorization or Cookie are dropped when a hop leaves the first host.
    builder& follow_redirects(unsigned max_hops) {
      max_redirects_ = max_hops;
      return *this;
    }
    // Hands a body sink pieces of at least this many bytes (the last piece
    // may be smaller), gathered from what the transport receives (at most
    // 16 KiB at a time), for a sink that does work per piece. 0: each piece
    // as it arrives.
    builder& body_piece_bytes(std::size_t bytes) {
      body_piece_ = bytes;
      return *this;
    }
    http_client build() const;

   private:
    std::shared_ptr<dns::name_resolver> resolver_;
    std::chrono::milliseconds timeout_{0};  // 0: none
    bool without_proxy_ = false;
    unsigned max_redirects_ = 0;
    std::size_t body_piece_ = 0;
  };

  result<http_response, http_error> send(const http_request& req) const;
  // The same, with the body delivered to `sink` instead of kept.
  result<http_response, http_error> send(const http_request& req, const body_sink& sink) const;
  // The same, with the head handed to `head` first; for answers that stream.
  result<http_response, http_error> send(const http_request& req, const head_sink& head,
                                         const body_sink& sink) const;

  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  http_client(std::shared_ptr<dns::name_resolver> r, std::chrono::milliseconds t, bool without_proxy,
              unsigned max_redirects, std::size_t body_piece)
      : resolver_(std::move(r)),
        timeout_(t),
        without_proxy_(without_proxy),
        max_redirects_(max_redirects),
        body_piece_(body_piece) {}

  // One exchange with no redirect handling; `limit` 0: none.
  result<http_response, http_error> send_once(const http_request& req, const head_sink& head,
                                              const body_sink& sink, std::chrono::milliseconds limit) const;
  result<http_response, http_error> send_following(const http_request& req, const head_sink& head,
                                                   const body_sink& sink) const;

  std::shared_ptr<dns::name_resolver> resolver_;  // null: the system resolves
  std::chrono::milliseconds timeout_;
  bool without_proxy_;
  unsigned max_redirects_;
  std::size_t body_piece_;
};

// The body length a head declares: its Content-Length when that is one
// decimal number (repeated fields must agree); nothing otherwise, as for a
// chunked or close-delimited body.
std::optional<std::uint64_t> declared_length(const http_headers& headers);

// Splits an http(s) URL into what the client needs. Nothing when curl's URL
// parser refuses it.
struct url_parts {
  std::string scheme;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 0;
  bool host_is_address = false;
};
std::optional<url_parts> parse_http_url(const std::string& url);

// The address text curl takes in CURLOPT_RESOLVE: "host:port:addr,addr" with
// IPv6 addresses in brackets. How a resolver's answer reaches a transfer.
std::string curl_resolve_entry(std::string_view host, std::uint16_t port,
                               const std::vector<ip_address>& addrs);

}  // namespace cvn::dns
