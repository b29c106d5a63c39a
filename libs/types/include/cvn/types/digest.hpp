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

struct evp_md_ctx_st;  // OpenSSL's digest context, kept out of this header

namespace cvn {

using sha256_digest = std::array<std::uint8_t, 32>;
using sha512_digest = std::array<std::uint8_t, 64>;

sha256_digest sha256(std::span<const std::uint8_t> data) noexcept;
sha256_digest sha256(std::string_view data) noexcept;
sha512_digest sha512(std::span<const std::uint8_t> data) noexcept;

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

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
