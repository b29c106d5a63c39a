/*
 * Tests the circuit relay: the STOP side that accepts relayed circuits, the queue that passes
 * accepted sessions on, the HOP side that opens circuits over a scripted relay, and full dials
 * over QUIC on loopback through a piping relay. Scripted tests use in-memory duplex streams, where
 * the relay's bytes are written before the code under test runs and received() returns what that
 * code wrote back. Across these tests, bytes that arrive behind a protocol message must reach the
 * session rather than be dropped. End-to-end tests cover admission before reserve and connect,
 * loss of a reservation, and a keeper stopping when its client is released.
 */
#include "cvn/transport/relay_circuit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/scripted_relay.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace testkit;

// The same seed byte always gives the same peer id, and different bytes give different ids, so
// tests can name peers by small numbers.
peer_id relay_circuit_id_of(std::uint8_t b) {
  return peer_id::from_ed25519_key(identity::key_pair::from_seed(seed_of(b)).public_key());
}
// Copies the id's raw bytes into relay_bytes so they can be placed into relay messages.
relay_bytes bytes_of_id(const peer_id& id) {
  const auto& b = id.bytes();
  return relay_bytes(reinterpret_cast<const std::byte*>(b.data()), reinterpret_cast<const std::byte*>(b.data()) + b.size());
}
// Builds a framed STOP CONNECT naming src as the circuit's source, with optional limits, as a
// relay would send it.
std::string stop_connect_from(const peer_id& src, std::optional<circuit_limits> limit = std::nullopt) {
  return text_of(encode_length_prefixed(encode_stop_message(stop_connect{bytes_of_id(src), limit})));
}
// One session frame holding "{}", in the same framing write_frame_bytes produces in the first
// StopHandler test.
const std::string first_frame = "\0\0\0\x02{}"s;
// The answer the STOP handler is expected to write after it accepts a CONNECT.
const std::string stop_ok = "\x04\x08\x01\x20\x64"s;

// The relay's side of a STOP stream: what it wrote is in the node's receive
// buffer before the handler starts.
class StopHandlerTest : public ::testing::Test {
 protected:
  // The script is written on the relay end before the handler runs, so it all sits in the node's
  // buffer at once; an empty script writes nothing and stands for a silent relay. The relay end is
  // kept in relay_ends_ so it can be inspected afterwards.
  std::unique_ptr<peer_stream> node_end(const std::string& script) {
    auto [node, relay] = make_memory_duplex(ioc_.get_executor());
    if (!script.empty()) {
      EXPECT_TRUE(run_coro(ioc_, relay->write(bytes_of(script), deadline_after(1s))));
    }
    relay_ends_.push_back(std::move(relay));
    return std::move(node);
  }
  transport_result<peer_session> accept(const std::string& script, std::chrono::milliseconds budget = 2s) {
    return run_coro(ioc_, accept_relayed_circuit(node_end(script), deadline_after(budget)));
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<peer_stream>> relay_ends_;
};

TEST_F(StopHandlerTest, AnswersConnectAndHandsTheStreamOnWithTheBytesBehindIt) {
  // Both cases expect the same answer and session, so limits in the CONNECT do not change what the
  // handler does.
  const std::vector<std::pair<const char*, std::optional<circuit_limits>>> cases{
      {"without_limit", std::nullopt}, {"limit_is_ignored", circuit_limits{120, 1 << 17}}};
  for (const auto& [name, limit] : cases) {
    SCOPED_TRACE(name);
    // Header, proposal, CONNECT and the peer's first frame arrive together.
    auto session = accept(multistream_accepts(relay_stop_protocol) + stop_connect_from(relay_circuit_id_of(7), limit) + first_frame);
    ASSERT_TRUE(session) << display_text(session.error());
    EXPECT_EQ(session->remote_peer(), relay_circuit_id_of(7));
    EXPECT_EQ(received(ioc_, *relay_ends_.back()), multistream_accepts(relay_stop_protocol) + stop_ok);
    // The frame read back is the one queued behind the CONNECT, so no bytes were lost in the
    // handshake.
    auto frame = run_coro(ioc_, session->read_frame(1s));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, "{}");
    // The sending direction stays open for the conversation.
    ASSERT_TRUE(run_coro(ioc_, session->write_frame_bytes("[]", 1s)));
    // received() returns only what arrived since its last call, which here is the framed "[]".
    EXPECT_EQ(received(ioc_, *relay_ends_.back()), "\0\0\0\x02[]"s);
  }
}

TEST_F(StopHandlerTest, RefusesBadExchanges) {
  struct c {
    const char* name;
    std::string script;
    std::string error;   // display text
    std::string answer;  // what the handler wrote before giving up
  };
  const std::string header_echo = framed(multistream_header);
  const std::string accepted = multistream_accepts(relay_stop_protocol);
  // answer is what the handler wrote before giving up: nothing for a missing header, the header
  // echo plus "na" for the wrong protocol, and the acceptance alone when the message after it
  // fails. connect_over_limit announces a frame one byte over the 4096 maximum.
  const std::vector<c> cases{
      {"no_header", framed("/other\n"), "transport i/o error: multistream-select: missing /multistream/1.0.0 header", ""},
      {"hop_proposed", multistream_accepts(relay_hop_protocol),
       R"(transport i/o error: multistream-select: unexpected stream protocol "/libp2p/circuit/relay/0.2.0/hop\n" (expected /libp2p/circuit/relay/0.2.0/stop))",
       header_echo + framed("na\n")},
      {"status_not_connect", accepted + text_of(encode_length_prefixed(encode_stop_message(stop_status{100}))),
       "transport i/o error: circuit relay stop: unexpected stop message Status { code: 100 }", accepted},
      {"peer_without_id", accepted + framed("\x08\x00\x12\x00"s),
       "transport i/o error: circuit relay protobuf: connect peer without id", accepted},
      {"empty_id", accepted + text_of(encode_length_prefixed(encode_stop_message(stop_connect{{}, {}}))),
       "transport i/o error: circuit relay stop: circuit source peer id does not parse: peer id is not a multihash",
       accepted},
      {"id_not_a_multihash", accepted + text_of(encode_length_prefixed(encode_stop_message(stop_connect{bytes_of("\x00\x24"s), {}}))),
       "transport i/o error: circuit relay stop: circuit source peer id does not parse: peer id is not a multihash",
       accepted},
      {"connect_over_limit", accepted + "\x81\x20"s, "transport i/o error: circuit relay wire: announced frame length 4097 outside 1..=4096", accepted},
      {"silent_relay", "", "transport operation timed out", ""},
  };
  // Each accept adds a new relay end, so back() is this case's stream.
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    auto got = accept(x.script, 200ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), x.error);
    EXPECT_EQ(received(ioc_, *relay_ends_.back()), x.answer);
  }
}

TEST_F(StopHandlerTest, QueueEndsAfterItsSessionsOnceEverySenderIsGone) {
  // The sender is moved into the handlers, so once handle goes out of scope at the end of the
  // block, no sender is left.
  auto [sender, receiver] = make_relayed_session_queue(ioc_.get_executor());
  {
    auto handle = relay_stop_handlers(ioc_.get_executor(), std::move(sender));
    handle(node_end(multistream_accepts(relay_stop_protocol) + stop_connect_from(relay_circuit_id_of(1))));
    handle(node_end(multistream_accepts(relay_stop_protocol) + stop_connect_from(relay_circuit_id_of(2))));
    // A failed circuit never reaches the queue, so exactly two sessions arrive.
    handle(node_end(framed("garbage")));  // fails and takes no place
  }
  std::set<std::string> peers;
  // The two circuits may be handled in either order, so the peers are compared as a set.
  for (int i = 0; i < 2; ++i) {
    auto s = run_coro(ioc_, receiver.receive(deadline_after(5s)));
    ASSERT_TRUE(s) << display_text(s.error());
    peers.insert(s->remote_peer_text());
  }
  EXPECT_EQ(peers, (std::set<std::string>{relay_circuit_id_of(1).to_text(), relay_circuit_id_of(2).to_text()}));
  // Once every sender is gone and the queue is empty, receive ends with queue_errc::closed instead
  // of waiting.
  auto end = run_coro(ioc_, receiver.receive(deadline_after(5s)));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), queue_errc::closed);
}

TEST_F(StopHandlerTest, FullQueueHoldsTheAnsweredCircuitAndAGoneReaderClosesIt) {
  // A queue with room for one session makes the second circuit wait for space.
  auto [sender, receiver] = make_relayed_session_queue(ioc_.get_executor(), 1);
  std::optional<relayed_session_receiver> reader(std::move(receiver));
  auto handle = relay_stop_handlers(ioc_.get_executor(), std::move(sender));
  handle(node_end(multistream_accepts(relay_stop_protocol) + stop_connect_from(relay_circuit_id_of(1))));
  handle(node_end(multistream_accepts(relay_stop_protocol) + stop_connect_from(relay_circuit_id_of(2))));
  // Both circuits are answered although only one fits.
  for (auto& relay : relay_ends_) EXPECT_EQ(received(ioc_, *relay), multistream_accepts(relay_stop_protocol) + stop_ok);
  reader.reset();
  // Both the queued session and the one waiting for room are released: the
  // relay sees each stream reset.
  for (auto& relay : relay_ends_) {
    // A read that fails with anything but a timeout means the node reset the stream instead of
    // leaving it open.
    auto r = run_coro(ioc_, relay->read(64, deadline_after(2s)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().code, errc::timeout);
  }
}

// The circuit dial's exchanges on an established relay connection.
class OpenCircuitTest : public ::testing::Test {
 protected:
  transport_result<relayed_circuit> open(std::optional<std::string> ticket, std::chrono::milliseconds budget = 2s) {
    // Every circuit here is opened to the peer with seed byte 9.
    return run_coro(ioc_, open_relay_circuit(relay_, relay_circuit_id_of(9), ticket_source_of(std::move(ticket)), deadline_after(budget)));
  }
  // Builds the relay's side of a HOP exchange: acceptance of the hop protocol followed by a framed
  // hop message.
  static std::string hop_answer(const hop_message& m) {
    return multistream_accepts(relay_hop_protocol) + text_of(encode_length_prefixed(encode_hop_message(m)));
  }

  asio::io_context ioc_;
  std::shared_ptr<scripted_relay> relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
};

TEST_F(OpenCircuitTest, SendsConnectAndKeepsTheBytesBehindTheStatus) {
  const std::string ticket_echo = multistream_accepts(relay_ticket_protocol);
  struct c {
    const char* name;
    std::optional<std::string> ticket;
    std::vector<std::string> replies;
    int streams;
  };
  // streams counts the streams opened: with no ticket only the hop stream, with a ticket an
  // admission stream first. In admission_unknown the relay refuses the ticket protocol and the
  // dial still goes on; the reservation terms and limits in its status do not stop it either.
  const std::vector<c> cases{
      {"no_ticket_one_stream", std::nullopt, {hop_answer(hop_status{100, {}, {}}) + first_frame}, 1},
      {"admitted", "t", {ticket_echo + framed("\x08\x01\x18\x64"s), hop_answer(hop_status{100, {}, {}}) + first_frame}, 2},
      {"admission_unknown", "t", {framed(multistream_header) + framed("na\n"),
                                  hop_answer(hop_status{100, reservation_terms{5, {}}, circuit_limits{1, 2}}) + first_frame}, 2},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
    relay_->replies = {x.replies.begin(), x.replies.end()};
    auto got = open(x.ticket);
    ASSERT_TRUE(got) << display_text(got.error());
    EXPECT_EQ(relay_->opened, x.streams);
    // unconsumed holds the bytes that came behind the status, which belong to the circuit's first
    // frame.
    EXPECT_EQ(text_of(got->unconsumed), first_frame);
    // The CONNECT for an Ed25519 destination is 45 bytes framed, and the
    // sending direction stays open behind it.
    const auto dst = bytes_of_id(relay_circuit_id_of(9));
    EXPECT_EQ(received(ioc_, *relay_->relay_ends.back()),
              multistream_accepts(relay_hop_protocol) + "\x2c\x08\x01\x12\x28\x0a\x26"s + text_of(dst));
    // After the CONNECT, the stream carries raw bytes, so "x" arrives unframed.
    ASSERT_TRUE(run_coro(ioc_, got->stream->write(bytes_of("x"), deadline_after(1s))));
    EXPECT_EQ(received(ioc_, *relay_->relay_ends.back()), "x");
  }
}

TEST_F(OpenCircuitTest, RefusalsCarryTheirStep) {
  struct c {
    const char* name;
    std::optional<std::string> ticket;
    std::string reply;
    std::string error;
    int streams;
  };
  // Every case counts one stream: a refused admission ends the dial before any hop stream, and hop
  // failures come after the single hop stream. Each message names its step, admission or hop.
  const std::vector<c> cases{
      {"admission_refused", "t", multistream_accepts(relay_ticket_protocol) + framed("\x08\x01\x18\xca\x01"s),
       "transport i/o error: relay admission: relay refused admission: permission_denied(202)", 1},
      {"no_reservation", std::nullopt, hop_answer(hop_status{204, {}, {}}),
       "transport i/o error: circuit relay hop: relay refused the circuit: no_reservation(204)", 1},
      {"unknown_status", std::nullopt, hop_answer(hop_status{7, {}, {}}),
       "transport i/o error: circuit relay hop: relay refused the circuit: unknown_status(7)", 1},
      {"reserve_answer", std::nullopt, hop_answer(hop_reserve{}),
       "transport i/o error: circuit relay hop: unexpected hop message Reserve", 1},
      {"hop_refused", std::nullopt, framed(multistream_header) + framed("na\n"),
       R"(transport i/o error: multistream-select: relay refused protocol /libp2p/circuit/relay/0.2.0/hop: "na\n")", 1},
      {"not_protobuf", std::nullopt, multistream_accepts(relay_hop_protocol) + framed("\x07"s),
       "transport i/o error: circuit relay protobuf: field number 0 is invalid", 1},
      {"silent_relay", std::nullopt, multistream_accepts(relay_hop_protocol), "transport operation timed out", 1},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
    relay_->replies = {x.reply};
    auto got = open(x.ticket, 300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), x.error);
    EXPECT_EQ(relay_->opened, x.streams);
  }
}

// The circuit dial over QUIC on loopback.
class CircuitDialTest : public ::testing::Test {
 protected:
  // The address is parsed first, and a parse failure is reported together with the text that
  // failed.
  transport_result<relayed_circuit> dial(const std::string& relay, relay_ticket_source tickets = {}) {
    auto addr = multiaddr::parse(relay);
    EXPECT_TRUE(addr) << relay;
    return run_coro(ioc_, circuit_relay_dial(me_, *addr, relay_circuit_id_of(9), std::move(tickets), deadline_after(5s)));
  }

  asio::io_context ioc_;
  drain_on_exit drain_{ioc_};
  libp2p_backend me_{seed_of(8)};
};

TEST_F(CircuitDialTest, RefusesUndiallableRelayAddressesBeforeSending) {
  const std::string relay_id = relay_circuit_id_of(3).to_text();
  // A missing /p2p/ suffix is caught by the address check; port 0, an unspecified address and TCP
  // are refused by the dial itself, each before any packet is sent.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/ip4/127.0.0.1/udp/9/quic-v1",
       "transport i/o error: circuit relay address: relay multiaddr must carry a /p2p/<relay-peer-id> suffix"},
      {"/ip4/127.0.0.1/udp/0/quic-v1/p2p/" + relay_id,
       "transport i/o error: circuit relay dial: Multiaddr is not supported: /ip4/127.0.0.1/udp/0/quic-v1/p2p/" + relay_id},
      {"/ip4/0.0.0.0/udp/4001/quic-v1/p2p/" + relay_id,
       "transport i/o error: circuit relay dial: Multiaddr is not supported: /ip4/0.0.0.0/udp/4001/quic-v1/p2p/" + relay_id},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + relay_id,
       "transport i/o error: circuit relay dial: Multiaddr is not supported: /ip4/127.0.0.1/tcp/4001/p2p/" + relay_id},
  };
  for (const auto& [addr, want] : cases) {
    auto got = dial(addr);
    ASSERT_FALSE(got) << addr;
    EXPECT_EQ(display_text(got.error()), want);
  }
}

TEST_F(CircuitDialTest, RelayProvingAnotherIdIsRefusedBeforeAnyStream) {
  piping_relay relay(ioc_, seed_of(3));
  // Keeps the relay's real transport address but names peer 4 in the suffix, while the relay
  // proves the identity from seed 3.
  const std::string claimed = relay.address().substr(0, relay.address().rfind("/p2p/")) + "/p2p/" + relay_circuit_id_of(4).to_text();
  std::atomic<int> asked{0};
  // The ticket source counts its calls, so the test can show that no ticket was requested for a
  // relay that failed the identity check.
  auto tickets = std::make_shared<const std::function<std::optional<std::string>()>>([&] {
    ++asked;
    return std::optional<std::string>("t");
  });
  auto got = dial(claimed, tickets);
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "handshake failed: relay peer id does not match the /p2p/ address suffix");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(relay.streams(), 0);
}

TEST_F(CircuitDialTest, SilentRelayEndsWithTheHandshakeTimeoutNotTheDeadline) {
  // A bound socket that never answers: no ICMP refusal, only silence.
  asio::ip::udp::socket silent(ioc_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = multiaddr::parse(quic_multiaddr_text(silent.local_endpoint()) + "/p2p/" + relay_circuit_id_of(3).to_text());
  ASSERT_TRUE(addr);
  // The deadline is twice the handshake timeout, so the handshake timeout fires first; the error
  // must then carry the dial prefix rather than be the plain timeout text.
  auto got = run_coro(ioc_, circuit_relay_dial(me_, *addr, relay_circuit_id_of(9), {}, deadline_after(quic_handshake_timeout * 2)));
  ASSERT_FALSE(got);
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(display_text(got.error()).rfind("transport i/o error: circuit relay dial: ", 0), 0u) << display_text(got.error());
}

class RelayEndToEndTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;
  drain_on_exit drain_{ioc_};
  // The relay, the listener and the dialler use seed bytes 20, 21 and 22, which gives three
  // distinct identities.
  piping_relay relay_{ioc_, seed_of(20)};
  reserved_node listener_{21};
  libp2p_backend dialler_{seed_of(22)};
};

TEST_F(RelayEndToEndTest, AdmittedNodeIsReachedThroughItsCircuit) {
  listener_.backend.set_ticket_source(ticket_source_of("listener ticket"));
  dialler_.set_ticket_source(ticket_source_of("dialler ticket"));
  // The listener reserves a slot on the relay before anything can reach it through a circuit.
  auto reserved = run_coro(ioc_, reserve(&listener_, relay_.address()));
  ASSERT_TRUE(reserved) << display_text(reserved.error());
  // The address to advertise names the relay and this node.
  EXPECT_EQ(listener_.client->relayed_listen_addr(), listener_.circuit_address(relay_.address()));
  expect_circuit_carries_frames(ioc_, dialler_, relay_.address(), listener_);
  // Two admissions, one for the listener's ticket and one for the dialler's.
  EXPECT_EQ(relay_.admissions(), 2);
  // The reservation is still held after the circuit was used.
  EXPECT_EQ(listener_.client->held(), 1);
  EXPECT_EQ(listener_.client->lost_reason(), std::nullopt);
}

// The relay closes the node's connection: the reservation is lost at once,
// and the owner hears the relay's close.
TEST_F(RelayEndToEndTest, LossOfTheRelayIsReportedWithItsReason) {
  auto reserved = run_coro(ioc_, reserve(&listener_, relay_.address()));
  ASSERT_TRUE(reserved) << display_text(reserved.error());
  // Closing the relay's side must be noticed at once, and run_until waits at most 10 s for the
  // loss to be recorded.
  relay_.close_connections();
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return !listener_.losses.empty(); }, 10s));
  EXPECT_EQ(listener_.client->held(), 0);
  ASSERT_EQ(listener_.losses.size(), 1u);
  // The reported loss is the relay's close with application error code 0.
  EXPECT_EQ(display_text(listener_.losses[0]), "transport i/o error: connection closed by peer: application error 0x0");
  EXPECT_EQ(listener_.client->lost_reason(), listener_.losses[0]);
}

// Releasing the client ends the keeper at once, whatever it waited for, and
// reports no loss.
TEST_F(RelayEndToEndTest, ReleasedClientStopsItsKeeperAtOnce) {
  auto reserved = run_coro(ioc_, reserve(&listener_, relay_.address()));
  ASSERT_TRUE(reserved) << display_text(reserved.error());
  // A copy of the shared state is taken before releasing the client, so the test can watch the
  // keeper let go of it.
  auto state = listener_.client->shared_state;
  listener_.client.reset();
  // The keeper's task holds the record until it returns.
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return state.use_count() == 1; }, 5s));
  // The record still shows one held reservation, and no loss is reported, so releasing the client
  // is not treated as losing the relay.
  EXPECT_EQ(state->read_held(), 1);
  EXPECT_TRUE(listener_.losses.empty());
}

TEST_F(RelayEndToEndTest, RelayWithoutAdmissionStillCarriesCircuits) {
  // A relay with no admission status offers no admission, so the ticket is never sent and no
  // admission is counted.
  relay_.admission_status.reset();
  listener_.backend.set_ticket_source(ticket_source_of("listener ticket"));
  auto reserved = run_coro(ioc_, reserve(&listener_, relay_.address()));
  ASSERT_TRUE(reserved) << display_text(reserved.error());
  EXPECT_EQ(relay_.admissions(), 0);
  expect_circuit_carries_frames(ioc_, dialler_, relay_.address(), listener_);
}

TEST_F(RelayEndToEndTest, RefusedAdmissionStopsBeforeReserveOrConnect) {
  // The relay refuses every admission, which must stop both the reservation and any later circuit.
  relay_.admission_status = relay_status::permission_denied;
  listener_.backend.set_ticket_source(ticket_source_of("listener ticket"));
  auto reserved = run_coro(ioc_, reserve(&listener_, relay_.address()));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(display_text(reserved.error()),
            "transport i/o error: relay admission: relay refused admission: permission_denied(202)");
  // The refusal happened before any reserve request.
  EXPECT_EQ(relay_.reserves(), 0);

  dialler_.set_ticket_source(ticket_source_of("dialler ticket"));
  // dial_candidates returns either a success or a dial_failure that lists the error of each
  // attempt.
  auto out = run_coro(ioc_, dial_candidates(dialler_, {listener_.circuit_address(relay_.address())}, listener_.id(), 10s));
  ASSERT_TRUE(std::holds_alternative<dial_failure>(out));
  EXPECT_EQ(std::get<dial_failure>(out).attempts.at(0).error,
            "transport i/o error: relay admission: relay refused admission: permission_denied(202)");
  // The dialler's refused admission also ends its attempt before a CONNECT reaches the relay.
  EXPECT_EQ(relay_.connects(), 0);
}

TEST_F(RelayEndToEndTest, PeerWithoutReservationIsRefusedByTheRelay) {
  // Without a reservation the relay refuses the circuit, and the attempt is reported at the
  // "relay" stage with no_reservation(204).
  auto out = run_coro(ioc_, dial_candidates(dialler_, {listener_.circuit_address(relay_.address())}, listener_.id(), 10s));
  ASSERT_TRUE(std::holds_alternative<dial_failure>(out));
  const auto& attempt = std::get<dial_failure>(out).attempts.at(0);
  EXPECT_EQ(attempt.stage, "relay");
  EXPECT_EQ(attempt.error, "transport i/o error: circuit relay hop: relay refused the circuit: no_reservation(204)");
}

}  // namespace
}  // namespace cvn::transport
