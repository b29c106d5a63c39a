#include "cvn/runtime/token_vocabulary.hpp"

#include <array>

namespace cvn::runtime {
namespace {

// Inverse of the byte-level BPE byte-to-code-point table: printable Latin-1
// bytes stand for themselves, the other 68 bytes were moved, in order, to
// U+0100 and up. Index: code point (0..0x143); value: byte, or -1.
constexpr std::array<int, 0x144> make_byte_level_inverse() {
  std::array<int, 0x144> inv{};
  for (auto& v : inv) v = -1;
  int next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    if (printable) {
      inv[static_cast<std::size_t>(b)] = b;
    } else {
      inv[static_cast<std::size_t>(next++)] = b;
    }
  }
  return inv;
}
constexpr auto byte_level_inverse = make_byte_level_inverse();

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and advances
// i, or returns -1 (and advances by one) for a malformed byte.
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

token_text_form token_text_form_of(std::string_view tokenizer_model) noexcept {
  if (tokenizer_model == "gpt2") return token_text_form::byte_level_bpe;
  if (tokenizer_model == "llama") return token_text_form::sentencepiece;
  return token_text_form::raw;
}

std::string token_piece_bytes(std::string_view text, token_text_form form) {
  switch (form) {
    case token_text_form::raw:
      return std::string(text);
    case token_text_form::byte_level_bpe: {
      // Added tokens ("<|EOT|>", user-defined words) are stored as plain
      // text; a code point outside the table keeps its UTF-8 bytes.
      std::string out;
      out.reserve(text.size());
      std::size_t i = 0;
      while (i < text.size()) {
        const std::size_t at = i;
        const long cp = next_code_point(text, i);
        if (cp >= 0 && cp < static_cast<long>(byte_level_inverse.size()) &&
            byte_level_inverse[static_cast<std::size_t>(cp)] >= 0) {
          out += static_cast<char>(byte_level_inverse[static_cast<std::size_t>(cp)]);
        } else {
          out.append(text.substr(at, i - at));
        }
      }
      return out;
    }
    case token_text_form::sentencepiece: {
      if (text.size() == 6 && text.starts_with("<0x") && text.back() == '>') {
        const int hi = hex_digit(text[3]);
        const int lo = hex_digit(text[4]);
        if (hi >= 0 && lo >= 0) return std::string(1, static_cast<char>(hi * 16 + lo));
      }
      constexpr std::string_view space_mark = "\xE2\x96\x81";  // U+2581
      std::string out;
      out.reserve(text.size());
      for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, space_mark.size()) == space_mark) {
          out += ' ';
          i += space_mark.size();
        } else {
          out += text[i++];
        }
      }
      return out;
    }
  }
  return std::string(text);
}

token_vocabulary token_vocabulary::from_gguf_tokens(std::span<const std::string> texts,
                                                    token_text_form form,
                                                    std::optional<std::uint32_t> eos) {
  token_vocabulary v;
  v.eos = eos;
  v.pieces.reserve(texts.size());
  v.ids.reserve(texts.size());
  for (std::size_t id = 0; id < texts.size(); ++id) {
    auto piece = token_piece_bytes(texts[id], form);
    v.ids.emplace(piece, static_cast<std::uint32_t>(id));  // keeps the lowest id
    v.pieces.push_back(std::move(piece));
  }
  return v;
}

}  // namespace cvn::runtime
