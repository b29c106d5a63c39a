// Feeds arbitrary bytes to the GGUF metadata reader. It must return a value
// or an error, never crash, read out of bounds or allocate beyond the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cvn/types/gguf_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto md = cvn::decode_gguf_metadata(std::span<const std::uint8_t>(data, size));
  if (!md) (void)cvn::display_text(md.error());
  return 0;
}
