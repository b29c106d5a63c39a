/*
 * Builds and checks the self-signed certificates of the libp2p TLS handshake. make_certificate
 * makes a fresh P-256 key and has the caller's signer sign the signature prefix plus that key's
 * SPKI. It embeds the result in the libp2p extension and self-signs the certificate.
 * check_libp2p_certificate runs the reverse: parse, validity period, self-signature, extension
 * scan, then the identity key's signature over the same message. verified_certificates caches
 * successful checks by exact DER bytes under a mutex, and verified_peer_certificates gives the one
 * process-wide table.
 */
#include "libp2p_tls.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace cvn::transport::detail {
namespace {

// Deleters for unique_ptr, so every OpenSSL object is freed on each of the many early returns
// below.
struct pkey_free { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct x509_free { void operator()(X509* p) const noexcept { X509_free(p); } };
struct bio_free { void operator()(BIO* p) const noexcept { BIO_free(p); } };
struct obj_free { void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); } };
struct octets_free { void operator()(ASN1_OCTET_STRING* p) const noexcept { ASN1_OCTET_STRING_free(p); } };
struct ext_free { void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); } };
struct time_free { void operator()(ASN1_TIME* p) const noexcept { ASN1_TIME_free(p); } };
struct bn_free { void operator()(BIGNUM* p) const noexcept { BN_free(p); } };
struct int_free { void operator()(ASN1_INTEGER* p) const noexcept { ASN1_INTEGER_free(p); } };

using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

// i2d_PUBKEY allocates the DER buffer itself when given a null pointer; it is copied out and then
// freed. An empty vector means failure.
std::vector<std::uint8_t> spki_der(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(key, &buf);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// The exact bytes that are signed and verified: the fixed prefix followed by the SPKI. Both sides
// must build it the same way or no signature verifies.
std::vector<std::uint8_t> handshake_message(const std::vector<std::uint8_t>& spki) {
  std::vector<std::uint8_t> msg(libp2p_tls_signature_prefix.begin(), libp2p_tls_signature_prefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// BIO_get_mem_data exposes the memory BIO's buffer without copying; the string copies it before
// the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

result<certificate_pem, std::string> make_libp2p_certificate(const identity::key_pair& identity) {
  certificate_recipe recipe;
  recipe.extension.public_key = encode_libp2p_public_key(identity.public_key());
  // A failed identity signature becomes an empty vector, which make_certificate reports as "cannot
  // sign the certificate key".
  return make_certificate(std::move(recipe), [&](std::span<const std::uint8_t> msg) {
    auto sig = identity.sign(msg);
    return sig ? std::vector<std::uint8_t>(sig->begin(), sig->end()) : std::vector<std::uint8_t>{};
  });
}

result<certificate_pem, std::string> make_certificate(
    certificate_recipe recipe, const std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>& sign) {
  // A new key on every call, so no two certificates share a certificate key.
  pkey_ptr cert_key(EVP_EC_gen("P-256"));
  if (!cert_key) return unexpected(std::string("cannot make a certificate key"));

  // The identity key signs the certificate key.
  const auto spki = spki_der(cert_key.get());
  if (spki.empty()) return unexpected(std::string("cannot encode the certificate key"));
  // Binds this certificate key to the identity: whoever verifies the extension learns that the
  // identity key approved this exact SPKI.
  recipe.extension.signature = sign(handshake_message(spki));
  if (recipe.extension.signature.empty()) return unexpected(std::string("cannot sign the certificate key"));
  const auto ext_value = encode_signed_key(recipe.extension);

  x509_ptr crt(X509_new());
  // Version value 2 is X.509 v3, which is needed to carry extensions.
  if (!crt || X509_set_version(crt.get(), 2) != 1) return unexpected(std::string("cannot make a certificate"));
  std::array<unsigned char, 20> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return unexpected(std::string("no randomness"));
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and still 20 bytes long
  std::unique_ptr<BIGNUM, bn_free> bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  std::unique_ptr<ASN1_INTEGER, int_free> sn(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  std::unique_ptr<ASN1_TIME, time_free> nb(ASN1_TIME_new()), na(ASN1_TIME_new());
  // With the flag set to 1, the text is read only as a dotted numeric OID, never as a name.
  std::unique_ptr<ASN1_OBJECT, obj_free> oid(OBJ_txt2obj(libp2p_extension_oid.data(), 1));
  std::unique_ptr<ASN1_OCTET_STRING, octets_free> value(ASN1_OCTET_STRING_new());
  // One combined check: any failing step aborts, and the unique_ptrs free whatever was made. The
  // set1 calls copy the times, so nb and na stay owned here.
  if (!sn || !nb || !na || !oid || !value || X509_set_serialNumber(crt.get(), sn.get()) != 1 ||
      ASN1_TIME_set_string(nb.get(), recipe.not_before) != 1 ||
      ASN1_TIME_set_string(na.get(), recipe.not_after) != 1 || X509_set1_notBefore(crt.get(), nb.get()) != 1 ||
      X509_set1_notAfter(crt.get(), na.get()) != 1 || X509_set_pubkey(crt.get(), cert_key.get()) != 1 ||
      ASN1_OCTET_STRING_set(value.get(), ext_value.data(), static_cast<int>(ext_value.size())) != 1)
    return unexpected(std::string("cannot fill the certificate"));
  // Marked critical: a peer that does not know the extension must not accept
  // the certificate as an ordinary one.
  std::unique_ptr<X509_EXTENSION, ext_free> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), recipe.extension_critical ? 1 : 0, value.get()));
  // X509_add_ext adds a copy, so `ext` is still freed by its own unique_ptr.
  if (!ext || X509_add_ext(crt.get(), ext.get(), -1) != 1)
    return unexpected(std::string("cannot add the libp2p extension"));
  // A second critical extension, which check_libp2p_certificate rejects because it accepts no
  // critical extension but the libp2p one.
  if (recipe.extra_critical_extension) {
    std::unique_ptr<X509_EXTENSION, ext_free> bc(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE"));
    if (!bc || X509_add_ext(crt.get(), bc.get(), -1) != 1) return unexpected(std::string("cannot add an extension"));
  }
  if (X509_sign(crt.get(), cert_key.get(), EVP_sha256()) <= 0)
    return unexpected(std::string("cannot sign the certificate"));

  std::unique_ptr<BIO, bio_free> cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // The private key is written as unencrypted PEM, since no cipher is given.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), crt.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), cert_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return unexpected(std::string("cannot write the certificate"));
  return certificate_pem{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

namespace {

// What a certificate that passed the check yields: its identity key and the
// end of its validity.
struct checked_certificate {
  // The identity key taken from the libp2p extension.
  ed25519_public_key identity;
  // notAfter as seconds since the epoch, in UTC.
  std::time_t not_after = 0;
};

result<checked_certificate, std::string> check_libp2p_certificate(std::span<const std::uint8_t> der,
                                                                  std::time_t now) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p past what it parsed, so p short of the end means trailing bytes after the
  // certificate, which are rejected.
  x509_ptr crt(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!crt || p != der.data() + der.size()) return unexpected(std::string("peer certificate is not well-formed"));
  std::tm not_after{};
  // X509_cmp_time returns -1 for earlier, 1 for later and 0 on error. So notBefore must be
  // strictly before now and notAfter strictly after it, and an unreadable time fails either test.
  if (X509_cmp_time(X509_get0_notBefore(crt.get()), &now) >= 0 ||
      X509_cmp_time(X509_get0_notAfter(crt.get()), &now) <= 0 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(crt.get()), &not_after) != 1)
    return unexpected(std::string("peer certificate is outside its validity period"));
  // X509_get0_pubkey returns a borrowed key, not freed here, and checks that the certificate is
  // signed by its own key.
  EVP_PKEY* cert_key = X509_get0_pubkey(crt.get());
  if (!cert_key || X509_verify(crt.get(), cert_key) != 1)
    return unexpected(std::string("peer certificate is not signed by its own key"));

  std::unique_ptr<ASN1_OBJECT, obj_free> oid(OBJ_txt2obj(libp2p_extension_oid.data(), 1));
  const ASN1_OCTET_STRING* ext_value = nullptr;
  // Exactly one libp2p extension is allowed. Other extensions are ignored unless they are marked
  // critical.
  for (int i = 0; i < X509_get_ext_count(crt.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(crt.get(), i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) == 0) {
      if (ext_value) return unexpected(std::string("peer certificate repeats the libp2p extension"));
      ext_value = X509_EXTENSION_get_data(ext);
    } else if (X509_EXTENSION_get_critical(ext)) {
      return unexpected(std::string("peer certificate has an unsupported critical extension"));
    }
  }
  if (!ext_value) return unexpected(std::string("peer certificate lacks the libp2p extension"));
  // The extension's octets decode into the encoded identity key and its signature.
  auto signed_ = decode_signed_key(
      {ASN1_STRING_get0_data(ext_value), static_cast<std::size_t>(ASN1_STRING_length(ext_value))});
  if (!signed_) return unexpected(std::string(display_text(signed_.error())));
  auto identity = decode_libp2p_public_key(signed_->public_key);
  if (!identity) return unexpected(std::string(display_text(identity.error())));

  // The identity bytes must decode to an Ed25519 point before any signature is checked against
  // them.
  auto id_key = identity::verifying_key::from_bytes(*identity);
  if (!id_key) return unexpected(std::string("the identity key is not an Ed25519 point"));
  // The SPKI is recomputed from the parsed certificate key, so the signature must cover the key
  // that actually self-signed this certificate.
  if (!id_key->verify(handshake_message(spki_der(cert_key)), signed_->signature))
    return unexpected(std::string("the identity key's signature over the certificate key does not verify"));
  // timegm reads the broken-down time as UTC.
  return checked_certificate{*identity, timegm(&not_after)};
}

}  // namespace

result<ed25519_public_key, std::string> verify_libp2p_certificate(std::span<const std::uint8_t> der) {
  // Uses the current time and neither reads nor fills the cache.
  auto checked = check_libp2p_certificate(der, std::time(nullptr));
  if (!checked) return unexpected(std::move(checked.error()));
  return checked->identity;
}

result<ed25519_public_key, std::string> verified_certificates::verify(std::span<const std::uint8_t> der,
                                                                      std::chrono::system_clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // A hit needs an unexpired entry with byte-for-byte equal DER; the scan is linear over at most
    // max_verified_certificates entries.
    for (const auto& e : entries_)
      if (now < e.good_until && std::equal(e.der.begin(), e.der.end(), der.begin(), der.end())) return e.identity;
  }
  // Runs with the lock released, so a slow check does not block lookups. Two threads may then
  // check the same DER, and the later insert replaces the earlier one.
  auto checked = check_libp2p_certificate(der, std::chrono::system_clock::to_time_t(now));
  if (!checked) return unexpected(std::move(checked.error()));
  // Compared as seconds: a far validity end (the year 4096) does not fit the
  // clock's nanoseconds.
  auto good_until = now + verified_certificate_hold;
  // The hold is cut short at the certificate's end. With now at 12:00 and notAfter at 12:05, the
  // entry serves until 12:05; with a notAfter far in the future, it serves until 12:10.
  if (checked->not_after < std::chrono::system_clock::to_time_t(good_until))
    good_until = std::chrono::system_clock::from_time_t(checked->not_after);
  std::lock_guard lock(mutex_);
  // Removes expired entries and any earlier entry for the same bytes, so one certificate never has
  // two entries.
  std::erase_if(entries_, [&](const entry& e) {
    return now >= e.good_until || std::equal(e.der.begin(), e.der.end(), der.begin(), der.end());
  });
  entries_.push_back({std::vector<std::uint8_t>(der.begin(), der.end()), checked->identity, good_until});
  while (entries_.size() > max_verified_certificates) entries_.pop_front();
  return checked->identity;
}

verified_certificates& verified_peer_certificates() {
  // A function-local static, initialized once even when several threads call this first.
  static verified_certificates table;
  return table;
}

result<std::string, std::string> certificate_pem_to_der(const std::string& pem) {
  // BIO_new_mem_buf reads pem in place without copying. Only the first certificate in the text is
  // read.
  std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  x509_ptr crt(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!crt) return unexpected(std::string("not a PEM certificate"));
  unsigned char* buf = nullptr;
  // i2d_X509 allocates the DER buffer itself; it is copied into the string and then freed.
  const int n = i2d_X509(crt.get(), &buf);
  if (n <= 0) return unexpected(std::string("cannot encode the certificate"));
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

}  // namespace cvn::transport::detail
