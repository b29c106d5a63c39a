#pragma once
// The GGUF metadata reader: the fixed header and the key-value section of a
// GGUF version-3 model file, into a map from key to typed value. Tensor
// descriptions and tensor data are never read, so the cost follows the size of
// the key-value section (mostly token and merge lists), not the model's size.
//
// Only the value types the identity hashes and the vocabulary use are kept;
// every other value is still read in full, to keep the position right, and is
// kept as `gguf_skipped`, so a key of the wrong type can be told from an
// absent one.
//
// Lengths and counts declared by the file are not trusted for allocation: a
// string longer than what the file still holds is refused before anything is
// allocated, and elements are appended as they are read. Nested arrays are
// limited to `gguf_max_array_depth` levels so a crafted file cannot exhaust
// the stack.
//
// Pure functions of their input; `read_gguf_metadata` blocks on file reads
// and belongs on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn {

inline constexpr std::uint32_t gguf_supported_version = 3;
// Read buffer of the file reader.
inline constexpr std::size_t gguf_read_buffer_bytes = 8192;
// Arrays of arrays deeper than this are refused. Real model files hold no
// nested arrays at all; the limit only bounds recursion on crafted input.
inline constexpr int gguf_max_array_depth = 16;

enum class gguf_errc {
  io = 1,               // detail: what failed, e.g. "magic: failed to fill whole buffer"
  bad_magic,            // no detail
  unsupported_version,  // version: the version read
  malformed,            // detail: e.g. "string: failed to fill whole buffer"
  missing_key,          // detail: the full key looked up
  unusable_value_type,  // detail: the full key looked up
};

// The fixed part of each error's text; the detail or version follows it (see
// display_text(const gguf_error&)).
constexpr std::string_view display_text(gguf_errc e) noexcept {
  switch (e) {
    case gguf_errc::io: return "gguf io: ";
    case gguf_errc::bad_magic: return "not a GGUF file (bad magic)";
    case gguf_errc::unsupported_version: return "unsupported GGUF version ";
    case gguf_errc::malformed: return "malformed GGUF metadata: ";
    case gguf_errc::missing_key: return "GGUF metadata missing required key ";
    case gguf_errc::unusable_value_type: return "GGUF key ";
  }
  return "unknown error";
}

struct gguf_error {
  gguf_errc code{};
  std::string detail;          // see gguf_errc
  std::uint32_t version = 0;   // unsupported_version only

  friend bool operator==(const gguf_error&, const gguf_error&) = default;
};

// The whole text, e.g. `GGUF key "llama.block_count" has an unusable value type`.
std::string display_text(const gguf_error& e);

// A value that was read and not kept (uint8, int8, uint16, int16, uint64,
// int64, float64, and arrays of anything but int32 and string).
struct gguf_skipped {
  friend bool operator==(gguf_skipped, gguf_skipped) = default;
};

// A float32 as the 4 bytes were read, as an IEEE 754 bit pattern, so hashes
// that include it are exact.
struct gguf_f32 {
  std::uint32_t bits = 0;
  float value() const noexcept;
  friend bool operator==(gguf_f32, gguf_f32) = default;
};

// An array of GGUF strings, each kept as its raw bytes; text(i) is the lossy
// UTF-8 text of element i (ill-formed sequences become U+FFFD).
struct gguf_string_array {
  std::vector<std::string> bytes;

  std::size_t size() const noexcept { return bytes.size(); }
  std::string text(std::size_t i) const;
  friend bool operator==(const gguf_string_array&, const gguf_string_array&) = default;
};

// One kept value. The alternatives, by GGUF type: uint32 → std::uint32_t,
// int32 → std::int32_t, float32 → gguf_f32, bool → bool, string → std::string
// (lossy UTF-8 text), array of int32 → std::vector<std::int32_t>, array of
// string → gguf_string_array; everything else → gguf_skipped.
using gguf_value = std::variant<gguf_skipped, std::uint32_t, std::int32_t, gguf_f32, bool,
                                std::string, std::vector<std::int32_t>, gguf_string_array>;

// Key text (lossy UTF-8) → value, in byte order of the keys. A key that occurs
// twice in the file holds its later value.
using gguf_metadata = std::map<std::string, gguf_value, std::less<>>;

// Reads the metadata of the GGUF file at `path`. Blocks.
result<gguf_metadata, gguf_error> read_gguf_metadata(const std::filesystem::path& path);

// Decodes the metadata at the start of `bytes` (a whole file or its prefix).
result<gguf_metadata, gguf_error> decode_gguf_metadata(std::span<const std::uint8_t> bytes);

}  // namespace cvn
