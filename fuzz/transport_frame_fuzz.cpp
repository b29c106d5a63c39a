// The frame reader on arbitrary bytes fed in arbitrary pieces: it never
// reads out of bounds, never returns a document over the limit, and every
// frame it returns is what the prefix announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/transport/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::transport;
  if (size == 0) return 0;
  // The first byte picks the piece size, the rest is the stream.
  const std::size_t piece = 1 + data[0] % 64;
  const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
  const std::size_t n = size - 1;
  frame_buffer buf;
  std::size_t fed = 0, taken = 0;
  while (fed < n) {
    const std::size_t k = std::min(piece, n - fed);
    buf.append({bytes + fed, k});
    fed += k;
    for (;;) {
      auto f = buf.take_frame();
      if (!f) return 0;  // refused prefix: the reader stops here
      if (!*f) break;
      if ((*f)->empty() || (*f)->size() > max_frame_bytes) std::abort();
      taken += frame_prefix_bytes + (*f)->size();
    }
    if (taken + buf.size() != fed) std::abort();
  }
  return 0;
}
