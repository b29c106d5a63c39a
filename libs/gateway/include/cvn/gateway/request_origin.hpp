#pragma once
// Who a request to the loopback gateway comes from, read from its Host and
// Origin headers: the guard against web pages of other sites that reach the
// gateway through the browser (DNS rebinding, cross-site requests). Pure
// functions of the header values.

#include <cstdint>
#include <string_view>

namespace cvn::gateway {

// A Host value that names this gateway: 127.0.0.1, localhost or [::1]
// (letter case ignored), with `port` or no port. Anything else is a request
// meant for another site that reached us by DNS rebinding.
bool host_allowed(std::string_view value, std::uint16_t port);

// An Origin value of a page served from this machine's loopback: http or
// https, a loopback host, any port, no path. "null" (sandboxed pages, file:)
// and every other scheme are refused.
bool origin_allowed(std::string_view value);

}  // namespace cvn::gateway
