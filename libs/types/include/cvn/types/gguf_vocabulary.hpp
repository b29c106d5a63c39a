#pragma once
// The table from the bytes of each token to its index that the engine start
// builds from a model's GGUF metadata. For a "gpt2" tokenizer the token texts
// are byte-level encoded (each byte stands for one character, the space for
// U+0120) and are decoded back to bytes here.
//
// Pure; any thread may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "cvn/types/gguf_reader.hpp"

namespace cvn {

struct gguf_vocabulary {
  // Token bytes → index. When two tokens have the same bytes the lower index
  // is kept.
  std::unordered_map<std::string, std::uint32_t> token_ids;
  // "tokenizer.ggml.eos_token_id" when it holds a uint32.
  std::optional<std::uint32_t> eos_token_id;
};

// None when "tokenizer.ggml.tokens" is absent or not a string array; there is
// no other failure. With the gpt2 decoder, a token holding a character
// outside the 256 byte characters is left out.
std::optional<gguf_vocabulary> build_gguf_vocabulary(const gguf_metadata& md);

}  // namespace cvn
