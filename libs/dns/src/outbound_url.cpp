/*
 * Decides whether a url may be used for outbound requests. It must parse as an http or https url,
 * and plain http is accepted only when the host is a loopback address literal.
 */
#include "cvn/dns/outbound_url.hpp"

#include <boost/asio/ip/address.hpp>

namespace cvn::dns {

bool is_loopback_address(const url_parts& u) {
  // Host names, even "localhost", never count as loopback here; only address literals are parsed
  // and checked.
  if (!u.host_is_address) return false;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(u.host, ec);
  return !ec && addr.is_loopback();
}

bool is_secure_or_loopback(const url_parts& u) { return u.scheme == "https" || is_loopback_address(u); }

result<url_parts, outbound_url_errc> check_outbound_url(const std::string& url) {
  auto parts = parse_http_url(url);
  if (!parts) return unexpected(outbound_url_errc::not_http);
  if (!is_secure_or_loopback(*parts)) return unexpected(outbound_url_errc::plain_http_off_machine);
  return std::move(*parts);
}

std::string https_only_text(std::string_view what) {
  return std::string(what) + " must use https (plain http only on this machine)";
}

}  // namespace cvn::dns
