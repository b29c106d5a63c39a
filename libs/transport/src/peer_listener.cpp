/*
 * Starts a QUIC listener from an "ip:port" text and returns it once the listener reports its first
 * listen address. The text is parsed into a UDP endpoint, turned into a QUIC multiaddr text and
 * parsed again as a multiaddr. A QUIC transport is then made on the calling coroutine's executor
 * and bound. A spawned listener task feeds events into a queue whose receiving end the returned
 * peer_listener keeps, and the first address item read from that queue becomes the listener's
 * address.
 */
#include "cvn/transport/peer_listener.hpp"

#include "cvn/transport/multiaddr.hpp"

namespace cvn::transport {
namespace {

// "ip:port" or "[ipv6]:port".
result<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:80" gives
  // host "[::1]" and port "80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(std::string("missing port"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // The size check makes sure a lone "[" that both starts and ends the host is not stripped.
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return unexpected("invalid IP address syntax: " + std::string(host));
  if (ip.is_v6() != bracketed) return unexpected(std::string("invalid socket address syntax"));
  // At most five digits keeps the sum below overflow; "99999" still passes here and is refused by
  // the range check, while leading zeros as in "00080" give port 80.
  if (port_text.empty() || port_text.size() > 5) return unexpected(std::string("invalid port"));
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid port"));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return unexpected(std::string("invalid port"));
  return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(port));
}

}  // namespace

asio::awaitable<transport_result<std::string>> first_listen_address(
    listener_receiver& events, std::chrono::steady_clock::duration wait) {
  for (;;) {
    // Each receive gets a fresh deadline of wait, so items that are not addresses restart the
    // wait.
    auto item = co_await events.receive(deadline_after(wait));
    if (!item) {
      // A closed queue means the listener task ended, and it is reported as a closed session;
      // every other receive error is reported as a timeout.
      if (item.error() == queue_errc::closed) co_return unexpected(session_closed_error());
      co_return unexpected(timeout_error());
    }
    if (auto* address = std::get_if<listen_address_item>(&*item))
      co_return std::move(address->address);
    // A closing of the listener ends the queue behind it: the next receive
    // says so.
  }
}

asio::awaitable<transport_result<peer_listener>> listen(
    libp2p_backend backend, std::string bind_address,
    std::chrono::steady_clock::duration address_wait) {
  auto local = parse_socket_address(bind_address);
  if (!local) co_return unexpected(protocol_error("invalid bind address", local.error()));
  auto listen_text = quic_multiaddr_text(*local);
  auto listen_addr = multiaddr::parse(listen_text);
  if (!listen_addr) co_return unexpected(protocol_error("multiaddr", listen_addr.error().text()));

  auto ex = co_await asio::this_coro::executor;
  auto quic = new_quic_transport(backend, ex);
  if (!quic) co_return unexpected(protocol_error("libp2p listen", quic.error().text));
  if (auto bound = quic->listen(*local); !bound)
    co_return unexpected(protocol_error("libp2p listen", bound.error().text));

  auto [sender, receiver] = make_listener_queue(ex);
  auto task = spawn_listener_task(ex, listener_source(std::move(*quic)), std::move(sender));
  auto first = co_await first_listen_address(receiver, address_wait);
  if (!first) {
    // Without an address the task is stopped before returning, so no listener keeps running
    // without a peer_listener to own it.
    task.stop();
    co_return unexpected(first.error());
  }
  co_return peer_listener{std::move(task), std::move(receiver), std::move(*first)};
}

}  // namespace cvn::transport
