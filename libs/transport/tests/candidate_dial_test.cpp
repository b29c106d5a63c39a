/*
 * Tests dial_candidates, which tries a list of address texts toward an expected peer. It returns
 * either a dial_success with its route, address and earlier failed attempts, or a dial_failure
 * with every attempt and the final error. Circuit dials go through fake_circuits, which records
 * each relay and destination and hands back an in-memory stream. Direct dials run against a real
 * QUIC listener on loopback in the derived fixture.
 */
#include "cvn/transport/candidate_dial.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using testkit::make_memory_duplex;
using testkit::run_coro;
using udp = asio::ip::udp;

// Seeds made of one repeated byte give repeatable keys; id_of turns such a seed into its peer id.
identity::ed25519_seed candidate_dial_seed_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return s;
}

peer_id id_of(std::uint8_t b) {
  return peer_id::from_ed25519_key(identity::key_pair::from_seed(candidate_dial_seed_of(b)).public_key());
}

// A relay address carrying the /p2p id of seed 40; circuit texts append /p2p-circuit to it.
const std::string relay_base = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + id_of(40).to_text();
// A TCP address, which the libp2p backend refuses as unsupported.
const std::string tcp_addr = "/ip4/192.0.2.7/tcp/4001";

// A circuit dialer that records its calls and answers with an in-memory
// stream, or fails when told to.
struct fake_circuits {
  asio::io_context* ioc;
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> calls{};  // relay address, destination
  std::unique_ptr<peer_stream> far_end{};

  // Adapts dial to the circuit_dialer signature, ignoring the backend, ticket source and deadline.
  // The lambda captures this, so the fixture must outlive the dial.
  circuit_dialer dialer() {
    return [this](libp2p_backend, multiaddr relay, peer_id dest, relay_ticket_source,
                  steady_deadline) { return dial(std::move(relay), std::move(dest)); };
  }
  asio::awaitable<transport_result<relayed_circuit>> dial(multiaddr relay, peer_id dest) {
    calls.emplace_back(relay.to_string(), dest.to_text());
    // Fails the way a relay hop reports an error, so tests can see it recorded as an attempt and
    // as the final error.
    if (fail) co_return unexpected(protocol_error("circuit relay hop", "no_reservation(204)"));
    // far_end holds the other half of the duplex, so it outlives this coroutine.
    auto [near, far] = make_memory_duplex(ioc->get_executor());
    far_end = std::move(far);
    // A 4-byte big-endian length of 2 followed by "{}": these stand for bytes read past the
    // relay's messages, and the session must deliver them as its first frame. The explicit size 6
    // keeps the leading zero bytes.
    const std::string early = std::string("\0\0\0\x02{}", 6);
    std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(early.data()),
                                 reinterpret_cast<const std::byte*>(early.data()) + early.size());
    co_return relayed_circuit{std::move(near), std::move(bytes)};
  }
};

class CandidateDialTest : public ::testing::Test {
 protected:
  // Runs dial_candidates to completion on ioc_ with a 2 s budget and the fake circuit dialer.
  dial_outcome dial(std::vector<std::string> texts, peer_id expected) {
    return run_coro(ioc_, dial_candidates(backend_, std::move(texts), std::move(expected), 2s, circuits_.dialer()));
  }

  asio::io_context ioc_;
  testkit::drain_on_exit drain_{ioc_};
  libp2p_backend backend_{candidate_dial_seed_of(41)};
  fake_circuits circuits_{&ioc_};
};

TEST_F(CandidateDialTest, EmptyListFailsWithoutAttempts) {
  auto out = dial({}, id_of(42));
  auto& f = std::get<dial_failure>(out);
  EXPECT_EQ(display_text(f.error), "transport i/o error: dial candidates: no candidate addresses");
  EXPECT_TRUE(f.attempts.empty());
}

// The circuit is listed first, yet the attempts come out as unparsed, then direct, then relay. So
// parse failures are recorded first and relay dials come after direct ones, and the final error is
// the relay's.
TEST_F(CandidateDialTest, RecordsEveryFailureWithItsStageInOrder) {
  circuits_.fail = true;
  const std::string circuit = relay_base + "/p2p-circuit";
  auto out = dial({circuit, "not an address", tcp_addr}, id_of(42));
  auto& f = std::get<dial_failure>(out);
  ASSERT_EQ(f.attempts.size(), 3u);
  EXPECT_EQ(f.attempts[0].stage, "unparsed");
  EXPECT_EQ(f.attempts[0].address, "not an address");
  EXPECT_EQ(f.attempts[1], (dial_attempt{tcp_addr,
                                         "transport i/o error: libp2p dial: Multiaddr is not supported: " + tcp_addr,
                                         "direct"}));
  EXPECT_EQ(f.attempts[2].stage, "relay");
  EXPECT_EQ(display_text(f.error), "transport i/o error: circuit relay hop: no_reservation(204)");
  EXPECT_EQ(f.attempts[2].error, display_text(f.error));
}

// When no text parses, the final error is the parse error of the last text, "/ip9/x".
TEST_F(CandidateDialTest, OnlyUnparsableTextsFailWithTheLastParseError) {
  auto out = dial({"a", "/ip9/x"}, id_of(42));
  auto& f = std::get<dial_failure>(out);
  ASSERT_EQ(f.attempts.size(), 2u);
  EXPECT_EQ(display_text(f.error), "transport i/o error: invalid candidate multiaddr: unknown protocol `ip9`");
}

// A circuit naming a different destination is refused before any relay call and recorded as a
// failed attempt.
TEST_F(CandidateDialTest, CircuitToAnotherDestinationIsNeverDialled) {
  const auto expected = id_of(42), impostor = id_of(43);
  auto out = dial({relay_base + "/p2p-circuit/p2p/" + impostor.to_text()}, expected);
  auto& f = std::get<dial_failure>(out);
  EXPECT_TRUE(circuits_.calls.empty());
  ASSERT_EQ(f.attempts.size(), 1u);
  EXPECT_EQ(f.attempts[0].error, "transport i/o error: circuit relay address: circuit address names destination " +
                                     impostor.to_text() + ", not the expected " + expected.to_text() +
                                     " \u2014 skipped (possible impostor address)");
}

// With no /p2p destination, the relay is asked for the expected peer. The success reports the
// relay address without /p2p-circuit.
TEST_F(CandidateDialTest, CircuitWithoutDestinationAsksForTheExpectedPeer) {
  const auto expected = id_of(42);
  auto out = dial({relay_base + "/p2p-circuit"}, expected);
  auto* s = std::get_if<dial_success>(&out);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->route, dial_route::relay);
  EXPECT_EQ(s->address, relay_base);
  EXPECT_EQ(s->session.remote_peer(), expected);
  ASSERT_EQ(circuits_.calls.size(), 1u);
  EXPECT_EQ(circuits_.calls[0], std::make_pair(relay_base, expected.to_text()));
  // The bytes read past the relay's messages are the first frame.
  auto first = run_coro(ioc_, s->session.read_frame(1s));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{}");
}

// Without the fake dialer, the circuit is dialled for real to relay_base, where nothing in this
// test listens, and the attempt fails at the relay stage.
TEST_F(CandidateDialTest, UnreachableRelayFailsTheCircuitCandidate) {
  auto out = run_coro(ioc_, dial_candidates(backend_, {relay_base + "/p2p-circuit"}, id_of(42), 1s));
  auto& f = std::get<dial_failure>(out);
  EXPECT_EQ(f.attempts.at(0).stage, "relay");
}

// Direct candidates against a real listener on loopback.
class CandidateDialDirectTest : public CandidateDialTest {
 protected:
  // Listens on an ephemeral loopback port and accepts in the background, so address_ is a direct
  // candidate for server_id().
  void SetUp() override {
    auto t = new_quic_transport(server_, ioc_.get_executor());
    ASSERT_TRUE(t);
    listener_.emplace(std::move(*t));
    ASSERT_TRUE(listener_->listen(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    address_ = quic_multiaddr_text(*listener_->local_endpoint());
    asio::co_spawn(ioc_, accept_all(), [](std::exception_ptr) {});
  }
  asio::awaitable<void> accept_all() {
    for (;;) {
      auto e = co_await listener_->next_listener_event();
      if (e.what == listener_event::kind::closed) co_return;
      if (e.what == listener_event::kind::incoming) {
        auto c = co_await e.connection->complete(deadline_after(5s));
        // Holding the shared_ptr in kept_ keeps each accepted connection alive while the client
        // uses it.
        if (c) kept_.push_back(*c);
      }
    }
  }
  peer_id server_id() const { return peer_id::from_ed25519_key(server_.identity_keypair().public_key()); }

  libp2p_backend server_{candidate_dial_seed_of(44)};
  std::optional<quic_transport> listener_;
  std::string address_;
  std::vector<std::shared_ptr<quic_connection>> kept_;
};

// Direct candidates are tried before circuits, so the circuit listed earlier is never dialled.
TEST_F(CandidateDialDirectTest, DirectWinsOverAnEarlierCircuit) {
  auto out = dial({relay_base + "/p2p-circuit", address_}, server_id());
  auto* s = std::get_if<dial_success>(&out);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->route, dial_route::direct);
  EXPECT_EQ(s->address, address_);
  EXPECT_TRUE(circuits_.calls.empty());
}

// The TCP failure stays in the success's attempts, which hold only the failed tries before the
// winner.
TEST_F(CandidateDialDirectTest, SecondDirectCandidateSucceedsAfterTheFirstFails) {
  auto out = dial({tcp_addr, address_}, server_id());
  auto* s = std::get_if<dial_success>(&out);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session.remote_peer_text(), server_id().to_text());
  ASSERT_EQ(s->attempts.size(), 1u);
  EXPECT_EQ(s->attempts[0].address, tcp_addr);
}

}  // namespace
}  // namespace cvn::transport
