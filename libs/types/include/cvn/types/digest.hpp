#pragma once
// SHA-256 and SHA-512 digests and lowercase hex, the forms every record that
// names a file, a body or a key is built from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/result.hpp"

struct evp_md_ctx_st;  // OpenSSL's digest context, kept out of this header

namespace cvn {

using sha256_digest = std::array<std::uint8_t, 32>;
using sha512_digest = std::array<std::uint8_t, 64>;

sha256_digest sha256(std::span<const std::uint8_t> data) noexcept;
sha256_digest sha256(std::string_view data) noexcept;
sha512_digest sha512(std::span<const std::uint8_t> data) noexcept;

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Hexadecimal digits of either case back to bytes. Fails on an odd number of
// digits or a character that is not a digit; `error_offset` (if given) then
// receives the position of the offending character (the length for an odd
// count).
enum class hex_errc { odd_length = 1, invalid_digit };
constexpr std::string_view display_text(hex_errc e) noexcept {
  switch (e) {
    case hex_errc::odd_length: return "odd number of hex digits";
    case hex_errc::invalid_digit: return "invalid hex digit";
  }
  return "unknown error";
}
result<std::vector<std::uint8_t>, hex_errc> from_hex(std::string_view text,
                                                     std::size_t* error_offset = nullptr);

// Lowercase hex of the SHA-256 of `data`: 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class sha256_hasher {
 public:
  sha256_hasher();
  sha256_hasher(const sha256_hasher&) = delete;
  sha256_hasher& operator=(const sha256_hasher&) = delete;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept;
  // Ends the computation; the hasher starts over afterwards.
  sha256_digest finish() noexcept;

 private:
  struct ctx_free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ctx_free> ctx_;
};

}  // namespace cvn
