#pragma once
// The served model's vocabulary as the engine server reports tokens: each
// token's piece is the raw bytes the server puts in a logprob entry's
// `bytes`, not the GGUF text form (byte-level BPE stores "Ġ" for a space,
// SentencePiece "▁" and "<0x0A>"). Built once when the engine starts, then
// shared read-only by the client and every stream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cvn::runtime {

// How the GGUF token texts encode their bytes (tokenizer.ggml.model).
enum class token_text_form {
  raw,             // texts are the bytes themselves
  byte_level_bpe,  // "gpt2": each byte mapped to a printable code point
  sentencepiece,   // "llama": "▁" is a space, "<0xNN>" a single byte
};

token_text_form token_text_form_of(std::string_view tokenizer_model) noexcept;

struct token_vocabulary {
  // tokenizer.ggml.eos_token_id; generation stops at it.
  std::optional<std::uint32_t> eos;
  // A token's bytes to its id. Where several ids share bytes (a SentencePiece
  // byte token and the plain token for the same character) the lowest id is
  // kept; `pieces` settles such cases.
  std::unordered_map<std::string, std::uint32_t> ids;
  // Id to bytes, for every id of the model.
  std::vector<std::string> pieces;

  // Builds the vocabulary from the GGUF token texts in id order.
  static token_vocabulary from_gguf_tokens(std::span<const std::string> texts,
                                           token_text_form form,
                                           std::optional<std::uint32_t> eos);
};

// The bytes of one GGUF token text in the form the server reports them.
std::string token_piece_bytes(std::string_view text, token_text_form form);

}  // namespace cvn::runtime
