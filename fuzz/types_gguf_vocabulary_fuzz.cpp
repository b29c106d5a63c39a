// The token vocabulary reader on arbitrary bytes: the GGUF metadata reader,
// then the vocabulary built from what it read, as the engine client does at
// start. No crash, no allocation of a size the header only announces, and
// every id in the vocabulary names one of the file's tokens.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/gguf_vocabulary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto md = cvn::decode_gguf_metadata(std::span<const std::uint8_t>(data, size));
  if (!md) return 0;
  auto vocab = cvn::build_gguf_vocabulary(*md);
  if (!vocab) return 0;
  // A token takes at least its 8-byte length in the file.
  if (vocab->token_ids.size() > size / 8) __builtin_trap();
  for (const auto& token : vocab->token_ids) {
    if (token.second >= size / 8) __builtin_trap();
  }
  return 0;
}
