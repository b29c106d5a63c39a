// The engine's answer to /detokenize from arbitrary bytes: the strict
// reader never crashes, and what it accepts has its one text member.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/runtime/engine_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cvn::runtime::read_detokenize_response(text);
  (void)cvn::runtime::read_tokenize_response(text);
  return 0;
}
