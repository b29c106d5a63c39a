/*
 * Derives three SHA-256 identity hashes from a GGUF metadata map: one over a set of tokenizer
 * settings, one over the raw chat template text, and one over the architecture's shape parameters.
 * Typed lookup helpers turn each metadata entry into a JSON value or a gguf_error.
 * gguf_identity_hashes gathers these values into two JSON objects, serializes each canonically and
 * hashes it, and hashes the template bytes directly. The first failing lookup ends the call with
 * its error, so the order of the steps decides which error a caller sees.
 */
#include "cvn/types/model_identity.hpp"

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"

namespace cvn {
namespace {

using json = nlohmann::json;

// Error builders that carry the offending metadata key; the trailing field is always 0 here.
gguf_error missing(std::string key) { return {gguf_errc::missing_key, std::move(key), 0}; }
gguf_error unusable(std::string key) { return {gguf_errc::unusable_value_type, std::move(key), 0}; }

// Looks `key` up with type T: absent → missing_key (or none when optional),
// another type → unusable_value_type.
template <class T>
result<const T*, gguf_error> lookup(const gguf_metadata& md, const std::string& key, bool required) {
  // An absent key and a key holding the wrong type are told apart, so callers can report
  // missing_key and unusable_value_type separately.
  const auto it = md.find(key);
  if (it == md.end()) {
    if (required) return unexpected(missing(key));
    // Optional absence succeeds with a null pointer, which the optional_* helpers turn into JSON
    // null.
    return static_cast<const T*>(nullptr);
  }
  // std::get_if yields null when the variant holds another alternative, so a u32 stored where a
  // string is asked for gives unusable_value_type rather than missing_key.
  const T* v = std::get_if<T>(&it->second);
  if (!v) return unexpected(unusable(key));
  return v;
}

result<json, gguf_error> required_str(const gguf_metadata& md, const std::string& key) {
  auto v = lookup<std::string>(md, key, true);
  if (!v) return unexpected(std::move(v).error());
  return json(**v);
}

result<json, gguf_error> required_u32(const gguf_metadata& md, const std::string& key) {
  auto v = lookup<std::uint32_t>(md, key, true);
  if (!v) return unexpected(std::move(v).error());
  return json(**v);
}

result<json, gguf_error> optional_u32(const gguf_metadata& md, const std::string& key) {
  auto v = lookup<std::uint32_t>(md, key, false);
  if (!v) return unexpected(std::move(v).error());
  // An absent optional key still produces a member whose value is null, so the hashed object
  // always has the same set of keys; for example, a missing padding_token_id yields
  // "padding_token_id": null.
  return *v ? json(**v) : json(nullptr);
}

result<json, gguf_error> optional_bool(const gguf_metadata& md, const std::string& key) {
  auto v = lookup<bool>(md, key, false);
  if (!v) return unexpected(std::move(v).error());
  return *v ? json(**v) : json(nullptr);
}

// A float32 enters as its bit pattern: canonical JSON takes no floats, and
// the pattern is exact.
result<json, gguf_error> required_f32_bits(const gguf_metadata& md, const std::string& key) {
  auto v = lookup<gguf_f32>(md, key, true);
  if (!v) return unexpected(std::move(v).error());
  // Two floats with different bit patterns hash differently, even where they compare equal as
  // numbers.
  return json((*v)->bits);
}

result<json, gguf_error> required_i32_array(const gguf_metadata& md, const std::string& key,
                                            std::size_t& count) {
  auto v = lookup<std::vector<std::int32_t>>(md, key, true);
  if (!v) return unexpected(std::move(v).error());
  json out = json::array();
  out.get_ref<json::array_t&>().reserve((*v)->size());
  // Each element is widened to a signed 64-bit integer, so negative token types stay negative in
  // the JSON.
  for (const std::int32_t x : **v) out.push_back(json(static_cast<std::int64_t>(x)));
  // The count is written only on success; the caller compares it with the count of another array.
  count = (*v)->size();
  return out;
}

result<json, gguf_error> required_str_array(const gguf_metadata& md, const std::string& key,
                                            std::size_t& count) {
  auto v = lookup<gguf_string_array>(md, key, true);
  if (!v) return unexpected(std::move(v).error());
  json out = json::array();
  out.get_ref<json::array_t&>().reserve((*v)->size());
  // Each element enters the JSON through text(i).
  for (std::size_t i = 0; i < (*v)->size(); ++i) out.push_back(json((*v)->text(i)));
  count = (*v)->size();
  return out;
}

// A canonical serialization failure is reported as malformed, with the serializer's own message
// after a fixed prefix.
result<std::string, gguf_error> canonical_sha256(const json& object) {
  auto bytes = canonical_json(object);
  if (!bytes) {
    return unexpected(gguf_error{gguf_errc::malformed,
                                 "canonical serialization: " + display_text(bytes.error()), 0});
  }
  return sha256_hex(std::string_view(*bytes));
}

}  // namespace

// Requires general.architecture, every required tokenizer and architecture key, and
// tokenizer.chat_template; optional keys may be absent but must have the expected type if present.
result<gguf_identity, gguf_error> gguf_identity_hashes(const gguf_metadata& md) {
// Each step either stores its value or returns its error.
#define CVN_TRY_PUT(object, member, expr)            \
  do {                                               \
    auto v_ = (expr);                                \
    if (!v_) return unexpected(std::move(v_).error()); \
    (object)[member] = std::move(*v_);               \
  } while (false)

  // The architecture is read first because its value prefixes most architecture keys, so a missing
  // architecture fails before any tokenizer key is checked.
  auto arch_value = lookup<std::string>(md, "general.architecture", true);
  if (!arch_value) return unexpected(std::move(arch_value).error());
  const std::string& arch = **arch_value;

  json tokenizer = json::object();
  std::size_t token_count = 0, type_count = 0;
  CVN_TRY_PUT(tokenizer, "add_bos_token", optional_bool(md, "tokenizer.ggml.add_bos_token"));
  CVN_TRY_PUT(tokenizer, "bos_token_id", optional_u32(md, "tokenizer.ggml.bos_token_id"));
  CVN_TRY_PUT(tokenizer, "eos_token_id", required_u32(md, "tokenizer.ggml.eos_token_id"));
  std::size_t merge_count = 0;
  CVN_TRY_PUT(tokenizer, "merges", required_str_array(md, "tokenizer.ggml.merges", merge_count));
  CVN_TRY_PUT(tokenizer, "model", required_str(md, "tokenizer.ggml.model"));
  CVN_TRY_PUT(tokenizer, "padding_token_id", optional_u32(md, "tokenizer.ggml.padding_token_id"));
  CVN_TRY_PUT(tokenizer, "pre", required_str(md, "tokenizer.ggml.pre"));
  CVN_TRY_PUT(tokenizer, "token_type",
              required_i32_array(md, "tokenizer.ggml.token_type", type_count));
  CVN_TRY_PUT(tokenizer, "tokens", required_str_array(md, "tokenizer.ggml.tokens", token_count));
  // Tokens and token types must pair one to one; for example, 32000 tokens with 31999 types fails
  // under gguf_token_count_mismatch_key.
  if (token_count != type_count) {
    return unexpected(unusable(std::string(gguf_token_count_mismatch_key)));
  }

  json architecture = json::object();
  architecture["general.architecture"] = arch;
  // Builds keys under the architecture's prefix; for arch "llama", ".block_count" becomes
  // "llama.block_count".
  const auto key = [&](std::string_view suffix) { return arch + std::string(suffix); };
  CVN_TRY_PUT(architecture, "attention.head_count", required_u32(md, key(".attention.head_count")));
  CVN_TRY_PUT(architecture, "attention.head_count_kv",
              required_u32(md, key(".attention.head_count_kv")));
  CVN_TRY_PUT(architecture, "attention.layer_norm_rms_epsilon_bits",
              required_f32_bits(md, key(".attention.layer_norm_rms_epsilon")));
  CVN_TRY_PUT(architecture, "block_count", required_u32(md, key(".block_count")));
  CVN_TRY_PUT(architecture, "context_length", required_u32(md, key(".context_length")));
  CVN_TRY_PUT(architecture, "embedding_length", required_u32(md, key(".embedding_length")));
  CVN_TRY_PUT(architecture, "feed_forward_length", required_u32(md, key(".feed_forward_length")));
  // file_type is read from the general namespace, not under the architecture prefix.
  CVN_TRY_PUT(architecture, "file_type", required_u32(md, "general.file_type"));
  CVN_TRY_PUT(architecture, "rope.freq_base_bits", required_f32_bits(md, key(".rope.freq_base")));
#undef CVN_TRY_PUT

  // The chat template is looked up only after every other key, so its absence is reported last.
  auto chat_template = lookup<std::string>(md, "tokenizer.chat_template", true);
  if (!chat_template) return unexpected(std::move(chat_template).error());

  gguf_identity out;
  auto tok = canonical_sha256(tokenizer);
  if (!tok) return unexpected(std::move(tok).error());
  out.tokenizer_hash = std::move(*tok);
  // The template is hashed as its raw string bytes, with no JSON wrapping.
  out.chat_template_hash = sha256_hex(std::string_view(**chat_template));
  auto shape = canonical_sha256(architecture);
  if (!shape) return unexpected(std::move(shape).error());
  out.architecture_hash = std::move(*shape);
  return out;
}

}  // namespace cvn
