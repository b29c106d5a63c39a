#include "cvn/transport/peer_session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvn/testkit/bytes.hpp"
#include "cvn/transport/memory_stream.hpp"
#include "run_coro.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::run_coro;

std::string prefix(std::uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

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
  const std::string doc = "\"" + std::string(max_frame_bytes - 2, 'x') + "\"";
  peer_writes(prefix(max_frame_bytes) + doc);
  auto got = read_frame();
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, doc);
}

TEST_F(PeerSessionTest, RefusesLengthOutOfRange) {
  for (std::uint32_t n : {0u, std::uint32_t(max_frame_bytes + 1)}) {
    SCOPED_TRACE(n);
    make({});
    peer_writes(prefix(n) + "{}");
    auto got = read_frame();
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), "transport i/o error: frame rejected: length prefix outside 1..=256 KiB");
    EXPECT_EQ(got.error().kind, io_kind::invalid_data);
  }
}

TEST_F(PeerSessionTest, RefusesOversizedDocumentBeforeWriting) {
  auto got = run_coro(ioc_, session_->write_frame_bytes(std::string(max_frame_bytes + 1, ' '), 1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, errc::frame_too_large);
  EXPECT_EQ(display_text(got.error()), "frame too large (max 256 KiB)");
  EXPECT_EQ(peer_reads_all_available(), "");
}

TEST_F(PeerSessionTest, WritesPrefixAndDocument) {
  ASSERT_TRUE(run_coro(ioc_, session_->write_frame_bytes(R"({"x":true})", 1s)));
  EXPECT_EQ(peer_reads_all_available(), prefix(10) + R"({"x":true})");
}

TEST_F(PeerSessionTest, TwoFramesInOneReadComeOutOneByOne) {
  peer_writes(prefix(2) + "{}" + prefix(2) + "[]");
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
  make({.max_read_bytes = 1});
  peer_writes(prefix(7) + R"({"a":1})" + prefix(1) + "7");
  auto a = read_frame();
  auto b = read_frame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, R"({"a":1})");
  EXPECT_EQ(*b, "7");
}

TEST_F(PeerSessionTest, EndAfterWholeFrameIsSessionClosed) {
  peer_writes(prefix(2) + "{}");
  peer_finishes();
  ASSERT_TRUE(read_frame());
  auto end = read_frame();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, errc::session_closed);
  EXPECT_EQ(display_text(end.error()), "session closed");
}

TEST_F(PeerSessionTest, EndInsideFrameIsMidFrame) {
  for (std::string partial : {"\0\0"s, prefix(5) + "{\"a"}) {
    make({});
    peer_writes(partial);
    peer_finishes();
    auto got = read_frame();
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), "transport i/o error: libp2p stream read: stream ended mid-frame");
  }
}

TEST_F(PeerSessionTest, ResetStreamIsReadFailure) {
  peer_.reset();
  auto got = read_frame();
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "transport i/o error: libp2p stream read: stream reset by peer");
}

TEST_F(PeerSessionTest, TimeoutInsideFrameKeepsPartialBytes) {
  peer_writes(prefix(5) + "[1,");
  auto first = read_frame(100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, errc::timeout);
  EXPECT_EQ(session_->buffered_bytes(), 7u);
  peer_writes("2]" + prefix(1) + "3");
  auto again = read_frame();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "[1,2]");
  auto next = read_frame();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "3");
}

TEST_F(PeerSessionTest, InitialBytesAreReadBeforeTheStream) {
  auto [a, b] = make_memory_duplex(ioc_.get_executor());
  b.reset();  // any read of the stream would fail
  peer_session s(std::move(a), some_peer(), bytes_of(prefix(4) + "null"));
  auto got = run_coro(ioc_, s.read_frame(1s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "null");
}

TEST(PeerSessionInbound, TakesFirstInboundStreamOnFirstUse) {
  asio::io_context ioc;
  auto source = std::make_shared<memory_stream_source>(ioc.get_executor());
  peer_session s(source, some_peer());

  auto early = run_coro(ioc, s.read_frame(50ms));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, errc::timeout);

  auto [mine, theirs] = make_memory_duplex(ioc.get_executor());
  ASSERT_TRUE(run_coro(ioc, theirs->write(bytes_of(prefix(2) + "{}"), deadline_after(1s))));
  source->push(std::move(mine));
  auto got = run_coro(ioc, s.read_frame(1s));
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, "{}");
}

TEST(PeerSessionInbound, ConnectionFailureIsInboundStreamError) {
  asio::io_context ioc;
  auto source = std::make_shared<memory_stream_source>(ioc.get_executor());
  source->fail("connection lost");
  peer_session s(source, some_peer());
  auto got = run_coro(ioc, s.write_frame_bytes("{}", 1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "transport i/o error: libp2p inbound stream: connection lost");
}

TEST_F(PeerSessionTest, CloseFinishesAndReturnsOnceThePeerEnds) {
  peer_finishes();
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
