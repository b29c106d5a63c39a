/*
 * Computes SHA-256 and SHA-512 through OpenSSL's EVP interface, either in one call or
 * incrementally with sha256_hasher, and converts between bytes and hexadecimal text. The one-shot
 * functions end the process on an OpenSSL failure rather than return a wrong digest. The hasher
 * owns an EVP context freed by its deleter and restarts it after each finish.
 */
#include "cvn/types/digest.hpp"

#include <openssl/evp.h>

#include <exception>
#include <new>

namespace cvn {
namespace {

// N must match the output size of `md` (32 for SHA-256, 64 for SHA-512); the length written to n
// is not checked against it.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, const void* data, std::size_t len) noexcept {
  std::array<std::uint8_t, N> out{};
  unsigned int n = 0;
  // EVP_Digest only fails on allocation failure, which is a fault.
  if (EVP_Digest(data, len, out.data(), &n, md, nullptr) != 1) std::terminate();
  return out;
}

}  // namespace

sha256_digest sha256(std::span<const std::uint8_t> data) noexcept {
  return one_shot<32>(EVP_sha256(), data.data(), data.size());
}

sha256_digest sha256(std::string_view data) noexcept {
  return one_shot<32>(EVP_sha256(), data.data(), data.size());
}

sha512_digest sha512(std::span<const std::uint8_t> data) noexcept {
  return one_shot<64>(EVP_sha512(), data.data(), data.size());
}

// Writes two lowercase digits per byte, high nibble first: 0xAB gives "ab", an empty span gives
// "".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// Accepts upper and lower case digits. Every character is checked before the length, so "zz1"
// reports invalid_digit at offset 0 rather than odd_length, and "abc" reports odd_length at offset
// 3; error_offset may be null.
result<std::vector<std::uint8_t>, hex_errc> from_hex(std::string_view text, std::size_t* error_offset) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      if (error_offset != nullptr) *error_offset = i;
      return unexpected(hex_errc::invalid_digit);
    }
  }
  if (text.size() % 2 != 0) {
    if (error_offset != nullptr) *error_offset = text.size();
    return unexpected(hex_errc::odd_length);
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

void sha256_hasher::ctx_free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

// Throws std::bad_alloc when the context cannot be created or initialised, so a constructed hasher
// always holds a ready SHA-256 context.
sha256_hasher::sha256_hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void sha256_hasher::update(std::span<const std::uint8_t> data) noexcept {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

void sha256_hasher::update(std::string_view data) noexcept {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

// Re-initialises the context after reading the digest, so the same hasher starts a fresh digest:
// update("a"), finish, update("b"), finish gives the SHA-256 of "b" alone.
sha256_digest sha256_hasher::finish() noexcept {
  sha256_digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  return out;
}

}  // namespace cvn
