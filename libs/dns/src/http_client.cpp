/*
 * Runs HTTP exchanges through libcurl's easy interface. send takes send_following when the client
 * follows redirects, and otherwise makes a single send_once. send_once parses the URL, asks the
 * client's resolver for the host and pins the answer into curl with CURLOPT_RESOLVE. It then
 * builds one easy handle per call and lets on_header and on_body fill a transfer record passed to
 * curl as user data. send_following wraps the caller's sinks so that redirect heads and bodies are
 * swallowed, and repeats send_once per hop under one shared time limit.
 */
#include "cvn/dns/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <stdexcept>

#include "cvn/dns/head_line.hpp"

namespace cvn::dns {
namespace {

// Deleters so that unique_ptr frees each curl object with its own cleanup function on every return
// path.
struct easy_cleanup {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct slist_cleanup {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct url_cleanup {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_cleanup>;

// Initialised once per process through a function-local static; after a failed init, this and
// every later call throws.
void ensure_curl_global() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok) throw std::runtime_error("curl global init");
}

// curl_slist_append returns the head of the list, the same node as before once the list is
// non-empty, or null on failure with the old list intact. Releasing before reset keeps unique_ptr
// from freeing the list it is about to hold again.
bool append(slist_ptr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The state of one transfer, shared by both callbacks through curl's user-data pointers; it lives
// on send_once's stack and must outlive curl_easy_perform.
struct transfer {
  // Filled only when there is no sink.
  std::string body;
  const body_sink* sink = nullptr;
  std::size_t piece = 0;  // gather the sink's pieces up to this size; 0: pass each on
  std::string gathered;
  const head_sink* head = nullptr;
  http_headers headers;
  // Needed by on_header to read the status of the head that has just ended.
  CURL* curl = nullptr;
  bool head_seen = false;  // the final (non-1xx) head has arrived
};

// Maps curl's result to the failure kind callers act on. Codes not listed count as transport
// failures, including the write error caused by a sink that stops.
http_failure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return http_failure::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return http_failure::connect;
    case CURLE_BAD_CONTENT_ENCODING: return http_failure::decode;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return http_failure::builder;
    case CURLE_TOO_MANY_REDIRECTS: return http_failure::redirect;
    default: return http_failure::transport;
  }
}

// Returning any count other than len makes curl end the transfer with a write error. 0 is used
// both for a refusing sink and for an exception, which must not cross into curl's C code.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t len = size * n;
  try {
    if (t.sink != nullptr && t.piece == 0) return (*t.sink)(std::string_view(data, len)) ? len : 0;
    if (t.sink != nullptr) {
      // Example, piece 20000 with 16384-byte chunks: the first chunk is held, and the second makes
      // 32768, which goes to the sink as one piece. A smaller remainder is passed on after perform
      // returns.
      t.gathered.append(data, len);
      if (t.gathered.size() < t.piece) return len;
      const bool go_on = (*t.sink)(t.gathered);
      t.gathered.clear();
      return go_on ? len : 0;
    }
    t.body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

// Collects the fields in t.headers and, at the blank line ending a final head, hands them to the
// head sink; returning 0 aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t len = size * n;
  try {
    auto read = read_head_line(std::string_view(data, len));
    // A new status line (after a 100 Continue) starts the headers over.
    if (read.what == head_line::kind::status) {
      t.headers.clear();
      return len;
    }
    if (read.what == head_line::kind::end) {
      long status = 0;
      // The status line itself is not parsed, so the code of the head that just ended is read from
      // curl.
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
      // 1xx heads come before the final one.
      if (status < 200) return len;
      t.head_seen = true;
      // A refusing head sink stops the transfer before any body byte.
      if (t.head != nullptr && !(*t.head)(static_cast<int>(status), t.headers)) return 0;
      return len;
    }
    // Other lines are ignored.
    if (read.what == head_line::kind::field) t.headers.emplace_back(std::move(read.name), std::move(read.value));
    return len;
  } catch (...) {
    return 0;
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `ref` (a Location value, absolute or relative) against `base`; nothing
// when curl's URL parser cannot make an http(s) URL of it.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& ref) {
  // The base is set first so that a relative Location such as "/b" is resolved against the hop's
  // URL; an absolute one replaces it.
  std::unique_ptr<CURLU, url_cleanup> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string url(out);
  curl_free(out);
  // A Location with a scheme other than http or https is refused here.
  if (!parse_http_url(url)) return std::nullopt;
  return url;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = parse_http_url(a);
  auto pb = parse_http_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// Only these two names, in any case.
bool is_credential_header(std::string_view name) {
  return (name.size() == 13 && ::strncasecmp(name.data(), "authorization", 13) == 0) ||
         (name.size() == 6 && ::strncasecmp(name.data(), "cookie", 6) == 0);
}

}  // namespace

// Scans in arrival order, so a repeated field gives its first value; an absent field gives the
// same "" as an empty one.
std::string http_response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// Any failure of curl's parser, or in reading a part, gives nothing.
std::optional<url_parts> parse_http_url(const std::string& url) {
  ensure_curl_global();
  std::unique_ptr<CURLU, url_cleanup> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's port (80 or 443) when the URL names none.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  url_parts p;
  p.scheme = *scheme;
  p.host = *host;
  // Only a bracketed host or a dotted quad accepted by inet_pton counts as an address, and
  // send_once skips the resolver for those.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
    p.host_is_address = true;
  } else {
    unsigned char buf[4];
    p.host_is_address = ::inet_pton(AF_INET, p.host.c_str(), buf) == 1;
  }
  const unsigned long n = std::stoul(*port);
  // Port 0 and anything above 65535 are refused.
  if (n == 0 || n > 65535) return std::nullopt;
  p.port = static_cast<std::uint16_t>(n);
  return p;
}

http_client http_client::builder::build() const {
  ensure_curl_global();
  return http_client(resolver_, timeout_, without_proxy_, max_redirects_, body_piece_);
}

result<http_response, http_error> http_client::send(const http_request& req) const {
  return send(req, body_sink{});
}

result<http_response, http_error> http_client::send(const http_request& req,
                                                    const body_sink& sink) const {
  return send(req, head_sink{}, sink);
}

result<http_response, http_error> http_client::send(const http_request& req, const head_sink& head,
                                                    const body_sink& sink) const {
  // With max_redirects_ 0, exactly one request is sent and a 3xx answer reaches the caller as is.
  if (max_redirects_ > 0) return send_following(req, head, sink);
  // The request's own timeout overrides the client's; 0 in both means no limit.
  return send_once(req, head, sink, req.timeout.count() > 0 ? req.timeout : timeout_);
}

result<http_response, http_error> http_client::send_following(const http_request& req, const head_sink& head,
                                                              const body_sink& sink) const {
  using clock = std::chrono::steady_clock;
  const auto limit = req.timeout.count() > 0 ? req.timeout : timeout_;
  const auto started = clock::now();
  http_request hop = req;
  std::string kept;  // the final body, when the caller has no sink
  for (unsigned hops = 0;; ++hops) {
    std::chrono::milliseconds remaining{0};
    if (limit.count() > 0) {
      // Each hop gets what is left: with a 5000 ms limit and 3200 ms spent on earlier hops, this
      // hop gets 1800 ms. With no limit, remaining stays 0, which send_once takes as none.
      remaining = limit - std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
      if (remaining.count() <= 0) return unexpected(http_error{"the time limit passed while following redirects",
                                                               http_failure::timeout});
    }
    // A redirect's head and body stay here; the caller sees the final answer.
    bool redirected = false;
    const head_sink hop_head = [&](int status, const http_headers& headers) {
      // Decided per hop at the final head. A redirect status counts only with a Location field, so
      // a 302 without one reaches the caller as the final answer.
      redirected = false;
      if (is_redirect(status)) {
        for (const auto& [k, v] : headers)
          if (k.size() == 8 && ::strncasecmp(k.data(), "location", 8) == 0) redirected = true;
      }
      // The caller's head sink is never called for a redirect.
      if (redirected || !head) return true;
      return head(status, headers);
    };
    const body_sink hop_body = [&](std::string_view chunk) {
      // A redirect's body is read and dropped.
      if (redirected) return true;
      if (sink) return sink(chunk);
      kept.append(chunk);
      return true;
    };
    auto res = send_once(hop, hop_head, hop_body, remaining);
    // A failure or a non-redirect answer ends the loop. hop_body always acts as a sink, so
    // send_once keeps no body of its own; without a caller sink, the body gathered in kept becomes
    // the response body.
    if (!res || !redirected) {
      if (res && !sink) res->body = std::move(kept);
      return res;
    }
    // With max_redirects_ 2, hops 0 and 1 follow their redirects, and a third redirect, at hop 2,
    // fails.
    if (hops == max_redirects_) return unexpected(http_error{"too many redirects", http_failure::redirect});
    // Resolved against the current hop's URL, not the first one.
    auto next = resolve_reference(hop.url, res->header("location"));
    if (!next) return unexpected(http_error{"the redirect's Location is not a usable URL", http_failure::redirect});
    // A HEAD stays HEAD; 307 and 308 keep both method and body.
    const bool as_get = hop.method != "HEAD" &&
                        (res->status == 303 || ((res->status == 301 || res->status == 302) && hop.method == "POST"));
    if (as_get) {
      hop.method = "GET";
      hop.body.clear();
    }
    // Compared with the first request's URL, and hop.headers is changed in place, so dropped
    // credentials stay dropped even if a later hop returns to the first host.
    if (!same_origin(req.url, *next)) {
      std::erase_if(hop.headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    hop.url = std::move(*next);
  }
}

result<http_response, http_error> http_client::send_once(const http_request& req, const head_sink& head,
                                                         const body_sink& sink,
                                                         std::chrono::milliseconds limit) const {
  // Also the scheme check: only http and https URLs get past this point.
  auto parts = parse_http_url(req.url);
  if (!parts) return unexpected(http_error{"URL using bad/illegal format or missing URL", http_failure::builder});

  slist_ptr resolve;
  // For address literals, or a client without a resolver, curl resolves by itself.
  if (resolver_ && !parts->host_is_address) {
    auto addrs = resolver_->resolve(parts->host);
    if (!addrs) return unexpected(http_error{std::string(display_text(addrs.error())), http_failure::connect});
    // A resolver may report success with an empty list; that is treated as a connection failure
    // too.
    if (addrs->empty()) return unexpected(http_error{"the name has no address", http_failure::connect});
    // Pins the resolver's answer for this host and port, so curl connects to those addresses and
    // does not look the name up itself.
    if (!append(resolve, curl_resolve_entry(parts->host, parts->port, *addrs)))
      return unexpected(http_error{"out of memory"});
  }

  std::unique_ptr<CURL, easy_cleanup> easy(curl_easy_init());
  if (!easy) return unexpected(http_error{"out of memory"});
  CURL* c = easy.get();
  slist_ptr headers;
  for (const auto& [k, v] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(headers, v.empty() ? k + ";" : k + ": " + v))
      return unexpected(http_error{"out of memory"});
  }
  transfer t;
  t.sink = sink ? &sink : nullptr;
  t.piece = body_piece_;
  // Room for one full piece plus one more write from curl, so gathering never reallocates.
  if (t.piece > 0) t.gathered.reserve(t.piece + CURL_MAX_WRITE_SIZE);
  t.head = head ? &head : nullptr;
  t.curl = c;
  // curl writes its message here on failure; it stays empty otherwise, hence the fallback to
  // curl_easy_strerror below.
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // curl itself may speak only http and https, whatever the URL says.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // No signals, which curl needs when transfers run on several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // An empty proxy name turns off the proxy variables of the environment.
  if (without_proxy_) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The resolve and header lists belong to this frame and stay alive until perform returns.
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Any other method, POST included, is sent by name; the body options below supply its body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // POST and PUT always get body options, so an empty body is still sent as one.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  // Blocks for the whole exchange; both callbacks run on this thread.
  CURLcode rc = curl_easy_perform(c);
  // The last gathered piece.
  if (rc == CURLE_OK && t.sink != nullptr && !t.gathered.empty() && !(*t.sink)(t.gathered)) {
    // Reported like any sink that stops: a transport failure, with after_head set from head_seen.
    rc = CURLE_WRITE_ERROR;
    std::snprintf(errbuf, sizeof errbuf, "the body sink stopped the transfer");
  }
  if (rc != CURLE_OK) {
    // after_head comes from t.head_seen, which tells a failure in the final body apart from one
    // before its head.
    return unexpected(http_error{errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc), failure_of(rc),
                                 t.head_seen});
  }
  long status = 0;
  // The status of the last head curl saw, the final non-1xx one.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  http_response res;
  res.status = static_cast<int>(status);
  res.headers = std::move(t.headers);
  // Empty when a sink took the body.
  res.body = std::move(t.body);
  return res;
}

std::string curl_resolve_entry(std::string_view host, std::uint16_t port,
                               const std::vector<ip_address>& addrs) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  out += ':';
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ',';
    // Brackets keep the IPv6 colons from being read as field separators.
    if (addrs[i].is_v6()) {
      out += '[';
      out += addrs[i].to_string();
      out += ']';
    } else {
      out += addrs[i].to_string();
    }
  }
  return out;
}

}  // namespace cvn::dns
