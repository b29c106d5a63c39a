#include "cvn/types/gguf_vocabulary.hpp"

#include <array>
#include <limits>

#include "lossy_utf8.hpp"

namespace cvn {
namespace {

// The GPT-2 byte-level alphabet, inverted: the bytes 33-126, 161-172 and
// 174-255 stand for the character of the same code point; the other 68
// bytes, in increasing order, for U+0100 to U+0143. Indexed by code point
// (all below U+0144); -1 for a character outside the alphabet.
constexpr std::array<int, 0x144> make_gpt2_decoder() {
  std::array<int, 0x144> dec{};
  for (auto& d : dec) d = -1;
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool direct = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    dec[direct ? static_cast<std::size_t>(b) : static_cast<std::size_t>(next++)] = b;
  }
  return dec;
}
constexpr auto gpt2_decoder = make_gpt2_decoder();

// Decodes a byte-level token text (well-formed UTF-8) into the bytes it
// stands for; none when a character is outside the alphabet.
std::optional<std::string> gpt2_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    if (b0 < 0x80) {
      cp = b0;
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      i += 2;
    } else {
      return std::nullopt;  // three- and four-byte characters are all above U+0143
    }
    if (cp >= gpt2_decoder.size() || gpt2_decoder[cp] < 0) return std::nullopt;
    out.push_back(static_cast<char>(gpt2_decoder[cp]));
  }
  return out;
}

}  // namespace

std::optional<gguf_vocabulary> build_gguf_vocabulary(const gguf_metadata& md) {
  bool byte_level = false;
  if (auto it = md.find("tokenizer.ggml.model"); it != md.end()) {
    const auto* model = std::get_if<std::string>(&it->second);
    byte_level = model && *model == "gpt2";
  }
  const auto it = md.find("tokenizer.ggml.tokens");
  if (it == md.end()) return std::nullopt;
  const auto* tokens = std::get_if<gguf_string_array>(&it->second);
  if (!tokens) return std::nullopt;

  gguf_vocabulary vocab;
  constexpr std::size_t max_tokens = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  const std::size_t n = std::min(tokens->size(), max_tokens);
  vocab.token_ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    if (byte_level) {
      auto bytes = gpt2_decode(detail::lossy_utf8(tokens->bytes[i]));
      if (!bytes) continue;
      vocab.token_ids.try_emplace(std::move(*bytes), id);
    } else {
      vocab.token_ids.try_emplace(tokens->bytes[i], id);
    }
  }
  if (auto eos = md.find("tokenizer.ggml.eos_token_id"); eos != md.end()) {
    if (const auto* v = std::get_if<std::uint32_t>(&eos->second)) vocab.eos_token_id = *v;
  }
  return vocab;
}

}  // namespace cvn
