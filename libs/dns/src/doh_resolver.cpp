/*
 * Resolves host names for the HTTP clients. An address literal is answered at once, and a cached
 * answer is reused until it expires. Otherwise A and then AAAA are POSTed as wire queries to the
 * DoH endpoint, and getaddrinfo answers when DoH gives nothing. Only non-empty answers are cached,
 * keyed by the host exactly as given, so a failed lookup is tried again on the next call. Settings
 * are fixed when the resolver is built; in system mode no DoH client exists and every name goes to
 * getaddrinfo.
 */
#include "cvn/dns/doh_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cvn/dns/dns_message.hpp"
#include "cvn/types/text.hpp"

namespace cvn::dns {
namespace {

// A DNS message cannot be longer than its 16-bit length allows; a DoH body
// beyond that is not an answer.
constexpr std::size_t max_doh_body_bytes = 65535;
// The query's type and the only answer type asked for.
constexpr std::string_view dns_message_type = "application/dns-message";

// Decodes UTF-8 into code points; nothing when the bytes are not UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    // The lead byte fixes the sequence length and its payload bits; a lone continuation byte or a
    // lead of 0xF8 and above falls to the last branch.
    if (b0 < 0x80) { len = 1; cp = b0; }
    else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return std::nullopt;
    // A sequence cut off by the end of the string is refused.
    if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by length, the smallest code point each length may encode. This refuses overlong
    // forms such as C0 80 for U+0000, as well as values past U+10FFFF and UTF-16 surrogates.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// A host given as an address: strict dotted quad or a complete IPv6 text
// (no brackets, no zone). inet_pton refuses leading zeros and short forms.
std::optional<ip_address> address_literal(std::string_view host) {
  // inet_pton takes a NUL-terminated string, so the view is copied.
  const std::string h(host);
  unsigned char buf[16];
  // IPv4 first; text that is neither form gives nothing, and the caller goes on to a lookup.
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(buf, 4, b.begin());
    return ip_address(boost::asio::ip::address_v4(b));
  }
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(buf, 16, b.begin());
    return ip_address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

doh_settings doh_settings_from_env(const env_reader& env) {
  doh_settings s;
  // The default stays unless the variable gives a usable value.
  s.doh_url = std::string(default_doh_url);
  if (auto url = env(doh_url_env)) {
    if (auto cps = decode_utf8(*url)) {
      bool blank = true;
      // An empty value stays blank and so keeps the default; one non-white code point is enough to
      // keep the URL.
      for (char32_t c : *cps) blank = blank && is_unicode_white_space(c);
      if (!blank) s.doh_url = *url;
    }
  }
  // An unset variable or any other length leaves system_only false.
  if (auto mode = env(dns_mode_env); mode && mode->size() == 6) {
    static constexpr std::string_view word = "system";
    bool same = true;
    for (std::size_t i = 0; i < 6; ++i) {
      char c = (*mode)[i];
      // ASCII folding only: "SYSTEM" and "System" match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == word[i];
    }
    s.system_only = same;
  }
  return s;
}

// With no clock given, the real steady clock is used; a caller may pass its own to control when
// cache entries expire.
doh_resolver::doh_resolver(doh_settings settings, steady_clock_fn now)
    : settings_(std::move(settings)),
      now_(now ? std::move(now) : steady_clock_fn([] { return std::chrono::steady_clock::now(); })) {
  // The DoH client resolves the endpoint's own host through the system, never
  // through a resolver of its own.
  if (!settings_.system_only) client_ = http_client::builder().timeout(doh_request_timeout).build();
}

std::optional<std::vector<ip_address>> doh_resolver::doh_exchange(std::string_view host,
                                                                  std::uint16_t qtype) {
  // A host that cannot be encoded (an empty label, or one over 63 bytes) fails here, before any
  // request is sent.
  auto query = build_dns_query(host, qtype);
  if (!query) return std::nullopt;
  http_request req;
  req.method = "POST";
  req.url = settings_.doh_url;
  req.headers = {{"content-type", std::string(dns_message_type)},
                 {"accept", std::string(dns_message_type)}};
  req.body.assign(query->begin(), query->end());
  std::string body;
  auto res = client_->send(req, [&body](std::string_view chunk) {
    // Refusing the chunk fails the send, and so the exchange, once the body would pass 65535
    // bytes.
    if (body.size() + chunk.size() > max_doh_body_bytes) return false;
    body.append(chunk);
    return true;
  });
  // The status is not examined: whatever body came back is parsed.
  if (!res) return std::nullopt;
  // A refused answer gives nothing; an accepted answer with no A or AAAA records gives an empty
  // list.
  return parse_dns_answer({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

std::optional<std::vector<ip_address>> doh_resolver::doh_lookup(std::string_view host) {
  // If the A exchange fails, AAAA is not tried and the caller falls back to the system.
  auto a = doh_exchange(host, qtype_a);
  if (!a) return std::nullopt;
  // A failed AAAA exchange is ignored; its addresses follow the A ones, so IPv4 is tried first.
  if (auto aaaa = doh_exchange(host, qtype_aaaa)) a->insert(a->end(), aaaa->begin(), aaaa->end());
  // Both exchanges answered with no address: reported as nothing so that the system resolver gets
  // a chance.
  if (a->empty()) return std::nullopt;
  return a;
}

result<std::vector<ip_address>, errc> doh_resolver::resolve(std::string_view host) {
  if (auto literal = address_literal(host)) return std::vector<ip_address>{*literal};
  {
    std::lock_guard lock(cache_mutex_);
    // An expired entry is not removed here; the insert below overwrites it once a new answer
    // arrives.
    if (auto it = cache_.find(host); it != cache_.end() && now_() < it->second.expires_at) {
      return it->second.addrs;
    }
  }
  // The lock is not held during the blocking lookups. Two threads may look up the same host at
  // once, and the later insert replaces the earlier one.
  std::vector<ip_address> addrs;
  if (client_) {
    if (auto doh = doh_lookup(host)) addrs = std::move(*doh);
  }
  // The system is asked when DoH is off, failed, or found nothing.
  if (addrs.empty()) addrs = system_lookup(host);
  if (addrs.empty()) return unexpected(errc::no_addresses);
  std::lock_guard lock(cache_mutex_);
  // Expiry counts from the end of the lookup, not from its start.
  cache_.insert_or_assign(std::string(host), cache_entry{addrs, now_() + dns_cache_ttl});
  return addrs;
}

std::shared_ptr<doh_resolver> doh_resolver_from_env(const env_reader& env) {
  // Each call builds a new resolver with an empty cache.
  return std::make_shared<doh_resolver>(doh_settings_from_env(env));
}

std::vector<ip_address> system_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type; the service "0"
  // is numeric and its port is not used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  std::vector<ip_address> out;
  if (::getaddrinfo(h.c_str(), "0", &hints, &res) != 0) return out;
  // From here on the list is freed on every return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    // Families other than IPv4 and IPv6 are skipped.
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  return out;
}

}  // namespace cvn::dns
