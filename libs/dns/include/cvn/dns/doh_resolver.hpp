#pragma once
// Name resolution for the program's outbound HTTPS clients: DNS-over-HTTPS
// (RFC 8484, POST) first, the operating system's resolver as the fallback,
// each answer kept for 300 s.
//
// Each HTTP client gets a resolver of its own (install_doh_resolver), with its
// own cache and its own DoH client; the environment is read when it is made.
// A lookup blocks (a DoH exchange, getaddrinfo), so it runs where curl
// transfers run: on the blocking pool, never on an executor thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "cvn/dns/http_client.hpp"
#include "cvn/dns/name_resolver.hpp"
#include "cvn/types/environment.hpp"
#include "cvn/types/result.hpp"

namespace cvn::dns {

constexpr std::chrono::seconds dns_cache_ttl{300};
constexpr std::chrono::seconds doh_request_timeout{3};
// A public DoH resolver, named by address so that reaching it needs no lookup.
constexpr std::string_view default_doh_url = "https://1.1.1.1/dns-query";
constexpr std::string_view doh_url_env = "CVN_DOH_URL";
constexpr std::string_view dns_mode_env = "CVN_DNS";

// Settings come from the environment through a reader; tests inject their own.
using cvn::env_reader;
using cvn::process_env;

using steady_clock_fn = std::function<std::chrono::steady_clock::time_point()>;

struct doh_settings {
  std::string doh_url;
  bool system_only = false;  // CVN_DNS=system: no DoH at all
};

// The settings from CVN_DOH_URL and CVN_DNS. A URL that is unset, not UTF-8 or
// only white space gives the default endpoint; any other value is kept as it
// is. System mode is the word "system" in any ASCII case, exactly.
doh_settings doh_settings_from_env(const env_reader& env = process_env);

class doh_resolver final : public name_resolver {
 public:
  explicit doh_resolver(doh_settings settings, steady_clock_fn now = {});

  result<std::vector<ip_address>, errc> resolve(std::string_view host) override;

  // The DoH part of a lookup: A, then AAAA when the A exchange succeeded.
  // Nothing when the A exchange failed or neither gave an address.
  std::optional<std::vector<ip_address>> doh_lookup(std::string_view host);

  const doh_settings& settings() const noexcept { return settings_; }

 private:
  struct cache_entry {
    std::vector<ip_address> addrs;
    std::chrono::steady_clock::time_point expires_at;
  };
  std::optional<std::vector<ip_address>> doh_exchange(std::string_view host, std::uint16_t qtype);

  doh_settings settings_;
  steady_clock_fn now_;
  std::optional<http_client> client_;  // absent in system mode
  std::mutex cache_mutex_;               // held only to search, copy or insert
  std::map<std::string, cache_entry, std::less<>> cache_;
};

// A resolver built from the environment, for one HTTP client.
std::shared_ptr<doh_resolver> doh_resolver_from_env(const env_reader& env = process_env);

// Installs a fresh resolver into an HTTP client builder (anything with a
// `name_resolver(std::shared_ptr<name_resolver>)` setter) and returns it.
template <class Builder>
Builder install_doh_resolver(Builder builder) {
  builder.name_resolver(doh_resolver_from_env());
  return builder;
}

// The system resolver's addresses for `host`, in its order; empty on failure.
std::vector<ip_address> system_lookup(std::string_view host);

}  // namespace cvn::dns
