// The endpoint of the QUIC core: one UDP socket and its strand, datagrams in
// and out, new connections for a listener and for dials, the listener's
// events, and the public quic_transport.

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "cvn/transport/multiaddr.hpp"
#include "quic_core.hpp"

namespace cvn::transport::detail {
namespace {

// Datagrams taken per wake-up of the receive loop before other work on the
// strand gets its turn.
constexpr std::size_t max_datagrams_per_wake = 8 * udp_receiver::slots;
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// Every address of every interface that is up, of the family of `any`.
std::vector<asio::ip::address> interface_addresses(const asio::ip::address& any) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (any.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (any.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      out.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

endpoint_core::endpoint_core(asio::any_io_executor ex, const identity::key_pair& identity)
    : strand(asio::make_strand(ex)), socket(strand), identity_key(identity.public_key()) {
  const auto& seed = identity.seed();
  // The stateless reset key is derived from the identity, so a restarted
  // node can still reset connections that its previous run left behind.
  std::string material = "corvandel quic stateless reset key:";
  material.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  reset_secret = sha256(material);
}

void endpoint_core::release() {
  released = true;
  listening = false;
  events.clear();  // abandons incoming connections nobody took
  events_signal.notify_all();
  maybe_close_socket();
}

transport_result<void> endpoint_core::bind(const udp::endpoint& local) {
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) {
    if (socket.is_open()) socket.close();
    return unexpected(io_error(io_kind::other, "cannot bind " + local.address().to_string() + ":" +
                                                   std::to_string(local.port()) + ": " + ec.message()));
  }
  socket.set_option(udp::socket::receive_buffer_size(socket_buffer_bytes), ec);
  socket.set_option(udp::socket::send_buffer_size(socket_buffer_bytes), ec);
  start_receive();
  return {};
}

void endpoint_core::start_receive() {
  if (receiving || !socket.is_open()) return;
  receiving = true;
  socket.async_receive_from(
      asio::buffer(rx_buf), rx_from, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->receiving = false;
        if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
        if (ec) {
          // ICMP errors of earlier sends surface here on Linux; they are no
          // reason to stop receiving. Anything else ends the listener, and
          // its owner must learn so.
          if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
              ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
            self->start_receive();
            return;
          }
          self->fail_listener(ec.message());
          return;
        }
        self->on_datagram(self->rx_from, self->rx_buf.data(), n);
        self->drain_socket();
      });
}

void endpoint_core::drain_socket() {
  // The first datagram of a wake-up came through Asio; what queued up behind
  // it is taken in batches, and each batch's replies go out before the next.
  if (!rx_batch) rx_batch = std::make_unique<udp_receiver>();
  std::size_t taken = 0;
  boost::system::error_code ec;
  for (;;) {
    run_due_writes();
    if (!socket.is_open() || taken >= max_datagrams_per_wake) break;
    const std::size_t n = rx_batch->receive(socket.native_handle(), ec);
    for (std::size_t i = 0; i < n && socket.is_open(); ++i) {
      const auto d = rx_batch->data(i);
      on_datagram(rx_batch->from(i), d.data(), d.size());
    }
    taken += n;
    // A short batch emptied the socket. An error ends the batch too: an ICMP
    // report of an earlier send is no reason to stop, and a socket that is
    // truly broken fails the next Asio receive as well.
    if (n < udp_receiver::slots) {
      run_due_writes();
      break;
    }
  }
  start_receive();
}

void endpoint_core::run_due_writes() {
  auto due = std::move(write_due);
  write_due.clear();
  for (auto& c : due) {
    c->write_due = false;
    c->write_loop();
  }
}

void endpoint_core::fail_listener(const std::string& text) {
  if (listening) {
    listener_event error;
    error.what = listener_event::kind::error;
    error.error_text = text;
    push_event(std::move(error));
    listener_event closed;
    closed.what = listener_event::kind::closed;
    closed.error_text = text;
    push_event(std::move(closed));
  }
  listening = false;
  boost::system::error_code ignored;
  socket.close(ignored);
}

void endpoint_core::on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t n) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, scid_bytes);
  if (rv != 0) return;  // not QUIC v1, or unparsable: drop
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;  // keeps it alive through the call
    c->on_packet(from, data, n);
    return;
  }
  if (!listening) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  accept_connection(from, data, n, hd);
}

void endpoint_core::accept_connection(const udp::endpoint& from, const std::uint8_t* data, std::size_t n,
                                      const ngtcp2_pkt_hd& hd) {
  // A sender of handshakes that never finish would otherwise grow this
  // without bound and hold every slot a real peer needs. At the cap the
  // oldest unfinished handshake gives way: a peer that answers finishes in a
  // round trip or two, so under a flood it is the stalled ones that go.
  std::erase_if(handshaking,
                [](const auto& c) { return c->state != connection_core::phase::handshaking; });
  if (handshaking.size() >= quic_max_pending_handshakes) {
    auto oldest = std::move(handshaking.front());
    handshaking.pop_front();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    oldest->close_with(ccerr, "handshake given up: too many handshakes in flight");
  }
  auto c = std::make_shared<connection_core>(*this, true, from);
  if (!c->init(&hd)) {
    forget(*c);
    return;
  }
  auto ref = connection_ref::make(shared_from_this(), c);
  c->on_packet(from, data, n);
  if (c->state == connection_core::phase::closed) return;
  handshaking.push_back(c);
  listener_event e;
  e.what = listener_event::kind::incoming;
  e.connection.emplace(std::move(ref));
  push_event(std::move(e));
}

void endpoint_core::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                         std::size_t segment_bytes) {
  if (!socket.is_open()) return;
  udp::endpoint to;
  std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
  to.resize(path.remote.addrlen);
  const std::span<const std::uint8_t> bytes(data, len);
  // Datagrams that wait for room go first, in order.
  if (!blocked.empty()) {
    keep_blocked(to, bytes, segment_bytes);
    return;
  }
  const std::size_t taken = tx.send(socket.native_handle(), to, bytes, segment_bytes);
  if (taken < len) {
    keep_blocked(to, bytes.subspan(taken), segment_bytes);
    wait_writable();
  }
}

void endpoint_core::keep_blocked(const udp::endpoint& to, std::span<const std::uint8_t> bytes,
                                 std::size_t segment_bytes) {
  // Beyond the bound a datagram is lost like any other on the path; QUIC's
  // loss recovery sends its content again.
  if (blocked_bytes + bytes.size() > max_blocked_send_bytes) return;
  blocked_bytes += bytes.size();
  blocked.push_back({to, {bytes.begin(), bytes.end()}, segment_bytes});
}

void endpoint_core::wait_writable() {
  if (waiting_writable || !socket.is_open()) return;
  waiting_writable = true;
  // The wait is on the socket, so the strand goes on with other work
  // meanwhile; closing the socket cancels it.
  socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->waiting_writable = false;
    if (ec || !self->socket.is_open()) {
      self->blocked.clear();
      self->blocked_bytes = 0;
      return;
    }
    self->flush_blocked();
  });
}

void endpoint_core::flush_blocked() {
  while (!blocked.empty()) {
    auto& b = blocked.front();
    const std::size_t taken = tx.send(socket.native_handle(), b.to, b.bytes, b.segment_bytes);
    blocked_bytes -= taken;
    if (taken < b.bytes.size()) {
      b.bytes.erase(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      wait_writable();
      return;
    }
    blocked.pop_front();
  }
}

void endpoint_core::forget(connection_core& c) {
  for (auto& key : c.cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  maybe_close_socket();
}

void endpoint_core::maybe_close_socket() {
  if (released && by_cid.empty() && socket.is_open()) {
    boost::system::error_code ec;
    socket.close(ec);
  }
}

namespace {

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> dial_on_strand(
    std::shared_ptr<endpoint_core> ep, udp::endpoint remote, steady_deadline until) {
  if (ep->released) co_return unexpected(io_error(io_kind::not_connected, "transport released"));
  if (!ep->socket.is_open()) {
    auto bound = ep->bind(udp::endpoint(remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                  : asio::ip::address(asio::ip::address_v6::any()),
                                        0));
    if (!bound) co_return unexpected(bound.error());
  } else if (ep->socket.local_endpoint().protocol() != remote.protocol()) {
    co_return unexpected(io_error(io_kind::other, "the transport's socket is of another IP version"));
  }
  auto c = std::make_shared<connection_core>(*ep, false, remote);
  if (auto ok = c->init(nullptr); !ok) {
    ep->forget(*c);
    co_return unexpected(ok.error());
  }
  auto ref = connection_ref::make(ep, c);
  c->write_loop();
  co_return co_await wait_established(std::move(ref), until);
}

// The next event; an incoming connection whose handshake already failed
// (or gave way to newer ones) is dropped here rather than handed on.
asio::awaitable<listener_event> next_event_on_strand(std::shared_ptr<endpoint_core> ep) {
  for (;;) {
    while (!ep->events.empty()) {
      auto e = std::move(ep->events.front());
      ep->events.pop_front();
      if (e.what == listener_event::kind::incoming && e.connection &&
          pending_access::core(*e.connection).state == connection_core::phase::closed)
        continue;
      co_return e;
    }
    if (ep->released) co_return listener_event{listener_event::kind::closed, {}, std::nullopt, {}};
    co_await ep->events_signal.wait(ep->strand, clock::time_point::max());
  }
}

}  // namespace
}  // namespace cvn::transport::detail

namespace cvn::transport {

struct quic_transport::handle {
  explicit handle(std::shared_ptr<detail::endpoint_core> c) : core(std::move(c)) {}
  ~handle() {
    auto& strand = core->strand;
    asio::post(strand, [c = std::move(core)] { c->release(); });
  }
  std::shared_ptr<detail::endpoint_core> core;
};

quic_transport::quic_transport(std::shared_ptr<detail::endpoint_core> core)
    : handle_(std::make_shared<handle>(std::move(core))) {}
quic_transport::quic_transport(quic_transport&&) noexcept = default;
quic_transport& quic_transport::operator=(quic_transport&&) noexcept = default;
quic_transport::~quic_transport() = default;

transport_result<quic_transport> quic_transport::create(asio::any_io_executor ex, const identity::key_pair& identity) {
  auto core = std::make_shared<detail::endpoint_core>(std::move(ex), identity);
  auto credentials = detail::identity_tls_credentials(identity);
  if (!credentials) return unexpected(credentials.error());
  core->credentials = std::move(*credentials);
  return quic_transport(std::move(core));
}

const ed25519_public_key& quic_transport::identity_key() const noexcept { return handle_->core->identity_key; }

transport_result<void> quic_transport::listen(const asio::ip::udp::endpoint& local) {
  // Runs before the transport is shared with any other task; the strand has
  // no work for this endpoint yet.
  auto& ep = *handle_->core;
  if (ep.socket.is_open()) return unexpected(io_error(io_kind::other, "the transport is already bound"));
  if (auto ok = ep.bind(local); !ok) return ok;
  ep.listening = true;
  const auto port = ep.socket.local_endpoint().port();
  // The bound address first: for a wildcard bind it names no interface, and
  // the owner decides what to advertise (a node finds its outward address by
  // a route probe); then the address of each interface.
  std::vector<asio::ip::address> addrs{local.address()};
  if (local.address().is_unspecified()) {
    auto more = detail::interface_addresses(local.address());
    addrs.insert(addrs.end(), more.begin(), more.end());
  }
  for (const auto& a : addrs) {
    listener_event e;
    e.what = listener_event::kind::new_listen_address;
    e.address = quic_multiaddr_text(asio::ip::udp::endpoint(a, port));
    ep.events.push_back(std::move(e));
  }
  return {};
}

asio::awaitable<listener_event> quic_transport::next_listener_event() {
  auto op = detail::next_event_on_strand(handle_->core);
  co_return co_await asio::co_spawn(handle_->core->strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> quic_transport::dial(
    asio::ip::udp::endpoint remote, steady_deadline until) {
  auto op = detail::dial_on_strand(handle_->core, remote, until);
  co_return co_await asio::co_spawn(handle_->core->strand, std::move(op), asio::use_awaitable);
}

void quic_transport::close() {
  asio::post(handle_->core->strand, [c = handle_->core] { c->release(); });
}

std::optional<asio::ip::udp::endpoint> quic_transport::local_endpoint() const {
  boost::system::error_code ec;
  auto ep = handle_->core->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace cvn::transport
