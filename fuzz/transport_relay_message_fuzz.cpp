// The relay protobuf decoders on arbitrary bytes: they never read out of
// bounds, and every message they accept encodes to bytes that decode to the
// same message. The uvarint reader never moves past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cvn/transport/relay_admission_message.hpp"
#include "cvn/transport/relay_framing.hpp"
#include "cvn/transport/relay_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::transport;
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);

  std::size_t p = 0;
  if (read_uvarint(in, &p) && (p == 0 || p > size || p > max_uvarint_bytes)) std::abort();

  (void)decode_protobuf_fields(in);
  (void)decode_admission_status(in);
  if (auto hop = decode_hop_message(in)) {
    auto again = decode_hop_message(encode_hop_message(*hop));
    if (!again || !(*again == *hop)) std::abort();
    (void)debug_text(*hop);
  }
  if (auto stop = decode_stop_message(in)) {
    auto again = decode_stop_message(encode_stop_message(*stop));
    if (!again || !(*again == *stop)) std::abort();
    (void)debug_text(*stop);
  }
  return 0;
}
