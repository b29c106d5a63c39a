// What a relay sends on a relay stream, from arbitrary bytes: the first byte
// picks the message limit and how the bytes arrive (in pieces of up to 1 to
// 32 bytes, as refills deliver them); the rest is the stream. Messages are
// cut out as the relay stream does, and each is read by both sides of
// multistream-select. A prefix is never read past the buffered bytes or
// over ten bytes, a body never over the limit, and a body framed again
// scans to the same length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "cvn/transport/multistream.hpp"
#include "cvn/transport/relay_framing.hpp"

namespace {

using namespace cvn::transport;

constexpr std::string_view protocols[] = {"/libp2p/circuit/relay/0.2.0/hop", "/cvn/relay-ticket/1", ""};

void read_as_multistream(std::span<const std::byte> message) {
  (void)check_header_echo(message);
  (void)is_multistream_header(message);
  for (auto protocol : protocols) {
    for (auto mode : {multistream_mode::strict, multistream_mode::optional}) {
      auto outcome = read_multistream_reply(protocol, message, mode);
      // Only the exact proposal is accepted, only "na" refused.
      if (outcome && *outcome == multistream_outcome::accepted && !proposes(message, protocol)) std::abort();
    }
    if (!proposes(message, protocol)) (void)unexpected_proposal_text(message, protocol);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = (data[0] & 0x80) ? 16384 : std::size_t(data[0] & 0x7f) + 1;
  const std::size_t piece = std::size_t(data[0] & 0x1f) + 1;
  const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  std::vector<std::byte> buffer;
  std::size_t position = 0;  // first byte of buffer not yet consumed
  std::size_t fed = 0;
  for (;;) {
    const auto unconsumed = std::span<const std::byte>(buffer).subspan(position);
    auto scan = scan_length_prefix(unconsumed, limit);
    if (!scan) break;  // the stream is refused here
    if (*scan) {
      const auto prefix = **scan;
      if (prefix.prefix_bytes == 0 || prefix.prefix_bytes > max_uvarint_bytes ||
          prefix.prefix_bytes > unconsumed.size() || prefix.body_bytes == 0 || prefix.body_bytes > limit)
        std::abort();
      if (unconsumed.size() - prefix.prefix_bytes >= prefix.body_bytes) {
        const auto body = unconsumed.subspan(prefix.prefix_bytes, prefix.body_bytes);
        read_as_multistream(body);
        auto again = scan_length_prefix(encode_length_prefixed(body), limit);
        if (!again || !*again || (*again)->body_bytes != body.size()) std::abort();
        position += prefix.prefix_bytes + prefix.body_bytes;
        continue;
      }
    } else if (unconsumed.size() >= max_uvarint_bytes) {
      std::abort();  // ten bytes always decide
    }
    if (fed == stream.size()) break;  // the stream ends inside a message
    const std::size_t n = std::min(piece, stream.size() - fed);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                  stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
  }
  return 0;
}
