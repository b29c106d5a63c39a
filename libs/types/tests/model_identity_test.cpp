/*
 * Tests gguf_identity_hashes, which derives a tokenizer, chat-template and architecture hash from
 * GGUF metadata, and build_gguf_vocabulary, which maps token bytes to token ids. A hand-built
 * qwen2 metadata map and the generated tiny model are checked against independently computed
 * hashes. Change tables then show which metadata edits move which hash. Refusal tables fix the
 * error text for absent or mistyped keys. The vocabulary tests cover GPT-2 byte-alphabet decoding,
 * which tokens are left out, duplicate bytes, and the end-of-sequence id.
 */
#include "cvn/types/model_identity.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "cvn/testkit/engine_files.hpp"
#include "cvn/types/gguf_vocabulary.hpp"

namespace cvn {
namespace {

using namespace std::string_literals;

gguf_value str_array(std::vector<std::string> v) { return gguf_string_array{std::move(v)}; }
// The float is stored by its bit pattern, which lets EachHashFollowsOnlyItsOwnKeys step it by one
// unit in the last place.
gguf_value f32(float v) { return gguf_f32{std::bit_cast<std::uint32_t>(v)}; }
// in_place_type selects the uint32_t alternative explicitly, as opposed to the int32 values the
// refusal table uses to trigger type errors.
gguf_value u32(std::uint32_t v) { return gguf_value(std::in_place_type<std::uint32_t>, v); }

// A qwen2 model's metadata with every key the hashes read, plus one they
// ignore. Its hashes were computed independently with Python (json.dumps
// with sort_keys, compact separators and ensure_ascii=False; hashlib).
gguf_metadata qwen2_metadata() {
  gguf_metadata md;
  md["general.architecture"] = "qwen2"s;
  md["general.name"] = "ignored"s;
  // The file type counts toward the architecture hash, as the change table shows.
  md["general.file_type"] = u32(1);
  md["qwen2.attention.head_count"] = u32(4);
  md["qwen2.attention.head_count_kv"] = u32(2);
  md["qwen2.attention.layer_norm_rms_epsilon"] = f32(1e-6f);
  md["qwen2.block_count"] = u32(2);
  md["qwen2.context_length"] = u32(2048);
  md["qwen2.embedding_length"] = u32(64);
  md["qwen2.feed_forward_length"] = u32(128);
  md["qwen2.rope.freq_base"] = f32(10000.0f);
  md["tokenizer.ggml.model"] = "gpt2"s;
  md["tokenizer.ggml.pre"] = "deepseek-coder"s;
  // The last token holds a quote, a backslash, a line feed and byte 0x01, so escaping inside the
  // hashed text is exercised.
  md["tokenizer.ggml.tokens"] = str_array({"a", "\xC4\xA0" "b", "<|end|>", "\xC3\xA9\"\\\n\x01"});
  // One type per token: four tokens need four types, and -1 shows negative types are accepted.
  md["tokenizer.ggml.token_type"] = std::vector<std::int32_t>{1, 1, 3, -1};
  md["tokenizer.ggml.merges"] = str_array({"a b", "\xC4\xA0 b"});
  // Index 2 of the token list above.
  md["tokenizer.ggml.eos_token_id"] = u32(2);
  md["tokenizer.chat_template"] = "{% for m in messages %}{{ m.content }}{% endfor %}"s;
  return md;
}

const gguf_identity qwen2_golden{
    "d849867b39f1516da1bc5210ef708585612a5e5cec4357d0983644ca1e8d7593",
    "2f3f666573313d2b0849e1037ccb379ce3a75eb687eccf69f077257e055b93bd",
    "09cdfd1cccf9dbacf4dbd92b9aa6ad655b1241db2eab60ac5527888ea70af9cc",
};

TEST(ModelIdentity, MatchesIndependentlyComputedHashes) {
  // All three hashes are compared at once against the golden identity.
  auto id = gguf_identity_hashes(qwen2_metadata());
  ASSERT_TRUE(id) << display_text(id.error());
  EXPECT_EQ(*id, qwen2_golden);
}

// The generated tiny model, hashed by an independent Python GGUF reader.
TEST(ModelIdentity, MatchesIndependentHashesOfTheTinyModel) {
  // tiny_model_path comes from testkit; reading its metadata must succeed before hashing.
  auto md = read_gguf_metadata(testkit::tiny_model_path());
  ASSERT_TRUE(md) << display_text(md.error());
  auto id = gguf_identity_hashes(*md);
  ASSERT_TRUE(id) << display_text(id.error());
  EXPECT_EQ(id->tokenizer_hash, "19101df34dcbe612cbefffcc17b333646db383278be89ceafe280e371f149686");
  EXPECT_EQ(id->chat_template_hash, "f91864928fccff928b3068ca784db6275e655e400ccbb28f61d92c0090caf3b3");
  EXPECT_EQ(id->architecture_hash, "bbe887b703cbe164fe9782612d3652674fa5e2aee6c0d934db036d7f1310c08d");
}

struct change {
  const char* name;
  std::function<void(gguf_metadata&)> apply;
  // True marks a hash that must differ from qwen2_golden after the edit.
  bool tokenizer, chat_template, architecture;  // which hashes change
};

TEST(ModelIdentity, EachHashFollowsOnlyItsOwnKeys) {
  // Keys the hashes do not read change nothing. Merge order, the presence of optional bos and
  // padding ids, and an explicit add_bos_token all count toward the tokenizer hash. A single
  // template character changes only the chat-template hash.
  const std::vector<change> changes = {
      {"unlisted_key_added", [](auto& md) { md["general.license"] = "mit"s; }, false, false, false},
      {"unlisted_key_changed", [](auto& md) { md["general.name"] = "other"s; }, false, false, false},
      {"file_type", [](auto& md) { md["general.file_type"] = u32(2); }, false, false, true},
      {"one_template_character",
       [](auto& md) { md["tokenizer.chat_template"] = "{% for m in messages %}{{ m.content }}{% endfor%}"s; },
       false, true, false},
      {"bos_and_padding_present",
       [](auto& md) {
         md["tokenizer.ggml.bos_token_id"] = u32(0);
         md["tokenizer.ggml.padding_token_id"] = u32(2);
       },
       true, false, false},
      {"add_bos_false", [](auto& md) { md["tokenizer.ggml.add_bos_token"] = false; }, true, false, false},
      {"merge_order",
       [](auto& md) { md["tokenizer.ggml.merges"] = str_array({"\xC4\xA0 b", "a b"}); }, true, false,
       false},
      {"negative_token_type",
       [](auto& md) { md["tokenizer.ggml.token_type"] = std::vector<std::int32_t>{1, 1, 3, -2}; }, true,
       false, false},
      {"epsilon_last_bit",
       [](auto& md) {
         // Adding one to the bit pattern gives the next float up, so the architecture hash
         // reflects the exact float, not a rounded value.
         md["qwen2.attention.layer_norm_rms_epsilon"] =
             gguf_f32{std::bit_cast<std::uint32_t>(1e-6f) + 1};
       },
       false, false, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto md = qwen2_metadata();
    c.apply(md);
    auto id = gguf_identity_hashes(md);
    ASSERT_TRUE(id) << display_text(id.error());
    EXPECT_EQ(id->tokenizer_hash != qwen2_golden.tokenizer_hash, c.tokenizer);
    EXPECT_EQ(id->chat_template_hash != qwen2_golden.chat_template_hash, c.chat_template);
    EXPECT_EQ(id->architecture_hash != qwen2_golden.architecture_hash, c.architecture);
  }
}

struct model_identity_refusal {
  const char* name;
  std::function<void(gguf_metadata&)> apply;
  std::string want;
};

TEST(ModelIdentity, FailsClosedOnAbsentOrMistypedKeys) {
  // Optional keys may be absent, since the base map has no bos or add_bos key, but when present
  // they must have the expected type. A token-count mismatch is reported through the key-type
  // message with a composite name in place of the key.
  const std::vector<model_identity_refusal> refusals = {
      {"no_architecture_and_nothing_else", [](auto& md) { md.clear(); },
       "GGUF metadata missing required key \"general.architecture\" (fail-closed)"},
      {"architecture_not_a_string", [](auto& md) { md["general.architecture"] = u32(1); },
       "GGUF key \"general.architecture\" has an unusable value type"},
      {"add_bos_as_uint8", [](auto& md) { md["tokenizer.ggml.add_bos_token"] = gguf_skipped{}; },
       "GGUF key \"tokenizer.ggml.add_bos_token\" has an unusable value type"},
      {"bos_as_int32",
       [](auto& md) { md["tokenizer.ggml.bos_token_id"] = gguf_value(std::in_place_type<std::int32_t>, 1); },
       "GGUF key \"tokenizer.ggml.bos_token_id\" has an unusable value type"},
      {"eos_as_int32",
       [](auto& md) { md["tokenizer.ggml.eos_token_id"] = gguf_value(std::in_place_type<std::int32_t>, 2); },
       "GGUF key \"tokenizer.ggml.eos_token_id\" has an unusable value type"},
      {"eos_absent", [](auto& md) { md.erase("tokenizer.ggml.eos_token_id"); },
       "GGUF metadata missing required key \"tokenizer.ggml.eos_token_id\" (fail-closed)"},
      {"merges_absent", [](auto& md) { md.erase("tokenizer.ggml.merges"); },
       "GGUF metadata missing required key \"tokenizer.ggml.merges\" (fail-closed)"},
      {"pre_absent", [](auto& md) { md.erase("tokenizer.ggml.pre"); },
       "GGUF metadata missing required key \"tokenizer.ggml.pre\" (fail-closed)"},
      {"tokens_skipped", [](auto& md) { md["tokenizer.ggml.tokens"] = gguf_skipped{}; },
       "GGUF key \"tokenizer.ggml.tokens\" has an unusable value type"},
      {"token_types_as_strings", [](auto& md) { md["tokenizer.ggml.token_type"] = str_array({"1"}); },
       "GGUF key \"tokenizer.ggml.token_type\" has an unusable value type"},
      {"one_type_short",
       [](auto& md) { md["tokenizer.ggml.token_type"] = std::vector<std::int32_t>{1, 1, 3}; },
       "GGUF key \"tokenizer.ggml.tokens/token_type length mismatch\" has an unusable value type"},
      {"rope_base_absent", [](auto& md) { md.erase("qwen2.rope.freq_base"); },
       "GGUF metadata missing required key \"qwen2.rope.freq_base\" (fail-closed)"},
      {"block_count_of_other_architecture",
       [](auto& md) {
         // Architecture keys are looked up under the prefix from general.architecture, so a
         // llama-prefixed block count does not satisfy qwen2.
         md.erase("qwen2.block_count");
         md["llama.block_count"] = u32(2);
       },
       "GGUF metadata missing required key \"qwen2.block_count\" (fail-closed)"},
      {"epsilon_as_uint32", [](auto& md) { md["qwen2.attention.layer_norm_rms_epsilon"] = u32(1); },
       "GGUF key \"qwen2.attention.layer_norm_rms_epsilon\" has an unusable value type"},
      {"file_type_absent", [](auto& md) { md.erase("general.file_type"); },
       "GGUF metadata missing required key \"general.file_type\" (fail-closed)"},
      {"template_absent", [](auto& md) { md.erase("tokenizer.chat_template"); },
       "GGUF metadata missing required key \"tokenizer.chat_template\" (fail-closed)"},
      // Tokenizer keys are looked up before architecture keys.
      {"eos_and_rope_absent",
       [](auto& md) {
         md.erase("qwen2.rope.freq_base");
         md.erase("tokenizer.ggml.eos_token_id");
       },
       "GGUF metadata missing required key \"tokenizer.ggml.eos_token_id\" (fail-closed)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto md = qwen2_metadata();
    r.apply(md);
    auto id = gguf_identity_hashes(md);
    ASSERT_FALSE(id);
    EXPECT_EQ(display_text(id.error()), r.want);
  }
}

TEST(ModelIdentity, ThousandTokensNeedThousandTypes) {
  // The token and type counts must match exactly: 999 types for 1000 tokens fails, 1000 passes.
  auto md = qwen2_metadata();
  std::vector<std::string> tokens;
  for (int i = 0; i < 1000; ++i) tokens.push_back("t" + std::to_string(i));
  md["tokenizer.ggml.tokens"] = str_array(tokens);
  md["tokenizer.ggml.token_type"] = std::vector<std::int32_t>(999, 1);
  EXPECT_FALSE(gguf_identity_hashes(md));
  md["tokenizer.ggml.token_type"] = std::vector<std::int32_t>(1000, 1);
  EXPECT_TRUE(gguf_identity_hashes(md));
}

// ---- Vocabulary ----------------------------------------------------------------

gguf_metadata vocab_metadata(std::string model, std::vector<std::string> tokens) {
  // Only the model name and the token list are set, which is enough for build_gguf_vocabulary.
  gguf_metadata md;
  md["tokenizer.ggml.model"] = std::move(model);
  md["tokenizer.ggml.tokens"] = str_array(std::move(tokens));
  return md;
}

// Anchors of the GPT-2 byte alphabet: printable bytes stand for themselves,
// the other 68 bytes in order for U+0100..U+0143.
TEST(GgufVocabulary, DecodesTheGpt2ByteAlphabet) {
  // Each anchor pairs a token's UTF-8 text with the bytes it must decode to.
  struct anchor {
    std::string token;  // UTF-8
    std::string bytes;
  };
  const std::vector<anchor> anchors = {
      {"\xC4\xA0" "a", " a"},  // U+0120 is the space
      {"\xC4\x8A", "\n"},      // U+010A is the line feed
      {"\xC4\x80", "\0"s},     // U+0100 is byte 0
      {"\xC4\xA1", "\x7F"},    // U+0121 is byte 127
      {"\xC5\x82", "\xA0"},    // U+0142 is byte 160
      {"\xC5\x83", "\xAD"},    // U+0143 is byte 173
      {"!~", "!~"},            // 33 and 126 stand for themselves
      {"\xC2\xA1\xC3\xBF", "\xA1\xFF"},  // so do 161 and 255
  };
  std::vector<std::string> tokens;
  for (const auto& a : anchors) tokens.push_back(a.token);
  auto vocab = build_gguf_vocabulary(vocab_metadata("gpt2", tokens));
  ASSERT_TRUE(vocab);
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    SCOPED_TRACE(i);
    auto it = vocab->token_ids.find(anchors[i].bytes);
    ASSERT_NE(it, vocab->token_ids.end());
    // A token's id is its index in the token list, so anchor i must map to id i.
    EXPECT_EQ(it->second, i);
  }
}

TEST(GgufVocabulary, Gpt2AlphabetIsABijectionOnBytes) {
  // Every character U+0021..U+0143 that is in the alphabet decodes to a
  // distinct byte, and exactly 256 of them are.
  std::vector<std::string> tokens;
  // Every code point from 0x21 to 0x143 becomes a token; 35 of them (0x7F to 0xA0, and 0xAD) are
  // not in the alphabet and must be left out.
  for (char32_t c = 0x21; c <= 0x143; ++c) {
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      // Two-byte UTF-8 covers all c below 0x800. For example c = 0x120 gives 0xC0 | 4 = 0xC4, then
      // 0x80 | 0x20 = 0xA0.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    tokens.push_back(s);
  }
  auto vocab = build_gguf_vocabulary(vocab_metadata("gpt2", tokens));
  ASSERT_TRUE(vocab);
  // 256 entries that are each one byte long can only arise if each decoded character is a distinct
  // byte, since duplicates would collapse.
  EXPECT_EQ(vocab->token_ids.size(), 256u);
  for (const auto& [bytes, id] : vocab->token_ids) EXPECT_EQ(bytes.size(), 1u) << id;
}

TEST(GgufVocabulary, KeysAndLeftOutTokens) {
  const std::vector<std::string> tokens = {
      "\xC4\xA0" "a",  // 0: " a" with gpt2
      "\xC5\x84",      // 1: U+0144, outside the alphabet
      "\xE2\x82\xAC",  // 2: a three-byte character, outside
      " a",            // 3: the same bytes as token 0 with gpt2
      "\xFF",          // 4: not UTF-8: U+FFFD with gpt2 (left out), raw without
  };
  auto gpt2 = build_gguf_vocabulary(vocab_metadata("gpt2", tokens));
  ASSERT_TRUE(gpt2);
  // With gpt2, tokens with characters outside the alphabet and tokens that repeat earlier bytes
  // are left out, leaving only token 0.
  EXPECT_EQ(gpt2->token_ids.size(), 1u);
  EXPECT_EQ(gpt2->token_ids.at(" a"), 0u);  // the lower index stays

  // Any other model name keeps the token text as raw bytes, so all five tokens stay, including the
  // non-UTF-8 one.
  auto raw = build_gguf_vocabulary(vocab_metadata("llama", tokens));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->token_ids.size(), 5u);
  EXPECT_EQ(raw->token_ids.at("\xC4\xA0" "a"), 0u);
  EXPECT_EQ(raw->token_ids.at("\xE2\x82\xAC"), 2u);
  EXPECT_EQ(raw->token_ids.at(" a"), 3u);
  EXPECT_EQ(raw->token_ids.at("\xFF"), 4u);
}

TEST(GgufVocabulary, EndOfSequenceAndMissingTokenList) {
  auto md = vocab_metadata("gpt2", {"a", "a"});
  // Two identical tokens keep the lower id, 0, and with no eos key the id is nullopt.
  EXPECT_EQ(build_gguf_vocabulary(md)->eos_token_id, std::nullopt);
  EXPECT_EQ(build_gguf_vocabulary(md)->token_ids.at("a"), 0u);
  md["tokenizer.ggml.eos_token_id"] = gguf_value(std::in_place_type<std::int32_t>, 1);
  // An int32 end-of-sequence id is ignored here rather than refused, unlike in
  // gguf_identity_hashes.
  EXPECT_EQ(build_gguf_vocabulary(md)->eos_token_id, std::nullopt);
  md["tokenizer.ggml.eos_token_id"] = u32(1);
  EXPECT_EQ(build_gguf_vocabulary(md)->eos_token_id, 1u);

  // A token list that is skipped or absent makes the whole build fail.
  md["tokenizer.ggml.tokens"] = gguf_skipped{};
  EXPECT_FALSE(build_gguf_vocabulary(md));
  md.erase("tokenizer.ggml.tokens");
  EXPECT_FALSE(build_gguf_vocabulary(md));
}

TEST(GgufVocabulary, TinyModelMapsItsSpaceToken) {
  auto md = read_gguf_metadata(testkit::tiny_model_path());
  ASSERT_TRUE(md);
  auto vocab = build_gguf_vocabulary(*md);
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->eos_token_id, 32014u);
  // The space and line-feed tokens must survive GPT-2 decoding as one-byte keys.
  EXPECT_TRUE(vocab->token_ids.contains(" "));
  EXPECT_TRUE(vocab->token_ids.contains("\n"));
}

}  // namespace
}  // namespace cvn
