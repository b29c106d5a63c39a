// Feeds arbitrary frame payloads to the peer message reader. Whatever it
// accepts must write back to text that reads as the same message and writes
// to the same bytes again; the generic fallback reader must not crash either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/peer_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto m = cvn::decode_peer_message(payload);
  if (m) {
    std::string once;
    cvn::encode_peer_message(*m, once);
    auto again = cvn::decode_peer_message(once);
    if (!again || !(*again == *m)) std::abort();
    std::string twice;
    cvn::encode_peer_message(*again, twice);
    if (twice != once) std::abort();
  } else if (m.error().text().empty()) {
    std::abort();
  }
  (void)cvn::parse_json(payload);
  return 0;
}
