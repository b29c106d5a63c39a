#pragma once
// The model identity hashes: what makes two copies of a model interchangeable
// for the swarm (the same tokenizer, chat template and network shape),
// whatever the file's name, tensor data or any other metadata. Each is the
// lowercase hex SHA-256 (no prefix) of:
//   tokenizer_hash      canonical JSON of the tokenizer keys
//   chat_template_hash  the UTF-8 bytes of "tokenizer.chat_template"
//   architecture_hash   canonical JSON of the architecture keys, including
//                       "general.file_type"
// Floats enter only as their 32-bit patterns, so the hashes are exact. The
// derivation fails closed: a needed key that is absent is missing_key, one of
// another type (skipped values included) is unusable_value_type.
//
// Pure; any thread may call it.

#include <string>

#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

struct gguf_identity {
  std::string tokenizer_hash;
  std::string chat_template_hash;
  std::string architecture_hash;

  friend bool operator==(const gguf_identity&, const gguf_identity&) = default;
};

// The key named in place of a key when the token and token-type lists differ
// in length.
inline constexpr std::string_view gguf_token_count_mismatch_key =
    "tokenizer.ggml.tokens/token_type length mismatch";

// Looks the keys up in a fixed order ("general.architecture" first, then the
// tokenizer keys, the token-count check, the architecture keys, the chat
// template) and reports the first failure.
result<gguf_identity, gguf_error> gguf_identity_hashes(const gguf_metadata& md);

}  // namespace cvn
