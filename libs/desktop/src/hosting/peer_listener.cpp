/*
 * Starts hosting's peer-to-peer listener and works out the address it advertises.
 * start_p2p_listener loads the node identity on the blocking pool and builds a libp2p backend from
 * its seed. It then binds the backend and asks detect_local_ip which local IPv4 address routes
 * toward the probe address. That address replaces the wildcard in the bound address. Each failure
 * is recorded as a listener error with its phase and returned as text.
 */
#include "cvn/desktop/hosting/peer_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/identity_call.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/unique_fd.hpp"

namespace cvn::desktop {
namespace {

using telemetry::telemetry_level;

}  // namespace

std::string detect_local_ip(std::string_view probe_addr) {
  const std::string fallback(local_ip_fallback);
  const auto colon = probe_addr.rfind(':');
  if (colon == std::string_view::npos) return fallback;
  const std::string host(probe_addr.substr(0, colon));
  const std::string_view port_text = probe_addr.substr(colon + 1);
  // At most five digits keeps the accumulated value far from overflow; the range check below then
  // rejects values such as 70000 and zero.
  if (port_text.empty() || port_text.size() > 5) return fallback;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return fallback;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return fallback;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) return fallback;

  unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding the any address with port zero leaves both the source address and the port for the
  // system to choose at connect.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fallback;
  // Connecting a UDP socket sends nothing: the system only picks the route,
  // and with it the source address.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return fallback;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return fallback;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return fallback;
  // The address of the interface the route toward the probe leaves by.
  return text;
}

std::string advertised_address(std::string_view first_address, std::string_view local_ip) {
  constexpr std::string_view wildcard = "/0.0.0.0/";
  const std::string replacement = "/" + std::string(local_ip) + "/";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = first_address.find(wildcard, from);
    if (at == std::string_view::npos) break;
    out.append(first_address.substr(from, at - from)).append(replacement);
    from = at + wildcard.size();
  }
  out.append(first_address.substr(from));
  return out;
}

asio::awaitable<listener_outcome> start_p2p_listener(peer_listener_inputs in) {
  // With pairing off, no identity is loaded and nothing binds.
  if (!in.allow_swarm_pairing) co_return listener_pairing_disabled{};
  auto& events = *in.recorder;
  // Every failure path goes through this, so each one is logged at warn with its phase and the
  // same text it returns.
  auto failed = [&](std::string_view phase, std::string text) -> listener_outcome {
    events.record_event(telemetry_level::warn, event_listener_error,
                        {{"phase", phase}, {"error", text}});
    return listener_failed{std::move(text)};
  };

  identity_call load{in.identity, in.data_dir, in.recorder};
  auto identity = co_await run_blocking(*in.blocking, std::move(load));
  if (!identity) co_return failed("identity", "identity: " + node::display_text(identity.error()));

  // Building a backend from a seed has no failing step.
  transport::libp2p_backend backend(identity->keys().seed());
  auto bound = co_await transport::listen(std::move(backend),
                                          std::string(peer_listener_bind_address), in.address_wait);
  if (!bound) {
    co_return failed("bind", "bind " + std::string(peer_listener_bind_address) + ": " +
                                 transport::display_text(bound.error()));
  }
  // When detection fails, the fallback address is what gets advertised.
  const std::string local_ip = detect_local_ip(in.route_probe_addr);
  std::string address = advertised_address(bound->first_address, local_ip);
  events.record_event(telemetry_level::info, event_listener_bound, {{"addr", address}});
  co_return listener_listening{std::move(address), std::move(*bound)};
}

}  // namespace cvn::desktop
