/*
 * Tests peer_session, which frames documents on a libp2p stream with a four-byte big-endian length
 * prefix and sorts incoming frames into typed peer messages and plain JSON documents. Most tests
 * build a session over an in-memory duplex and drive the other end as a raw peer_stream: they
 * write prefixed bytes to it and read back what the session sent. run_coro drives each coroutine
 * on the test's io_context. The first fixture covers framing: length bounds, split and merged
 * reads, end of stream, reset, timeouts that keep partial bytes, and close. The second covers
 * decoding: each receiver sets aside the other's frames in arrival order within bounds, pings are
 * answered along the way, and probe_rtt measures round trips.
 */
#include "cvn/transport/peer_session.hpp"

#include <gtest/gtest.h>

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
using testkit::memory_stream_source;
using testkit::run_coro;

// Encodes n as four bytes, most significant first; for example, 10 gives 00 00 00 0A. Each char
// cast keeps only the low 8 bits of its shift.
std::string peer_session_prefix(std::uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// The same fixed peer id is used for every session in this fixture, and no test here compares it.
peer_id some_peer() {
  identity::ed25519_public_key k{};
  k[0] = 7;
  return peer_id::from_ed25519_key(k);
}

std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = testkit::as_bytes(s);
  return {b.begin(), b.end()};
}

std::string text_of(const std::vector<std::byte>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class PeerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  // Each call replaces both the session and its peer end with a fresh pair. This lets a test
  // restart inside a loop or change duplex options such as max_read_bytes.
  void make(memory_duplex_options options) {
    auto [a, b] = make_memory_duplex(ioc_.get_executor(), options);
    session_.emplace(std::move(a), some_peer());
    peer_ = std::move(b);
  }

  void peer_writes(std::string bytes) {
    auto r = run_coro(ioc_, peer_->write(bytes_of(bytes), deadline_after(1s)));
    ASSERT_TRUE(r);
  }
  void peer_finishes() { ASSERT_TRUE(run_coro(ioc_, peer_->finish())); }

  transport_result<std::string> read_frame(std::chrono::milliseconds timeout = 2s) {
    return run_coro(ioc_, session_->read_frame(timeout));
  }

  // Reads until a 50 ms read returns nothing or fails. It collects everything the session had
  // written by then, and returns an empty string if nothing was written.
  std::string peer_reads_all_available() {
    std::string out;
    for (;;) {
      auto r = run_coro(ioc_, peer_->read(1 << 20, deadline_after(50ms)));
      if (!r || r->empty()) return out;
      out += text_of(*r);
    }
  }

  asio::io_context ioc_;
  std::optional<peer_session> session_;
  std::unique_ptr<peer_stream> peer_;
};

TEST_F(PeerSessionTest, ReadsFrameAtLengthLimit) {
  // The two quotes make this a valid JSON string exactly max_frame_bytes long, the largest length
  // a prefix may carry.
  const std::string doc = "\"" + std::string(max_frame_bytes - 2, 'x') + "\"";
  peer_writes(peer_session_prefix(max_frame_bytes) + doc);
  auto got = read_frame();
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, doc);
}

TEST_F(PeerSessionTest, RefusesLengthOutOfRange) {
  // Zero and one byte over the limit sit just outside the accepted range. make gives each value
  // its own fresh session.
  for (std::uint32_t n : {0u, std::uint32_t(max_frame_bytes + 1)}) {
    SCOPED_TRACE(n);
    make({});
    peer_writes(peer_session_prefix(n) + "{}");
    auto got = read_frame();
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), "transport i/o error: frame rejected: length prefix outside 1..=256 KiB");
    EXPECT_EQ(got.error().kind, io_kind::invalid_data);
  }
}

TEST_F(PeerSessionTest, RefusesOversizedDocumentBeforeWriting) {
  // The size check happens before any byte is written, so the peer must receive nothing at all.
  auto got = run_coro(ioc_, session_->write_frame_bytes(std::string(max_frame_bytes + 1, ' '), 1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, errc::frame_too_large);
  EXPECT_EQ(display_text(got.error()), "frame too large (max 256 KiB)");
  EXPECT_EQ(peer_reads_all_available(), "");
}

TEST_F(PeerSessionTest, WritesPrefixAndDocument) {
  ASSERT_TRUE(run_coro(ioc_, session_->write_frame_bytes(R"({"x":true})", 1s)));
  // The document is ten bytes long, so it is preceded by a prefix encoding 10.
  EXPECT_EQ(peer_reads_all_available(), peer_session_prefix(10) + R"({"x":true})");
}

TEST_F(PeerSessionTest, TwoFramesInOneReadComeOutOneByOne) {
  peer_writes(peer_session_prefix(2) + "{}" + peer_session_prefix(2) + "[]");
  auto first = read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{}");
  // The peer's end is gone: the second frame can only come from the buffer.
  peer_.reset();
  auto second = read_frame();
  ASSERT_TRUE(second) << display_text(second.error());
  EXPECT_EQ(*second, "[]");
}

TEST_F(PeerSessionTest, AssemblesFrameDeliveredOneBytePerRead) {
  // With reads capped at one byte, the session must rebuild both the prefix and the body across
  // many reads, for two frames in a row.
  make({.max_read_bytes = 1});
  peer_writes(peer_session_prefix(7) + R"({"a":1})" + peer_session_prefix(1) + "7");
  auto a = read_frame();
  auto b = read_frame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, R"({"a":1})");
  EXPECT_EQ(*b, "7");
}

TEST_F(PeerSessionTest, EndAfterWholeFrameIsSessionClosed) {
  peer_writes(peer_session_prefix(2) + "{}");
  peer_finishes();
  ASSERT_TRUE(read_frame());
  auto end = read_frame();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, errc::session_closed);
  EXPECT_EQ(display_text(end.error()), "session closed");
}

TEST_F(PeerSessionTest, EndInsideFrameIsMidFrame) {
  // Two cuts: inside the prefix after two of its four bytes, and inside a five-byte body after
  // three bytes. Both count as ending mid-frame, not as a clean close. The s suffix keeps the two
  // NUL bytes; a plain literal would convert to an empty string.
  for (std::string partial : {"\0\0"s, peer_session_prefix(5) + "{\"a"}) {
    make({});
    peer_writes(partial);
    peer_finishes();
    auto got = read_frame();
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), "transport i/o error: libp2p stream read: stream ended mid-frame");
  }
}

TEST_F(PeerSessionTest, ResetStreamIsReadFailure) {
  // Destroying the peer end without calling finish resets the stream instead of ending it cleanly.
  peer_.reset();
  auto got = read_frame();
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "transport i/o error: libp2p stream read: stream reset by peer");
}

TEST_F(PeerSessionTest, TimeoutInsideFrameKeepsPartialBytes) {
  peer_writes(peer_session_prefix(5) + "[1,");
  auto first = read_frame(100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, errc::timeout);
  // Seven bytes are held: the four-byte prefix and the three body bytes [1, — the timeout discards
  // none of them.
  EXPECT_EQ(session_->buffered_bytes(), 7u);
  // This completes the held frame and adds another, so both reads succeed in order.
  peer_writes("2]" + peer_session_prefix(1) + "3");
  auto again = read_frame();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "[1,2]");
  auto next = read_frame();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "3");
}

TEST_F(PeerSessionTest, FrameDeadlineCoversEveryReadOfTheFrame) {
  // One byte every 60 ms, each read well inside its share of the limit: the
  // frame as a whole still misses its 300 ms.
  const std::string frame = peer_session_prefix(8) + "[1,2,3,4]";
  // Set once the read gives up, so the writer coroutine stops after its current byte instead of
  // writing on.
  bool stop = false;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ioc_);
        for (std::size_t i = 0; i < frame.size() && !stop; ++i) {
          (void)co_await peer_->write(bytes_of(frame.substr(i, 1)), deadline_after(1s));
          t.expires_after(60ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      [](std::exception_ptr) {});
  // At one byte per 60 ms, the prefix and the first body bytes already use up the 300 ms, so the
  // frame cannot complete in time even though every single read is short.
  auto got = read_frame(300ms);
  stop = true;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, errc::timeout);
}

TEST_F(PeerSessionTest, InitialBytesAreReadBeforeTheStream) {
  auto [a, b] = make_memory_duplex(ioc_.get_executor());
  b.reset();  // any read of the stream would fail
  // The third argument hands the session bytes that were already received. The session consumes
  // them before touching the stream, whose other end is already gone.
  peer_session s(std::move(a), some_peer(), bytes_of(peer_session_prefix(4) + "null"));
  auto got = run_coro(ioc_, s.read_frame(1s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "null");
}

TEST(PeerSessionInbound, TakesFirstInboundStreamOnFirstUse) {
  asio::io_context ioc;
  auto source = std::make_shared<memory_stream_source>(ioc.get_executor());
  // Built from a stream source rather than a stream: the session takes the first inbound stream
  // only when a read or write first needs one.
  peer_session s(source, some_peer());

  // No stream has arrived yet, so the read times out. The session must still work once a stream is
  // pushed afterwards.
  auto early = run_coro(ioc, s.read_frame(50ms));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, errc::timeout);

  auto [mine, theirs] = make_memory_duplex(ioc.get_executor());
  ASSERT_TRUE(run_coro(ioc, theirs->write(bytes_of(peer_session_prefix(2) + "{}"), deadline_after(1s))));
  source->push(std::move(mine));
  auto got = run_coro(ioc, s.read_frame(1s));
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, "{}");
}

TEST(PeerSessionInbound, ConnectionFailureIsInboundStreamError) {
  asio::io_context ioc;
  auto source = std::make_shared<memory_stream_source>(ioc.get_executor());
  // The source fails before any stream arrives, so the first use, here a write, reports that
  // failure under the inbound-stream label.
  source->fail("connection lost");
  peer_session s(source, some_peer());
  auto got = run_coro(ioc, s.write_frame_bytes("{}", 1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "transport i/o error: libp2p inbound stream: connection lost");
}

TEST_F(PeerSessionTest, CloseFinishesAndReturnsOnceThePeerEnds) {
  peer_finishes();
  // The peer has already finished its direction, so close returns without waiting out its drain
  // period.
  run_coro(ioc_, session_->close());
  auto r = run_coro(ioc_, peer_->read(16, deadline_after(1s)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(PeerSessionTest, CloseGivesUpOnASilentPeer) {
  // The peer never ends its direction: close still returns, after its drain
  // wait, and the peer sees the end of the stream.
  run_coro(ioc_, session_->close(), 5s);
  auto r = run_coro(ioc_, peer_->read(16, deadline_after(1s)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace cvn::transport

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using testkit::make_memory_duplex;
using testkit::run_coro;

// Builds the same four-byte big-endian prefix as the first fixture, from the document's size,
// followed by the document.
std::string framed(std::string_view doc) {
  const auto n = static_cast<std::uint32_t>(doc.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(doc);
}

// A complete token_delta message; the tests check its index of 3 after decoding.
constexpr std::string_view delta_json = R"({"token_delta":{"request_id":"r1","delta":"hi","index":3}})";

// Messages over an in-memory duplex: both ends are sessions.
class PeerMessageTest : public ::testing::Test {
 protected:
  // Only me_ is a session. The other end stays a raw stream, so tests can write exact frames and
  // later wrap that end in a session to read the replies.
  PeerMessageTest() {
    auto [a, b] = make_memory_duplex(ioc_.get_executor());
    identity::ed25519_public_key k{};
    me_.emplace(std::move(a), peer_id::from_ed25519_key(k));
    raw_ = std::move(b);
  }

  void peer_sends(std::string_view doc) {
    auto f = framed(doc);
    std::vector<std::byte> b(reinterpret_cast<const std::byte*>(f.data()),
                             reinterpret_cast<const std::byte*>(f.data()) + f.size());
    ASSERT_TRUE(run_coro(ioc_, raw_->write(std::move(b), deadline_after(1s))));
  }

  // The frames the peer has received so far, as documents.
  std::vector<std::string> peer_received() {
    // This takes ownership of raw_, which is null afterwards, so each test calls it at most once
    // and as its last read.
    peer_session reader(std::move(raw_), me_->remote_peer());
    std::vector<std::string> out;
    for (;;) {
      auto f = run_coro(ioc_, reader.read_frame(100ms));
      if (!f) break;
      out.push_back(*f);
    }
    return out;
  }

  asio::io_context ioc_;
  std::optional<peer_session> me_;
  std::unique_ptr<peer_stream> raw_;
};

TEST_F(PeerMessageTest, ClassifiesFrames) {
  // Whitespace around the document is allowed: the padded delta still decodes as a peer message.
  peer_sends(std::string(" \n") + std::string(delta_json) + "\t ");
  // An unknown top-level tag is returned as plain JSON, not as an error.
  peer_sends(R"({"no_such_tag":{"a":1}})");
  peer_sends(R"({"token_delta":{"request_id":"r1","delta":"hi"}})");  // missing field: plain JSON
  auto a = run_coro(ioc_, me_->decode_peer_message_frame(1s));
  ASSERT_TRUE(a);
  ASSERT_TRUE(std::holds_alternative<peer_message>(*a));
  EXPECT_EQ(std::get<token_delta>(std::get<peer_message>(*a)).index, 3u);
  // The unknown tag and the delta that lacks its index both come back as plain JSON.
  for (int i = 0; i < 2; ++i) {
    auto j = run_coro(ioc_, me_->decode_peer_message_frame(1s));
    ASSERT_TRUE(j);
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(*j));
  }
}

TEST_F(PeerMessageTest, UndecodableDocumentFailsAndTheNextFrameStillReads) {
  // Trailing content after a document and broken syntax both fail to decode. The bad frame is
  // consumed anyway, so the [1] frame after it reads normally.
  for (std::string bad : {std::string(delta_json) + " 1", std::string("{nope")}) {
    SCOPED_TRACE(bad);
    peer_sends(bad);
    peer_sends("[1]");
    auto got = run_coro(ioc_, me_->decode_peer_message_frame(1s));
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()).rfind("transport i/o error: frame decode: ", 0), 0u) << display_text(got.error());
    auto next = run_coro(ioc_, me_->recv_json_frame(1s));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, nlohmann::json::array({1}));
  }
}

TEST_F(PeerMessageTest, EachReceiverKeepsTheOtherKindInArrivalOrder) {
  peer_sends(R"({"verify":1})");
  peer_sends(R"({"verify":2})");
  peer_sends(delta_json);
  // Asking for a peer message skips past the two verify documents and keeps them. The JSON reader
  // then receives them in the order they were sent.
  auto m = run_coro(ioc_, me_->recv_peer_message(1s));
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<token_delta>(*m));
  EXPECT_EQ(*run_coro(ioc_, me_->recv_json_frame(1s)), nlohmann::json({{"verify", 1}}));
  EXPECT_EQ(*run_coro(ioc_, me_->recv_json_frame(1s)), nlohmann::json({{"verify", 2}}));

  peer_sends(delta_json);
  peer_sends(R"({"control":{"kind":"pong","nonce":"ab"}})");
  peer_sends(R"({"verify":3})");
  // The reverse case: reading JSON first sets aside the delta and the control message, which then
  // come out in arrival order.
  EXPECT_EQ(*run_coro(ioc_, me_->recv_json_frame(1s)), nlohmann::json({{"verify", 3}}));
  auto first = run_coro(ioc_, me_->recv_peer_message(1s));
  auto second = run_coro(ioc_, me_->recv_peer_message(1s));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<token_delta>(*first));
  EXPECT_EQ(std::get<control>(*second), (control{"pong", "ab"}));
}

TEST_F(PeerMessageTest, PingsAreAnsweredAndNeverReturned) {
  peer_sends(R"({"control":{"kind":"ping","nonce":"00ff"}})");
  peer_sends(R"({"control":{"kind":"hello","nonce":"x"}})");
  peer_sends(R"({"control":{"kind":"ping","nonce":"0a0b"}})");
  peer_sends(R"({"j":0})");
  // Both pings are answered with pongs carrying the same nonce and are skipped. Only the hello
  // control message is returned.
  auto m = run_coro(ioc_, me_->recv_peer_message(1s));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<control>(*m), (control{"hello", "x"}));
  auto j = run_coro(ioc_, me_->recv_json_frame(1s));
  ASSERT_TRUE(j);
  // The peer end receives exactly the two pongs, in order, and nothing in reply to the hello.
  EXPECT_EQ(peer_received(), (std::vector<std::string>{R"({"control":{"kind":"pong","nonce":"00ff"}})",
                                                       R"({"control":{"kind":"pong","nonce":"0a0b"}})"}));
}

TEST_F(PeerMessageTest, ZeroTimeoutReturnsQueuedOrTimesOutWithoutReading) {
  peer_sends(delta_json);
  // A zero timeout with nothing set aside returns a timeout at once. A buffered_bytes of 0 shows
  // that the waiting delta was not read off the stream.
  auto none = run_coro(ioc_, me_->recv_peer_message(0s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, errc::timeout);
  EXPECT_EQ(me_->buffered_bytes(), 0u);

  // The delta sent above is still in the stream; the JSON frame after it
  // makes recv_json_frame queue it.
  peer_sends(R"({"x":1})");
  ASSERT_TRUE(run_coro(ioc_, me_->recv_json_frame(1s)));
  auto queued = run_coro(ioc_, me_->recv_peer_message(0s));
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<token_delta>(*queued));
}

TEST_F(PeerMessageTest, ARepeatedMemberOfADocumentTakesTheLaterValue) {
  peer_sends(R"({"a":1,"b":[1],"a":{"c":2}})");
  auto got = run_coro(ioc_, me_->recv_json_frame(1s));
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, nlohmann::json::parse(R"({"a":{"c":2},"b":[1]})"));
}

TEST_F(PeerMessageTest, FramesKeptForTheOtherReaderAreBounded) {
  // By count: the reader of documents keeps 16 serving messages, not 17.
  for (std::size_t i = 0; i < max_set_aside_frames; ++i) peer_sends(delta_json);
  peer_sends(R"({"verify":1})");
  ASSERT_TRUE(run_coro(ioc_, me_->recv_json_frame(1s)));
  // One more delta beyond the limit makes the next JSON read fail instead of keeping the frame.
  peer_sends(delta_json);
  peer_sends(R"({"verify":2})");
  auto over = run_coro(ioc_, me_->recv_json_frame(1s));
  ASSERT_FALSE(over);
  EXPECT_EQ(display_text(over.error()),
            "transport i/o error: frame set aside: too many frames of the other protocol are waiting");

  // By bytes: the reader of messages keeps four whole-frame documents (1 MiB),
  // not a fifth; taking one makes room again.
  auto [a, b] = make_memory_duplex(ioc_.get_executor());
  const peer_id remote = me_->remote_peer();
  me_.emplace(std::move(a), remote);
  raw_ = std::move(b);
  // Each big document is a full max_frame_bytes frame: four fit within the byte bound, and a fifth
  // overflows it.
  const std::string big = "\"" + std::string(max_frame_bytes - 2, 'x') + "\"";
  for (int i = 0; i < 4; ++i) peer_sends(big);
  peer_sends(delta_json);
  ASSERT_TRUE(run_coro(ioc_, me_->recv_peer_message(5s)));
  // Taking one set-aside document with a zero timeout frees room for one more.
  ASSERT_TRUE(run_coro(ioc_, me_->recv_json_frame(0s)));
  peer_sends(big);
  peer_sends(delta_json);
  ASSERT_TRUE(run_coro(ioc_, me_->recv_peer_message(5s)));
  peer_sends(big);
  peer_sends(delta_json);
  // Three documents remain, the previous read set aside a fourth, and this fifth big document goes
  // over the bound.
  auto too_big = run_coro(ioc_, me_->recv_peer_message(5s));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, io_kind::invalid_data);
}

TEST_F(PeerMessageTest, SendsCompactMessageAndJson) {
  ASSERT_TRUE(run_coro(ioc_, me_->send_peer_message(control_pong("ab12"), 1s)));
  // Keys come out sorted and without spaces: the peer sees a before b even though b was given
  // first.
  ASSERT_TRUE(run_coro(ioc_, me_->send_json_frame({{"b", 1}, {"a", "x"}}, 1s)));
  EXPECT_EQ(peer_received(),
            (std::vector<std::string>{R"({"control":{"kind":"pong","nonce":"ab12"}})", R"({"a":"x","b":1})"}));
}

TEST(ControlPing, HasAFreshThirtyTwoDigitNonce) {
  // Two calls give different nonces, each 32 lowercase hex digits long.
  const auto a = std::get<control>(control_ping()), b = std::get<control>(control_ping());
  EXPECT_EQ(a.kind, "ping");
  EXPECT_EQ(a.nonce.size(), 32u);
  EXPECT_EQ(a.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.nonce, b.nonce);
}

asio::awaitable<void> answer_pings(peer_session* s) {
  // recv answers pings on the way; it ends when the prober closes.
  for (;;) {
    auto m = co_await s->recv_peer_message(std::chrono::seconds(5));
    if (!m) co_return;
  }
}

TEST(ProbeRtt, MeasuresEachRoundTripAgainstAnAnsweringPeer) {
  asio::io_context ioc;
  auto [a, b] = make_memory_duplex(ioc.get_executor());
  identity::ed25519_public_key k{};
  peer_session prober(std::move(a), peer_id::from_ed25519_key(k));
  peer_session answerer(std::move(b), peer_id::from_ed25519_key(k));
  bool done = false;
  // The answerer runs as its own coroutine, so pongs can come back while probe_rtt waits on the
  // prober.
  asio::co_spawn(ioc, answer_pings(&answerer), [&](std::exception_ptr) { done = true; });
  auto samples = run_coro(ioc, prober.probe_rtt(3, 2s));
  ASSERT_TRUE(samples) << display_text(samples.error());
  EXPECT_EQ(samples->size(), 3u);
  // Closing the prober ends the answerer's stream, so its receive fails and the coroutine returns,
  // which sets done.
  run_coro(ioc, prober.close());
  EXPECT_TRUE(testkit::run_until(ioc, [&] { return done; }, 5s));
}

}  // namespace
}  // namespace cvn::transport
