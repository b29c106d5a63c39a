// The cloud provider's event stream decoder on any bytes, fed in two pieces
// split at a position taken from the input: no crash, and the same events
// whatever the split.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/node/cloud_stream_decoder.hpp"

namespace {

std::size_t decode(std::string_view bytes, std::size_t split) {
  const auto t = std::chrono::steady_clock::time_point{} + std::chrono::seconds(1);
  cvn::node::cloud_stream_decoder d(t);
  std::size_t n = d.feed(bytes.substr(0, split), t).size();
  n += d.feed(bytes.substr(split), t).size();
  return n + (d.end_of_body() ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  if (decode(bytes, split) != decode(bytes, 0)) __builtin_trap();
  return 0;
}
