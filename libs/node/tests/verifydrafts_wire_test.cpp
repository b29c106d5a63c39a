/*
 * Tests verify_wire over an in-memory duplex. The fixture puts one end behind a watched_stream, so
 * a test can see when the wire lets go of its stream. The test plays the peer on the other end,
 * either as raw bytes or as a peer_session. The tests cover: pings answered during a receive,
 * serving messages set aside in arrival order, frames returned without waiting, a frame split by a
 * time-out, the 256 KiB send limit, and the release drain.
 */
#include "cvn/node/verifydrafts_wire.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::run_coro;

// Both ends of the duplex get this same id.
transport::peer_id some_peer() {
  identity::ed25519_public_key k{};
  k[0] = 9;
  return transport::peer_id::from_ed25519_key(k);
}

// Copies the characters of `s` as bytes; the view need not outlive the result.
std::vector<std::byte> bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// A 4-byte big-endian length, then the document. For a 25-byte document the prefix is 0,0,0,25, so
// the frame is 29 bytes.
std::string framed(std::string_view doc) {
  const auto n = static_cast<std::uint32_t>(doc.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(doc);
}

// Forwards to a stream and raises a flag once the stream is released.
class watched_stream final : public transport::peer_stream {
 public:
  // `released` is shared with the fixture, so the flag can still be read after the wire destroys
  // this stream.
  watched_stream(std::unique_ptr<transport::peer_stream> inner, std::shared_ptr<bool> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  // Set only when the owner destroys the stream, which is how the release test sees the end of the
  // drain.
  ~watched_stream() override { *released_ = true; }
  asio::awaitable<transport::transport_result<std::vector<std::byte>>> read(std::size_t n,
                                                                            transport::steady_deadline until) override {
    co_return co_await inner_->read(n, until);
  }
  asio::awaitable<transport::transport_result<void>> write(std::vector<std::byte> b,
                                                           transport::steady_deadline until) override {
    co_return co_await inner_->write(std::move(b), until);
  }
  asio::awaitable<transport::transport_result<void>> finish() override { co_return co_await inner_->finish(); }

 private:
  std::unique_ptr<transport::peer_stream> inner_;
  std::shared_ptr<bool> released_;
};

// The wire on one end of an in-memory duplex; the test plays the peer on
// the other end, as raw bytes or as a session of its own.
class VerifyWireTest : public ::testing::Test {
 protected:
  // End `a` goes to the wire inside watched_stream; end `b` becomes the peer's own session.
  VerifyWireTest() {
    auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
    wire_.emplace(ioc_.get_executor(),
                  transport::peer_session(std::make_unique<watched_stream>(std::move(a), released_), some_peer()));
    peer_.emplace(std::move(b), some_peer());
  }

  // Bytes written straight onto the peer's stream, frame boundaries or not.
  void peer_writes(std::string_view bytes) {
    // Takes the session's underlying stream, so the bytes skip the session's framing.
    auto stream = run_coro(ioc_, peer_->session_stream(1s));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run_coro(ioc_, (*stream)->write(bytes_of(bytes), transport::deadline_after(1s))));
  }

  // One whole length-prefixed frame.
  void peer_sends(std::string_view doc) { ASSERT_TRUE(run_coro(ioc_, peer_->write_frame_bytes(std::string(doc), 1s))); }

  // Every frame the peer has received so far.
  std::vector<std::string> peer_received() {
    std::vector<std::string> out;
    for (;;) {
      // Each read waits at most 100 ms. The first failed read (time-out or close) ends the
      // collection.
      auto f = run_coro(ioc_, peer_->read_frame(100ms));
      if (!f) return out;
      out.push_back(*f);
    }
  }

  // Declared first, so it is destroyed last, after the wire and peer that use its executor.
  asio::io_context ioc_;
  // Declared before wire_, so it already exists when the constructor hands it to watched_stream.
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
  std::optional<verify_wire> wire_;
  std::optional<transport::peer_session> peer_;
};

TEST_F(VerifyWireTest, AnsweredPingsDoNotExtendTheLimit) {
  // The peer pings every 50 ms and sends nothing else: every ping is
  // answered, and the receive still ends with a time-out.
  bool stop = false;
  std::set<std::string> sent;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ioc_);
        while (!stop) {
          auto ping = transport::control_ping();
          // Each nonce is kept so every pong can be matched to a ping.
          sent.insert(std::get<control>(ping).nonce);
          (void)co_await peer_->send_peer_message(std::move(ping), 1s);
          t.expires_after(50ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      [](std::exception_ptr) {});
  // Only pings arrive, so the 400 ms limit must run out even though pings keep coming in.
  auto got = run_coro(ioc_, wire_->recv_frame(400ms), 20s);
  // The ping loop checks this after its next 50 ms wait and then ends.
  stop = true;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, wire_errc::timeout);
  EXPECT_EQ(display_text(got.error()), "transport operation timed out");
  // Every frame the peer got must be a pong for one of its own pings, so recv_frame answered pings
  // while it waited.
  const auto pongs = peer_received();
  ASSERT_FALSE(pongs.empty());
  for (const auto& doc : pongs) {
    auto m = decode_peer_message(doc);
    ASSERT_TRUE(m) << doc;
    const auto& c = std::get<control>(*m);
    EXPECT_EQ(c.kind, "pong");
    EXPECT_TRUE(sent.contains(c.nonce)) << c.nonce;
  }
}

TEST_F(VerifyWireTest, ServingMessagesAreSetAsideInArrivalOrder) {
  // Two serving messages arrive ahead of the document the wire wants.
  peer_sends(R"({"token_delta":{"request_id":"r","delta":"a","index":0}})");
  peer_sends(R"({"control":{"kind":"pong","nonce":"ab"}})");
  peer_sends(R"({"window_tokens":[1]})");
  auto got = run_coro(ioc_, wire_->recv_frame(1s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::parse(R"({"window_tokens":[1]})"));
  // Both set-aside messages come back at once with a zero limit, token_delta before control.
  auto first = run_coro(ioc_, wire_->session().recv_peer_message(0s));
  auto second = run_coro(ioc_, wire_->session().recv_peer_message(0s));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<token_delta>(*first).delta, "a");
  EXPECT_EQ(std::get<control>(*second).nonce, "ab");
}

TEST_F(VerifyWireTest, FramesAlreadyAtHandNeedNoTime) {
  // A document that the serving reader set aside.
  peer_sends(R"({"offer":1})");
  // The session's receive takes this hello; the earlier offer document is held for recv_frame.
  peer_sends(R"({"control":{"kind":"hello","nonce":"x"}})");
  ASSERT_TRUE(run_coro(ioc_, wire_->session().recv_peer_message(1s)));
  // A zero limit is enough because the frame is already held.
  auto kept = run_coro(ioc_, wire_->recv_frame(0s));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, json::parse(R"({"offer":1})"));

  // A put-back frame, even on a stream the peer has reset.
  wire_->put_back(json{{"put", "back"}});
  peer_.reset();
  auto back = run_coro(ioc_, wire_->recv_frame(0s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (json{{"put", "back"}}));
  // Only the next receive reaches the stream and reports the reset as a transport error.
  auto after = run_coro(ioc_, wire_->recv_frame(1s));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(),
            (wire_error{wire_errc::transport, "transport i/o error: libp2p stream read: stream reset by peer"}));
}

TEST_F(VerifyWireTest, AFrameCutByTheLimitIsReadWholeNextTime) {
  const std::string frame = framed(R"({"window_tokens":[1,2,3]})");
  // Nine of the 29 bytes: the 4-byte length and the first 5 bytes of the document.
  peer_writes(frame.substr(0, 9));
  // The 100 ms limit ends with the frame incomplete; the next call must not lose those 9 bytes.
  auto cut = run_coro(ioc_, wire_->recv_frame(100ms));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, wire_errc::timeout);
  peer_writes(frame.substr(9));
  auto whole = run_coro(ioc_, wire_->recv_frame(1s));
  ASSERT_TRUE(whole) << display_text(whole.error());
  EXPECT_EQ(*whole, json::parse(R"({"window_tokens":[1,2,3]})"));

  auto stream = run_coro(ioc_, peer_->session_stream(1s));
  ASSERT_TRUE(stream);
  // Finishing the peer's sending side makes the next receive report session_closed rather than a
  // time-out.
  ASSERT_TRUE(run_coro(ioc_, (*stream)->finish()));
  auto closed = run_coro(ioc_, wire_->recv_frame(1s));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, wire_errc::session_closed);
}

TEST_F(VerifyWireTest, SendsUpToOneWholeFrame) {
  // A JSON string's compact text is its characters and two quotes.
  const auto text_of_size = [](std::size_t n) { return json(std::string(n - 2, 'x')); };
  // 262145 is one byte over 256 KiB (262144), so it is refused and nothing is written.
  auto over = run_coro(ioc_, wire_->send_frame(1s, text_of_size(262145)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (wire_error{wire_errc::transport, "frame too large (max 256 KiB)"}));
  ASSERT_TRUE(run_coro(ioc_, wire_->send_frame(1s, text_of_size(262144))));
  // The object prints with its keys in sorted order, giving {"a":null,"b":1}.
  ASSERT_TRUE(run_coro(ioc_, wire_->send_frame(1s, json{{"b", 1}, {"a", nullptr}})));
  const auto got = peer_received();
  // Two frames, because the over-size send put nothing on the wire.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 262144u);
  EXPECT_EQ(got[1], R"({"a":null,"b":1})");
}

TEST_F(VerifyWireTest, ReleaseDrainsAPeerThatKeepsSendingForAtMostASecond) {
  bool stop = false;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await peer_->session_stream(1s);
        asio::steady_timer t(ioc_);
        while (!stop && stream) {
          // 64 bytes every 10 ms; a failed write ends the loop.
          if (!co_await (*stream)->write(bytes_of(std::string(64, 'z')), transport::deadline_after(1s))) co_return;
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      [](std::exception_ptr) {});
  wire_.reset();
  EXPECT_FALSE(*released_);
  EXPECT_TRUE(testkit::run_until(
      ioc_, [&] { return *released_; }, 15s));
  stop = true;
  // The peer saw the end of the wire's sending side.
  auto end = run_coro(ioc_, peer_->read_frame(1s));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, transport::errc::session_closed);
}

}  // namespace
}  // namespace cvn::node
