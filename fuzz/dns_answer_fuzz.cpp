// Feeds arbitrary bytes to the DNS answer parser; it must refuse or accept
// without reading outside the message or looping.
#include <cstddef>
#include <cstdint>

#include "cvn/dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto got = cvn::dns::parse_dns_answer({data, size});
  if (got && got->size() > size) __builtin_trap();  // at least 4 bytes per address
  return 0;
}
