#pragma once
// In-memory streams with the contract of peer_stream, for exercising sessions
// and everything above them without a network. Both ends of a duplex share
// one strand made from the executor given; they may be used from any thread.

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "cvn/transport/peer_stream.hpp"

namespace cvn::testkit {

struct memory_duplex_options {
  // The most bytes one read returns, to deliver data in small pieces.
  std::size_t max_read_bytes = std::numeric_limits<std::size_t>::max();
};

// Two connected ends: what one writes, the other reads. Finishing one end is
// the end of the other's receiving direction; releasing an end without
// finishing it resets the stream, which the other end reads as an error.
std::pair<std::unique_ptr<transport::peer_stream>, std::unique_ptr<transport::peer_stream>> make_memory_duplex(
    asio::any_io_executor ex, memory_duplex_options options = {});

// An inbound_stream_source whose streams are pushed by hand. push and fail
// may be called from any thread.
class memory_stream_source final : public transport::inbound_stream_source {
 public:
  explicit memory_stream_source(asio::any_io_executor ex);
  ~memory_stream_source() override;

  void push(std::unique_ptr<transport::peer_stream> stream);
  // Every later accept fails with this connection text.
  void fail(std::string text);
  // A waiting accept and every later one end with errc::session_closed.
  void stop_accepting();

  asio::awaitable<transport::transport_result<std::unique_ptr<transport::peer_stream>>> accept_stream(
      transport::steady_deadline until) override;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace cvn::testkit
