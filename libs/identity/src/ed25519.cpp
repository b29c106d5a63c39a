/*
 * Keeps Ed25519 keys on top of OpenSSL's EVP interface, adding a point check OpenSSL does not do.
 * verifying_key::from_bytes accepts only bytes that decodes_to_point proves to be a curve point.
 * verify builds a new EVP_PKEY from those bytes on each call. key_pair keeps the seed, the derived
 * public key and an OpenSSL private key made from the seed. Copies rebuild that key from the seed,
 * while moves hand it over and wipe the source's seed. Allocation failures inside OpenSSL become
 * std::bad_alloc, which is_ed25519_point turns into false.
 */
#include "cvn/identity/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <new>

namespace cvn::identity {
namespace {

struct bn_free {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct bn_ctx_free {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// Every BIGNUM is owned by a unique_ptr, so a throw partway through decodes_to_point frees all of
// them.
bn_ptr bn() {
  bn_ptr b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

bn_ptr bn_dec(const char* text) {
  BIGNUM* b = nullptr;
  if (BN_dec2bn(&b, text) == 0) throw std::bad_alloc();
  return bn_ptr(b);
}

// RFC 8032 section 5.1.3, steps 1 to 4, in arbitrary-precision arithmetic.
// Speed does not matter here: a key is checked once when a peer id is read.
bool decodes_to_point(std::span<const std::uint8_t, 32> bytes) {
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  static constexpr const char* p_dec =
      "57896044618658097711785492504343953926634992332820282019728792003956564819949";
  static constexpr const char* d_dec =
      "37095705934669439343138083508754565189542113879843219016388785533085940283555";
  const auto p = bn_dec(p_dec);
  const auto d = bn_dec(d_dec);

  std::array<std::uint8_t, 32> y_le{};
  std::copy(bytes.begin(), bytes.end(), y_le.begin());
  // Bit 7 of the last byte is the sign of x, and the other 255 bits are y, little-endian.
  const int x_sign = y_le[31] >> 7;
  y_le[31] &= 0x7f;
  auto y = bn();
  if (!BN_lebin2bn(y_le.data(), 32, y.get())) throw std::bad_alloc();
  // A y of p or more is not a canonical encoding, so it is refused even though it reduces to a
  // field element.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  auto one = bn();
  BN_one(one.get());
  auto y2 = bn(), u = bn(), v = bn();
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());  // u = y^2 - 1
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());  // v = d y^2 + 1

  // x = u v^3 (u v^7)^((p-5)/8)
  auto v3 = bn(), v7 = bn(), t = bn(), e = bn(), x = bn();
  BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());
  // The exponent (p - 5) / 8 is formed by subtracting 5 and shifting right by 3. p - 5 is a
  // multiple of 8, so no bits are lost.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());

  // v x^2 must be u or -u.
  auto vx2 = bn(), neg_u = bn();
  BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), v.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
  // The candidate x is a root when v x^2 = u. If v x^2 = -u, multiplying by a square root of -1
  // corrects it. Any other value means u / v has no square root, so no point has this y.
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), neg_u.get()) != 0) return false;
    // x *= 2^((p-1)/4), a square root of -1.
    auto two = bn();
    BN_set_word(two.get(), 2);
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    BN_mod_exp(t.get(), two.get(), e.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());
  }
  // x = 0 has no negative; a set sign bit then names no point.
  if (BN_is_zero(x.get()) && x_sign == 1) return false;
  return true;
}

// OpenSSL derives the public key from the raw seed. A null result is reported as bad_alloc, which
// from_seed passes to its caller.
EVP_PKEY* new_private_key(std::span<const std::uint8_t, 32> seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!k) throw std::bad_alloc();
  return k;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, ed25519_public_key_size> bytes) noexcept {
  try {
    return decodes_to_point(bytes);
  } catch (...) {
    return false;
  }
}

result<verifying_key, key_errc> verifying_key::from_bytes(
    std::span<const std::uint8_t, ed25519_public_key_size> bytes) {
  // The key is checked before its bytes are copied, so a verifying_key never holds an off-curve
  // key.
  if (!is_ed25519_point(bytes)) return unexpected(key_errc::not_on_curve);
  ed25519_public_key b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return verifying_key(b);
}

bool verifying_key::verify(std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) const noexcept {
  if (signature.size() != ed25519_signature_size) return false;
  // The key object is built per call from bytes_, so a verifying_key holds no OpenSSL state.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  // Ed25519 in OpenSSL takes no digest (the nullptr type) and signs or verifies the whole message
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only 1 means a valid signature. Zero and the negative error codes both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool verifying_key::verify(std::string_view message,
                           std::span<const std::uint8_t> signature) const noexcept {
  return verify({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, signature);
}

void key_pair::pkey_free::operator()(evp_pkey_st* k) const noexcept { EVP_PKEY_free(k); }

key_pair key_pair::from_seed(std::span<const std::uint8_t, ed25519_seed_size> seed) {
  key_pair kp;
  std::copy(seed.begin(), seed.end(), kp.seed_.begin());
  kp.pkey_.reset(new_private_key(seed));
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(kp.pkey_.get(), kp.public_.data(), &len) != 1 ||
      len != kp.public_.size())
    throw std::bad_alloc();
  return kp;
}

key_pair::key_pair(const key_pair& other) : seed_(other.seed_), public_(other.public_) {
  // The copy builds its own EVP_PKEY from the seed rather than sharing one. A moved-from source
  // has none, and then neither does the copy.
  if (other.pkey_) pkey_.reset(new_private_key(seed_));
}

key_pair& key_pair::operator=(const key_pair& other) {
  // The temporary copy is moved in, so a failed copy leaves *this unchanged.
  if (this != &other) *this = key_pair(other);
  return *this;
}

key_pair::key_pair(key_pair&& other) noexcept
    : seed_(other.seed_), public_(other.public_), pkey_(std::move(other.pkey_)) {
  // The source's pkey_ is now null, so signing with it returns signing_failed, and its seed is
  // zeroed.
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

key_pair& key_pair::operator=(key_pair&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    pkey_ = std::move(other.pkey_);
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

key_pair::~key_pair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

verifying_key key_pair::verifying() const {
  // A public key derived from a seed is always a curve point.
  return *verifying_key::from_bytes(public_);
}

result<ed25519_signature, key_errc> key_pair::sign(std::span<const std::uint8_t> message) const {
  // A moved-from pair has no key object and reaches this branch.
  if (!pkey_) return unexpected(key_errc::signing_failed);
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1)
    return unexpected(key_errc::signing_failed);
  ed25519_signature sig{};
  std::size_t len = sig.size();
  // The length check treats any output shorter than 64 bytes as a failure.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    return unexpected(key_errc::signing_failed);
  return sig;
}

result<ed25519_signature, key_errc> key_pair::sign(std::string_view message) const {
  return sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

result<key_pair, key_errc> generate_identity() {
  ed25519_seed seed{};
  // RAND_priv_bytes draws from OpenSSL's generator for private values. Any result other than 1 is
  // a failure.
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return unexpected(key_errc::random_source_failed);
  auto kp = key_pair::from_seed(seed);
  // from_seed has copied the seed into the pair, so the local copy is zeroed before returning. A
  // bad_alloc from from_seed is thrown, not returned as a key_errc.
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

}  // namespace cvn::identity
