#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <vector>

#include "../src/udp_batch.hpp"

namespace {

using namespace cvn;
using namespace cvn::transport::detail;
using udp = asio::ip::udp;

struct batch_case {
  const char* name;
  bool segmentation;
  std::size_t datagrams;  // the last one is shorter than the others
};

class UdpBatch : public ::testing::TestWithParam<batch_case> {};

// Whatever way they leave, the datagrams arrive with their own boundaries,
// in order and with their sender, however many receive calls that takes.
TEST_P(UdpBatch, DatagramsKeepBoundariesOrderAndSender) {
  constexpr std::size_t segment = 1200;
  constexpr std::size_t last = 300;
  asio::io_context ioc;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  udp::socket receiver(ioc, udp::endpoint(loopback, 0));
  udp::socket sender_socket(ioc, udp::endpoint(loopback, 0));

  std::vector<std::vector<std::uint8_t>> want;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < GetParam().datagrams; ++i) {
    const std::size_t len = i + 1 == GetParam().datagrams ? last : segment;
    want.emplace_back(len, static_cast<std::uint8_t>(i));
    bytes.insert(bytes.end(), want.back().begin(), want.back().end());
  }
  udp_sender sender(GetParam().segmentation);
  sender.send(sender_socket.native_handle(), receiver.local_endpoint(), bytes, segment);

  udp_receiver batch;
  std::vector<std::vector<std::uint8_t>> got;
  boost::system::error_code ec;
  while (got.size() < want.size()) {
    pollfd p{receiver.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "after " << got.size() << " datagrams";
    const std::size_t n = batch.receive(receiver.native_handle(), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(n, udp_receiver::slots);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(batch.from(i), sender_socket.local_endpoint());
      got.emplace_back(batch.data(i).begin(), batch.data(i).end());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(batch.receive(receiver.native_handle(), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

INSTANTIATE_TEST_SUITE_P(
    Sends, UdpBatch,
    ::testing::Values(batch_case{"segmented", true, 6}, batch_case{"one_by_one", false, 6},
                      batch_case{"more_than_one_receive_batch", true, udp_receiver::slots + 4},
                      batch_case{"single_short_datagram", true, 1}),
    [](const ::testing::TestParamInfo<batch_case>& param) { return std::string(param.param.name); });

// A socket whose send buffer fills after a number of datagrams: the kernel
// takes `room` sends, then answers EAGAIN.
int room = 0;
int sends = 0;
ssize_t full_after_room(int, const msghdr* msg, int) {
  ++sends;
  if (room == 0) {
    errno = EAGAIN;
    return -1;
  }
  --room;
  return static_cast<ssize_t>(msg->msg_iov[0].iov_len);
}

// A full send buffer is reported at the datagram where it stopped, never
// waited for: the endpoint keeps the rest until the socket is writable.
TEST(UdpSender, StopsAtTheDatagramAFullSendBufferRefuses) {
  struct full_case {
    const char* name;
    bool segmentation;
    int room;
    std::size_t want_taken;
  };
  constexpr std::size_t segment = 1000;
  const std::vector<std::uint8_t> bytes(3 * segment + 200, 7);  // four datagrams
  for (const auto& c : std::vector<full_case>{
           {"room_for_all", false, 4, bytes.size()},
           {"full_after_two", false, 2, 2 * segment},
           {"full_at_once", false, 0, 0},
           {"segmented_run_leaves_whole_or_not_at_all", true, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    room = c.room;
    sends = 0;
    udp_sender sender(c.segmentation, full_after_room);
    EXPECT_EQ(sender.send(-1, udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), bytes, segment), c.want_taken);
    // One call per datagram taken plus the refused one; no retry loop.
    const int want_calls = c.segmentation ? 1 : std::min(c.room + 1, 4);
    EXPECT_EQ(sends, want_calls);
    EXPECT_EQ(sender.segmentation(), c.segmentation);
  }
}

}  // namespace
