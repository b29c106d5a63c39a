#include "cvn/testkit/stalled_handshakes.hpp"

#include <array>
#include <set>
#include <string>

#include "cvn/identity/ed25519.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/transport/quic_transport.hpp"

namespace cvn::testkit {

using udp = asio::ip::udp;

struct stalled_handshakes::state {
  state(asio::io_context& c, udp::endpoint t)
      : ioc(c), target(t), relay(c, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::io_context& ioc;
  udp::endpoint target;
  udp::socket relay;
  std::optional<transport::quic_transport> client;
  std::array<std::uint8_t, 65536> buf{};
  udp::endpoint from;
  std::set<std::string> forwarded;  // destination connection ids sent on
  std::set<std::string> answered;   // destination connection ids the target wrote to
  bool closed = false;
};

namespace {

// The destination connection id of a long-header QUIC packet (Initial and
// Handshake packets), or nothing for any other datagram.
std::optional<std::string> long_header_dcid(const std::uint8_t* p, std::size_t n) {
  if (n < 6 || !(p[0] & 0x80)) return std::nullopt;
  const std::size_t len = p[5];
  if (n < 6 + len) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p + 6), len);
}

void receive(std::shared_ptr<stalled_handshakes::state> s) {
  s->relay.async_receive_from(asio::buffer(s->buf), s->from,
                              [s](const boost::system::error_code& ec, std::size_t n) {
                                if (s->closed || ec == asio::error::operation_aborted) return;
                                if (!ec) {
                                  auto dcid = long_header_dcid(s->buf.data(), n);
                                  if (s->from == s->target) {
                                    if (dcid) s->answered.insert(*dcid);
                                  } else if (dcid && s->forwarded.insert(*dcid).second) {
                                    boost::system::error_code ignored;
                                    s->relay.send_to(asio::buffer(s->buf.data(), n), s->target, 0, ignored);
                                  }
                                }
                                receive(s);
                              });
}

}  // namespace

stalled_handshakes::stalled_handshakes(asio::io_context& ioc, udp::endpoint target)
    : state_(std::make_shared<state>(ioc, target)) {
  identity::ed25519_seed seed;
  seed.fill(0xf1);
  auto client = transport::quic_transport::create(ioc.get_executor(), identity::key_pair::from_seed(seed));
  if (!client) throw std::runtime_error("no QUIC client for the stalled handshakes");
  state_->client.emplace(std::move(*client));
  // Room for every Initial of a large flood at once.
  boost::system::error_code ignored;
  state_->relay.set_option(udp::socket::receive_buffer_size(8 * 1024 * 1024), ignored);
  receive(state_);
}

stalled_handshakes::~stalled_handshakes() {
  state_->closed = true;
  boost::system::error_code ignored;
  state_->relay.close(ignored);
  state_->client.reset();
}

void stalled_handshakes::start(std::size_t n) {
  const auto relay = state_->relay.local_endpoint();
  for (std::size_t i = 0; i < n; ++i) {
    // Each dial waits for a handshake that never completes; its own
    // handshake timeout ends it.
    asio::co_spawn(state_->relay.get_executor(),
                   state_->client->dial(relay, transport::deadline_after(std::chrono::seconds(30))),
                   [](std::exception_ptr, auto&&...) {});
  }
}

bool stalled_handshakes::open(std::size_t n, std::chrono::steady_clock::duration limit) {
  constexpr std::size_t batch = 32;
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::size_t want = answered() + n;
  while (answered() < want) {
    const std::size_t next = std::min(batch, want - answered());
    const std::size_t target = answered() + next;
    start(next);
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero() || !run_until(state_->ioc, [&] { return answered() >= target; }, left)) return false;
  }
  return true;
}

std::size_t stalled_handshakes::sent() const { return state_->forwarded.size(); }
std::size_t stalled_handshakes::answered() const { return state_->answered.size(); }

}  // namespace cvn::testkit
