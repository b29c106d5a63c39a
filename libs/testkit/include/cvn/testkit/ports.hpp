#pragma once

#include <cstdint>

namespace cvn::testkit {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, released). For servers that must be told their port up front.
std::uint16_t free_tcp_port();

// The same for UDP.
std::uint16_t free_udp_port();

}  // namespace cvn::testkit
