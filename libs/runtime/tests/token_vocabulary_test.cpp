/*
 * Checks that token_piece_bytes turns each stored token text form into the bytes it stands for,
 * keeping text it cannot decode. It also checks that from_gguf_tokens builds the per-id piece list
 * and the bytes-to-id map from those decoded pieces.
 */
#include "cvn/runtime/token_vocabulary.hpp"

#include <gtest/gtest.h>

namespace cvn::runtime {
namespace {

using namespace std::string_literals;

TEST(TokenPieceBytes, DecodesEachTextForm) {
  struct row {
    const char* name;
    std::string text;
    token_text_form form;
    std::string want;
  };
  // An added token, text outside the byte-level table or a malformed byte token passes through
  // unchanged, and the raw form rewrites nothing.
  const row rows[] = {
      {"bpe_space_mark", "\xC4\xA0the"s, token_text_form::byte_level_bpe, " the"s},
      {"bpe_newline_mark", "\xC4\x8A"s, token_text_form::byte_level_bpe, "\n"s},
      // "é" as byte-level BPE stores it: U+00C3 U+00A9 for the bytes C3 A9.
      {"bpe_accented", "\xC3\x83\xC2\xA9"s, token_text_form::byte_level_bpe, "\xC3\xA9"s},
      {"bpe_nul_byte", "\xC4\x80"s, token_text_form::byte_level_bpe, "\0"s},
      {"bpe_added_token_kept", "<|EOT|>"s, token_text_form::byte_level_bpe, "<|EOT|>"s},
      {"bpe_outside_table_kept", "\xE4\xBD\xA0"s, token_text_form::byte_level_bpe, "\xE4\xBD\xA0"s},
      {"spm_space_mark", "\xE2\x96\x81hello"s, token_text_form::sentencepiece, " hello"s},
      {"spm_byte_token", "<0x0A>"s, token_text_form::sentencepiece, "\n"s},
      {"spm_not_a_byte_token", "<0xZZ>"s, token_text_form::sentencepiece, "<0xZZ>"s},
      {"raw", "\xC4\xA0"s, token_text_form::raw, "\xC4\xA0"s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(token_piece_bytes(r.text, r.form), r.want);
  }
}

TEST(TokenVocabulary, MapsPiecesToTheLowestId) {
  // Ids 0 and 1 decode to the same bytes, so the map keeps the lower id 0, while pieces still
  // holds each id's own piece. Piece 2 maps under a leading space.
  const std::vector<std::string> texts = {"<0x41>", "A", "\xE2\x96\x81" "A"};
  auto v = token_vocabulary::from_gguf_tokens(texts, token_text_form::sentencepiece, 2);
  EXPECT_EQ(v.eos, 2u);
  ASSERT_EQ(v.pieces.size(), 3u);
  EXPECT_EQ(v.pieces[1], "A");
  EXPECT_EQ(v.ids.at("A"), 0u);
  EXPECT_EQ(v.ids.at(" A"), 2u);
}

}  // namespace
}  // namespace cvn::runtime
