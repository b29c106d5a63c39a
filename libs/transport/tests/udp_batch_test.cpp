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

}  // namespace
