/*
 * Checks the circuit relay wire layer: uvarint decoding and encoding, length-prefixed framing,
 * relay_stream's message reads over an in-memory duplex whose other end the test drives as the
 * relay, and multistream-select negotiation in both directions. The fixture's make() rebuilds both
 * ends, so each loop case starts with empty buffers. peer_writes and peer_finishes act as the
 * relay, and peer_received drains what the node sent. A scripted stream whose finish fails shows
 * that messages already buffered can still be read after that failure.
 */
#include "cvn/transport/relay_wire.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "cvn/testkit/bytes.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testkit::make_memory_duplex;
using testkit::memory_duplex_options;
using testkit::run_coro;

// Gives an owned byte vector, which is the form the stream writes take.
std::vector<std::byte> relay_wire_bytes_of(std::string_view s) {
  auto b = testkit::as_bytes(s);
  return {b.begin(), b.end()};
}
// Reinterprets the bytes as chars so results compare directly with string literals, including ones
// that hold zero bytes.
std::string relay_wire_text_of(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Lets expectations be written as literals: varint(300) gives "\xac\x02".
std::string varint(std::uint64_t v) {
  std::vector<std::byte> out;
  append_uvarint(out, v);
  return relay_wire_text_of(out);
}

TEST(Uvarint, DecodesAcceptedForms) {
  struct c {
    const char* name;
    std::string bytes;
    std::uint64_t want;
    std::size_t used;
  };
  // Each byte carries 7 bits, low group first, and a set high bit means more bytes follow. For
  // two_bytes, 0xac gives 44 and continues, then 0x02 adds 2*128=256, so the value is 300 after 2
  // bytes. non_minimal shows that padded forms are accepted. In the tenth byte only the lowest bit
  // reaches the result: 0x7f there still yields 2^64-1, and 0x00 yields 0.
  const std::vector<c> cases{
      {"zero", "\x00"s, 0, 1},
      {"one_byte_max", "\x7f"s, 127, 1},
      {"two_bytes", "\xac\x02"s, 300, 2},
      {"non_minimal", "\x81\x00"s, 1, 2},
      {"stops_at_first_clear_high_bit", "\x01\xff"s, 1, 1},
      {"two_to_the_63", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, 9223372036854775808ull, 10},
      {"max_tenth_byte_low_bit_only", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, 18446744073709551615ull, 10},
      {"tenth_byte_zero", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, 0, 10},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    std::size_t p = 0;
    // read_uvarint moves p past the bytes it consumed; stops_at_first_clear_high_bit leaves p at
    // 1, with the 0xff unread.
    auto got = read_uvarint(testkit::as_bytes(x.bytes), &p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, x.want);
    EXPECT_EQ(p, x.used);
  }
}

TEST(Uvarint, RefusesIncompleteAndOverlongForms) {
  // The cases are: no bytes, nine continuations with no end, ten bytes that all continue, and a
  // terminator that only comes at the eleventh byte.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""s},
      {"nine_continuations", "\x80\x80\x80\x80\x80\x80\x80\x80\x80"s},
      {"ten_ff", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s},
      {"eleven_bytes", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::size_t p = 0;
    EXPECT_FALSE(read_uvarint(testkit::as_bytes(bytes), &p));
    // A refusal must leave the position where it was.
    EXPECT_EQ(p, 0u);
  }
}

TEST(Uvarint, EncodesMinimalForms) {
  EXPECT_EQ(varint(0), "\x00"s);
  EXPECT_EQ(varint(127), "\x7f"s);
  // 128 no longer fits 7 bits, so it takes a continuation byte 0x80 followed by 0x01.
  EXPECT_EQ(varint(128), "\x80\x01"s);
  EXPECT_EQ(varint(300), "\xac\x02"s);
  // The largest value takes ten bytes, and its tenth byte is only 0x01.
  EXPECT_EQ(varint(~0ull), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  // Each encoding decodes back to its value and is consumed whole.
  for (std::uint64_t v : {0ull, 1ull, 1ull << 35, (1ull << 63) + 5, ~0ull}) {
    const auto enc = varint(v);
    std::size_t p = 0;
    EXPECT_EQ(read_uvarint(testkit::as_bytes(enc), &p), v);
    EXPECT_EQ(p, enc.size());
  }
}

TEST(LengthPrefixed, FramesTheByteCount) {
  EXPECT_EQ(relay_wire_text_of(encode_length_prefixed("na\n")), "\x03na\n"s);
  // The prefix is the body length as a uvarint: 200 becomes 0xc8 0x01, which is 72 + 1*128.
  EXPECT_EQ(relay_wire_text_of(encode_length_prefixed(std::string(200, 'x'))), "\xc8\x01" + std::string(200, 'x'));
}

// A relay_stream on one end of an in-memory duplex; the test plays the relay
// on the other end.
class RelayWireTest : public ::testing::Test {
 protected:
  // Replaces the stream and the peer with a fresh pair; options shape the duplex, for example
  // max_read_bytes caps each read so a message arrives in pieces.
  void make(memory_duplex_options options = {}) {
    auto [a, b] = make_memory_duplex(ioc_.get_executor(), options);
    stream_.emplace(std::move(a));
    peer_ = std::move(b);
  }
  void SetUp() override { make(); }

  void peer_writes(std::string bytes) { ASSERT_TRUE(run_coro(ioc_, peer_->write(relay_wire_bytes_of(bytes), deadline_after(1s)))); }
  void peer_finishes() { ASSERT_TRUE(run_coro(ioc_, peer_->finish())); }
  // Everything the relay side has received so far; `ended` learns whether
  // the node finished its sending direction behind it.
  std::string peer_received(bool* ended = nullptr) {
    std::string out;
    for (;;) {
      // A 30ms pause ends the drain. A failed read returns what was collected so far, and an empty
      // read marks the node's finish.
      auto r = run_coro(ioc_, peer_->read(1 << 20, deadline_after(30ms)));
      if (ended) *ended = r && r->empty();
      if (!r || r->empty()) return out;
      out += relay_wire_text_of(*r);
    }
  }

  // Reads one framed message from the node side. By default the limit is the largest relay message
  // and the deadline is 2s.
  transport_result<std::vector<std::byte>> read(std::size_t limit = max_relay_message_bytes,
                                                steady_deadline until = deadline_after(2s)) {
    return run_coro(ioc_, stream_->read_message(until, limit));
  }

  asio::io_context ioc_;
  std::optional<relay_stream> stream_;
  std::unique_ptr<peer_stream> peer_;
};

TEST_F(RelayWireTest, ReadsMessagesDeliveredInPiecesOfEverySize) {
  // second announces 0x82 0x01, which is 2 + 1*128 = 130 bytes. tail announces 3 but carries only
  // 2.
  const std::string first = "\x05hello"s, second = "\x82\x01" + std::string(130, 'z'), tail = "\x03" "ab"s;
  const std::string all = first + second + tail;
  // Every piece size from 1 byte up to the whole input is tried, so every split point inside a
  // prefix or a body is crossed.
  for (std::size_t piece = 1; piece <= all.size(); ++piece) {
    SCOPED_TRACE(piece);
    make({.max_read_bytes = piece});
    peer_writes(all);
    auto a = read();
    ASSERT_TRUE(a) << display_text(a.error());
    EXPECT_EQ(relay_wire_text_of(*a), "hello");
    auto b = read();
    ASSERT_TRUE(b) << display_text(b.error());
    EXPECT_EQ(relay_wire_text_of(*b), std::string(130, 'z'));
    // The third message is cut short by the end of the stream.
    peer_finishes();
    auto c = read();
    ASSERT_FALSE(c);
    // A message cut short by the end of the stream is session_closed, not an i/o error.
    EXPECT_EQ(c.error().code, errc::session_closed);
  }
}

TEST_F(RelayWireTest, RefusesBadLengthsWithItsText) {
  struct c {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::string text;
  };
  // over_limit: 0x81 0x20 is 1 + 32*128 = 4097, one above the 4096 limit. A length of zero is
  // refused too, since the allowed range starts at 1.
  const std::vector<c> cases{
      {"zero", "\x00"s, 4096, "announced frame length 0 outside 1..=4096"},
      {"over_limit", "\x81\x20"s, 4096, "announced frame length 4097 outside 1..=4096"},
      {"two_to_the_63", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, 16384,
       "announced frame length 9223372036854775808 outside 1..=16384"},
      // Decided once ten bytes are buffered; the peer sends nothing more.
      {"ten_ff", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, 4096, "uvarint longer than 10 bytes"},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    make();
    peer_writes(x.bytes);
    // The long deadline shows the refusals come from the bytes already received, not from a
    // timeout.
    auto got = read(x.limit, deadline_after(10s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, errc::io);
    EXPECT_EQ(display_text(got.error()), "transport i/o error: circuit relay wire: " + x.text);
  }
}

TEST_F(RelayWireTest, AcceptsALengthEqualToTheLimit) {
  // A length equal to the limit is accepted, so the range includes its upper end.
  peer_writes(varint(16384) + std::string(16384, 'm'));
  auto got = read(max_multistream_message_bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 16384u);
}

TEST_F(RelayWireTest, EndsAndDeadlines) {
  // Nine continuation bytes ask for a refill, which then meets the deadline.
  peer_writes("\x80\x80\x80\x80\x80\x80\x80\x80\x80"s);
  auto waiting = read(4096, deadline_after(50ms));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code, errc::timeout);

  make();
  // The prefix announces 4 bytes but only 2 arrive before the finish.
  peer_writes("\x04" "ab"s);
  peer_finishes();
  auto cut = read();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, errc::session_closed);

  // Bytes already there are read even after the deadline; a refill is not.
  make();
  peer_writes("\x02hi\x02yo"s);
  // This deadline has already passed before any read.
  const auto past = std::chrono::steady_clock::now() - 1s;
  auto first = read(4096, past);
  ASSERT_TRUE(first);
  auto second = read(4096, past);
  ASSERT_TRUE(second) << display_text(second.error());
  EXPECT_EQ(relay_wire_text_of(*second), "yo");
  // The buffer is empty, so this read needs a refill, and the past deadline refuses it.
  auto third = read(4096, past);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, errc::timeout);
}

TEST_F(RelayWireTest, WritesAndFinishes) {
  // An empty write succeeds, and so does a second finish; only the one frame and then the end
  // reach the peer.
  EXPECT_TRUE(run_coro(ioc_, stream_->write({}, deadline_after(1s))));
  EXPECT_TRUE(run_coro(ioc_, stream_->write(relay_wire_bytes_of("\x02ok"), deadline_after(1s))));
  EXPECT_TRUE(run_coro(ioc_, stream_->finish()));
  EXPECT_TRUE(run_coro(ioc_, stream_->finish()));
  EXPECT_EQ(peer_received(), "\x02ok");
  // Once drained, the peer's read returns empty, which marks the node's finish.
  auto end = run_coro(ioc_, peer_->read(16, deadline_after(1s)));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

TEST_F(RelayWireTest, ReadErrorCarriesTheStreamContext) {
  peer_.reset();  // released without finishing: a reset
  auto got = read();
  ASSERT_FALSE(got);
  // A reset shows up as invalid_data, with the stream context placed before the peer's text.
  EXPECT_EQ(got.error().kind, io_kind::invalid_data);
  EXPECT_EQ(got.error().text, "circuit relay stream: stream reset by peer");
}

// A stream whose finish fails and whose reads come from a script.
class failing_finish_stream final : public peer_stream {
 public:
  explicit failing_finish_stream(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands out up to max scripted bytes per call; once the script is exhausted it returns an empty
  // vector, which reads as the end of the stream.
  asio::awaitable<transport_result<std::vector<std::byte>>> read(std::size_t max, steady_deadline) override {
    const auto n = std::min(max, bytes_.size());
    auto out = relay_wire_bytes_of(bytes_.substr(0, n));
    bytes_.erase(0, n);
    co_return out;
  }
  asio::awaitable<transport_result<void>> write(std::vector<std::byte>, steady_deadline) override {
    co_return transport_result<void>{};
  }
  asio::awaitable<transport_result<void>> finish() override {
    // Counts calls, so the test can see how often relay_stream reaches the inner finish.
    ++finishes;
    co_return unexpected(io_error(io_kind::not_connected, "connection lost"));
  }
  int finishes = 0;

 private:
  std::string bytes_;
};

TEST_F(RelayWireTest, AfterAFailedFinishOnlyBufferedMessagesAreRead) {
  auto owned = std::make_unique<failing_finish_stream>("\x02hi\x02yo\x02zz"s);
  auto* raw = owned.get();
  relay_stream s(std::move(owned));
  // One refill buffers every scripted byte.
  ASSERT_TRUE(run_coro(ioc_, s.read_message(deadline_after(1s), 4096)));
  // Both finishes report not_connected, yet finishes stays at 1, so relay_stream remembers the
  // failure instead of calling the inner finish again.
  for (int i = 0; i < 2; ++i) {
    auto f = run_coro(ioc_, s.finish());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, io_kind::not_connected);
  }
  EXPECT_EQ(raw->finishes, 1);
  // Messages already buffered still come out in order; once they are gone, the next read fails
  // with session_closed.
  auto buffered = run_coro(ioc_, s.read_message(deadline_after(1s), 4096));
  ASSERT_TRUE(buffered);
  EXPECT_EQ(relay_wire_text_of(*buffered), "yo");
  ASSERT_TRUE(run_coro(ioc_, s.read_message(deadline_after(1s), 4096)));
  auto more = run_coro(ioc_, s.read_message(deadline_after(1s), 4096));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().code, errc::session_closed);
}

// The prefix 0x20 is 32, the length of the protocol id plus its newline; the header's 0x13 is 19
// in the same way.
const std::string hop_proposal = "\x20/libp2p/circuit/relay/0.2.0/hop\n"s;
const std::string framed_header = "\x13/multistream/1.0.0\n"s;

TEST_F(RelayWireTest, DialerProposesInOneWriteAndAcceptsTheEcho) {
  // The relay's bytes hold the header, the echo and one more frame; negotiation must consume only
  // the first two.
  peer_writes(framed_header + hop_proposal + "\x02\x08\x00"s);
  auto got = run_coro(ioc_, multistream_select_outbound(*stream_, deadline_after(2s), std::string(relay_hop_protocol),
                                                        multistream_mode::strict));
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, multistream_outcome::accepted);
  // The header and the proposal both reach the relay before any reply is needed.
  EXPECT_EQ(peer_received(), framed_header + hop_proposal);
  // What followed the reply stays for the next read.
  EXPECT_EQ(relay_wire_text_of(stream_->unconsumed()), "\x02\x08\x00"s);
  // into_parts hands over the inner stream together with the unread bytes, so the next layer
  // starts exactly where negotiation stopped.
  auto [s, rest] = std::move(*stream_).into_parts();
  EXPECT_EQ(relay_wire_text_of(rest), "\x02\x08\x00"s);
}

// In strict mode na is an error. In optional mode na becomes refused, but a reply that is neither
// the echo nor na still fails.
TEST_F(RelayWireTest, DialerRepliesByMode) {
  struct c {
    const char* name;
    std::string relay_sends;
    std::string protocol;
    multistream_mode mode;
    std::optional<multistream_outcome> want;  // nullopt: fails with `text`
    std::string text;
  };
  const std::string ticket = std::string(relay_ticket_protocol);
  // 0x14 is 20, the length of the ticket protocol id plus its newline.
  const std::string ticket_proposal = "\x14/cvn/relay-ticket/1\n"s;
  const std::vector<c> cases{
      {"echo_without_newline", "\x12/multistream/1.0.0" + hop_proposal, std::string(relay_hop_protocol),
       multistream_mode::strict, {}, R"(unexpected header echo "/multistream/1.0.0")"},
      {"strict_na", framed_header + "\x03na\n", std::string(relay_hop_protocol), multistream_mode::strict, {},
       R"(relay refused protocol /libp2p/circuit/relay/0.2.0/hop: "na\n")"},
      {"optional_na", framed_header + "\x03na\n", ticket, multistream_mode::optional, multistream_outcome::refused, ""},
      {"optional_accepted", framed_header + ticket_proposal, ticket, multistream_mode::optional,
       multistream_outcome::accepted, ""},
      {"optional_other", framed_header + "\x02no", ticket, multistream_mode::optional, {},
       R"(unexpected multistream reply for /cvn/relay-ticket/1: "no")"},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    make();
    peer_writes(x.relay_sends);
    auto got = run_coro(ioc_, multistream_select_outbound(*stream_, deadline_after(2s), x.protocol, x.mode));
    if (x.want) {
      ASSERT_TRUE(got) << display_text(got.error());
      EXPECT_EQ(*got, *x.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "multistream-select: " + x.text);
    }
  }
}

// The relay proposes here. A match is echoed with the header. A missing header fails with nothing
// written. Another protocol gets the header and na, followed by the node's finish.
TEST_F(RelayWireTest, ListenerNegotiation) {
  const std::string stop = std::string(relay_stop_protocol);
  const std::string stop_proposal = "\x21/libp2p/circuit/relay/0.2.0/stop\n"s;
  struct c {
    const char* name;
    std::string relay_sends;
    std::string want_written;
    std::string text;  // empty: success
    bool finished;     // a refusal reaches the relay whole, then the end
  };
  const std::vector<c> cases{
      {"matching", framed_header + stop_proposal, framed_header + stop_proposal, "", false},
      {"no_header", stop_proposal, "", "missing /multistream/1.0.0 header", false},
      {"other_protocol", framed_header + hop_proposal, framed_header + "\x03na\n"s,
       R"(unexpected stream protocol "/libp2p/circuit/relay/0.2.0/hop\n" (expected /libp2p/circuit/relay/0.2.0/stop))",
       true},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    make();
    peer_writes(x.relay_sends);
    auto got = run_coro(ioc_, multistream_select_inbound(*stream_, deadline_after(2s), stop));
    if (x.text.empty()) {
      EXPECT_TRUE(got) << display_text(got.error());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "multistream-select: " + x.text);
    }
    bool ended = false;
    EXPECT_EQ(peer_received(&ended), x.want_written);
    EXPECT_EQ(ended, x.finished);
  }
}

}  // namespace
}  // namespace cvn::transport
