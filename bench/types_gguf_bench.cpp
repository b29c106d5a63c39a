// GGUF metadata reading and the identity hashes over a synthetic model's
// key-value section the size of a real 100k-token vocabulary.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/gguf_vocabulary.hpp"
#include "cvn/types/model_identity.hpp"

namespace {

// Little-endian, low byte first: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// A u64 length prefix, then the raw bytes with no terminator.
void put_str(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}
// An entry header: the key as a length-prefixed string, then a u32 value-type tag.
void key(std::string& out, const std::string& k, std::uint32_t type) {
  put_str(out, k);
  put_u32(out, type);
}

// A llama-shaped key-value section: `n` tokens with types and scores and
// `n` merges.
std::string synthetic_model(std::uint32_t n) {
  std::string kv;
  std::uint64_t entries = 0;
  const auto u32_entry = [&](const std::string& k, std::uint32_t v) {
    key(kv, k, 4);
    put_u32(kv, v);
    ++entries;
  };
  const auto f32_entry = [&](const std::string& k, float v) {
    key(kv, k, 6);
    put_u32(kv, std::bit_cast<std::uint32_t>(v));
    ++entries;
  };
  const auto str_entry = [&](const std::string& k, const std::string& v) {
    key(kv, k, 8);
    put_str(kv, v);
    ++entries;
  };
  str_entry("general.architecture", "llama");
  u32_entry("general.file_type", 15);
  for (const char* k : {"llama.attention.head_count", "llama.attention.head_count_kv", "llama.block_count",
                        "llama.context_length", "llama.embedding_length", "llama.feed_forward_length"}) {
    u32_entry(k, 32);
  }
  f32_entry("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  f32_entry("llama.rope.freq_base", 10000.0f);
  str_entry("tokenizer.ggml.model", "gpt2");
  str_entry("tokenizer.ggml.pre", "llama-bpe");
  u32_entry("tokenizer.ggml.eos_token_id", 2);
  str_entry("tokenizer.chat_template", std::string(4000, 't'));

  // Array layout: tag 9, then the element tag, then a u64 element count, then the elements.
  key(kv, "tokenizer.ggml.tokens", 9);
  put_u32(kv, 8);
  put_u64(kv, n);
  for (std::uint32_t i = 0; i < n; ++i) put_str(kv, "\xC4\xA0tok" + std::to_string(i));
  key(kv, "tokenizer.ggml.token_type", 9);
  put_u32(kv, 5);
  put_u64(kv, n);
  for (std::uint32_t i = 0; i < n; ++i) put_u32(kv, 1);
  key(kv, "tokenizer.ggml.scores", 9);
  put_u32(kv, 6);
  put_u64(kv, n);
  // Scores 0, -1, -2, … fall by one per token, stored as their float bit patterns.
  for (std::uint32_t i = 0; i < n; ++i) put_u32(kv, std::bit_cast<std::uint32_t>(-1.0f * i));
  key(kv, "tokenizer.ggml.merges", 9);
  put_u32(kv, 8);
  put_u64(kv, n);
  for (std::uint32_t i = 0; i < n; ++i) put_str(kv, "\xC4\xA0t ok" + std::to_string(i));
  // 14 entries come from the lambdas, and these 4 arrays make 18.
  entries += 4;

  // Header: the magic "GGUF", a u32 version of 3, a u64 tensor count of 0 and a u64 key-value
  // count, placed before the key-value section.
  std::string file = "GGUF";
  put_u32(file, 3);
  put_u64(file, 0);
  put_u64(file, entries);
  return file + kv;
}

const std::string& model_bytes() {
  // Built once on first use, so the work of a 100,000-token vocabulary is never timed.
  static const std::string bytes = synthetic_model(100'000);
  return bytes;
}

// A view over the string's bytes with no copy, valid only while `s` lives. The static model bytes
// outlive every benchmark.
std::span<const std::uint8_t> as_u8(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_DecodeGgufMetadata(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    auto md = cvn::decode_gguf_metadata(as_u8(bytes));
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeGgufMetadata)->Unit(benchmark::kMillisecond);

void BM_GgufIdentityHashes(benchmark::State& state) {
  // Decoded once before the loop, so only the hashing is timed.
  const auto md = *cvn::decode_gguf_metadata(as_u8(model_bytes()));
  for (auto _ : state) {
    auto id = cvn::gguf_identity_hashes(md);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_GgufIdentityHashes)->Unit(benchmark::kMillisecond);

void BM_BuildGgufVocabulary(benchmark::State& state) {
  // The same for the vocabulary: decoding stays outside the timed loop.
  const auto md = *cvn::decode_gguf_metadata(as_u8(model_bytes()));
  for (auto _ : state) {
    auto vocab = cvn::build_gguf_vocabulary(md);
    benchmark::DoNotOptimize(vocab);
  }
}
BENCHMARK(BM_BuildGgufVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace
