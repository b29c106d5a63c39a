/*
 * Builds GGUF byte strings for tests, with every integer little-endian. put_u32 and put_u64 append
 * fixed-width integers low byte first, and put_str appends a u64 byte count followed by the bytes.
 * gguf_builder writes each entry into body_ as key, u32 type code and value, and counts the
 * entries; bytes() then puts the header in front. Each typed adder encodes its value into a
 * scratch string and passes it to raw, so raw is the only place where entries are appended and
 * counted.
 */
#pragma once
// A small GGUF writer for tests: the header and a key-value section, no
// tensors. Malformed inputs are tweaks of what it writes.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::fixture {

// Codes run from 0 in this order, so t_u32 is 4, t_str 8, t_arr 9 and t_f64 12; tests use 13 as a
// code one past the last.
enum gguf_type : std::uint32_t {
  t_u8 = 0, t_i8, t_u16, t_i16, t_u32, t_i32, t_f32, t_bool, t_str, t_arr, t_u64, t_i64, t_f64,
};

// Low byte first: 0x01020304 appends the bytes 04, 03, 02, 01.
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_str(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

class gguf_builder {
 public:
  // An entry whose value bytes (after the type code) are given as they stand.
  gguf_builder& raw(std::string_view key, std::uint32_t type, std::string_view value) {
    // Nothing checks the type code against the value bytes, so tests can write entries whose value
    // is mismatched or cut short.
    put_str(body_, key);
    put_u32(body_, type);
    body_.append(value);
    ++count_;
    return *this;
  }
  gguf_builder& u32(std::string_view key, std::uint32_t v) {
    std::string b;
    put_u32(b, v);
    return raw(key, t_u32, b);
  }
  gguf_builder& i32(std::string_view key, std::int32_t v) {
    std::string b;
    // The cast keeps the two's-complement bits, so -5 is written as 0xFFFFFFFB.
    put_u32(b, static_cast<std::uint32_t>(v));
    return raw(key, t_i32, b);
  }
  gguf_builder& f32(std::string_view key, float v) {
    std::string b;
    put_u32(b, std::bit_cast<std::uint32_t>(v));
    return raw(key, t_f32, b);
  }
  gguf_builder& u8(std::string_view key, std::uint8_t v) {
    return raw(key, t_u8, std::string(1, static_cast<char>(v)));
  }
  gguf_builder& boolean(std::string_view key, bool v) {
    return raw(key, t_bool, std::string(1, v ? '\1' : '\0'));
  }
  gguf_builder& str(std::string_view key, std::string_view v) {
    std::string b;
    put_str(b, v);
    return raw(key, t_str, b);
  }
  gguf_builder& i32_array(std::string_view key, const std::vector<std::int32_t>& v) {
    std::string b;
    // An array value is the element type code, a u64 element count, then each element in its
    // scalar encoding with no type code of its own.
    put_u32(b, t_i32);
    put_u64(b, v.size());
    for (auto x : v) put_u32(b, static_cast<std::uint32_t>(x));
    return raw(key, t_arr, b);
  }
  gguf_builder& str_array(std::string_view key, const std::vector<std::string>& v) {
    std::string b;
    put_u32(b, t_str);
    put_u64(b, v.size());
    for (const auto& x : v) put_str(b, x);
    return raw(key, t_arr, b);
  }
  gguf_builder& f32_array(std::string_view key, const std::vector<float>& v) {
    std::string b;
    put_u32(b, t_f32);
    put_u64(b, v.size());
    for (auto x : v) put_u32(b, std::bit_cast<std::uint32_t>(x));
    return raw(key, t_arr, b);
  }

  // The file: magic, version, tensor count 0, entry count, entries.
  std::string bytes(std::uint32_t version = 3) const {
    std::string out = "GGUF";
    put_u32(out, version);
    put_u64(out, 0);
    // count_ counts raw calls, so a repeated key still adds to the declared entry count.
    put_u64(out, count_);
    out += body_;
    return out;
  }

 private:
  std::string body_;
  std::uint64_t count_ = 0;
};

// Views the bytes in place; the span is valid only while the viewed string's storage lives.
inline std::span<const std::uint8_t> as_u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace cvn::fixture
