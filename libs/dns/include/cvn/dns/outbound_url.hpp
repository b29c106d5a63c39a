#pragma once
// The one rule for every request the program sends to the hub and for every
// release it fetches: https to any host, plain http only to this machine.
// "This machine" is a loopback address written as such (127.0.0.0/8 or
// ::1); a name such as "localhost" is not taken on trust, since the
// program's resolvers ask a DNS-over-HTTPS server for it like for any other
// name.

#include <string>
#include <string_view>

#include "cvn/dns/http_client.hpp"
#include "cvn/types/result.hpp"

namespace cvn::dns {

enum class outbound_url_errc {
  not_http = 1,   // curl's parser refuses it, or the scheme is neither http nor https
  plain_http_off_machine,  // plain http to a host that is not a loopback address
};

constexpr std::string_view display_text(outbound_url_errc e) noexcept {
  switch (e) {
    case outbound_url_errc::not_http: return "not an http(s) address";
    case outbound_url_errc::plain_http_off_machine:
      return "plain http is allowed only to this machine (a loopback address); use https";
  }
  return "unknown error";
}

// Whether the host is a loopback address literal (any 127.x.y.z, or ::1).
bool is_loopback_address(const url_parts& u);

// https to any host, or http to a loopback address.
bool is_secure_or_loopback(const url_parts& u);

// The parts of `url` when the rule admits it.
result<url_parts, outbound_url_errc> check_outbound_url(const std::string& url);

// "<what> must use https (plain http only on this machine)": the refusal a
// caller shows for an address that breaks the rule, `what` naming it.
std::string https_only_text(std::string_view what);

}  // namespace cvn::dns
