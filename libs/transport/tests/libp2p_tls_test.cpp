// The checks of a peer's libp2p certificate, on certificates made faulty one
// way at a time.
#include <gtest/gtest.h>

#include "../src/libp2p_tls.hpp"

namespace cvn::transport::detail {
namespace {

// Fills every byte of the seed with b, so each b gives a repeatable identity. The tests use a
// different b in each case so that no two of them share a key.
identity::key_pair key_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return identity::key_pair::from_seed(s);
}

// Converts the PEM text into the DER bytes the verifier takes. EXPECT_TRUE is used because
// ASSERT_TRUE only works in functions that return void.
std::vector<std::uint8_t> der_of(const certificate_pem& pem) {
  auto der = certificate_pem_to_der(pem.certificate);
  EXPECT_TRUE(der);
  return {der->begin(), der->end()};
}

// The lambda captures k by reference, so the key pair must outlive the returned signer. Every
// caller passes a local that lives through make_certificate.
auto signer(const identity::key_pair& k) {
  return [&k](std::span<const std::uint8_t> msg) {
    auto sig = k.sign(msg);
    return std::vector<std::uint8_t>(sig->begin(), sig->end());
  };
}

TEST(Libp2pCertificate, OwnCertificateVerifiesToTheIdentityKey) {
  const auto id = key_of(3);
  auto pem = make_libp2p_certificate(id);
  ASSERT_TRUE(pem);
  auto key = verify_libp2p_certificate(der_of(*pem));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, id.public_key());
}

TEST(Libp2pCertificate, AcceptsExtensionNotMarkedCritical) {
  const auto id = key_of(4);
  certificate_recipe r;
  r.extension.public_key = encode_libp2p_public_key(id.public_key());
  r.extension_critical = false;
  auto pem = make_certificate(r, signer(id));
  ASSERT_TRUE(pem);
  EXPECT_TRUE(verify_libp2p_certificate(der_of(*pem)));
}

// One way of spoiling a certificate. spoil edits the recipe and may set signer_key to null to
// request a signature by another identity. want is the exact error text expected from
// verify_libp2p_certificate, and name becomes the test's suffix.
struct libp2p_tls_refusal {
  const char* name;
  std::function<void(certificate_recipe&, identity::key_pair*& signer_key)> spoil;
  std::string want;
};

class CertificateRefusal : public ::testing::TestWithParam<libp2p_tls_refusal> {};

TEST_P(CertificateRefusal, NamesWhatFailed) {
  auto id = key_of(5);
  auto other = key_of(6);
  // By default the certificate is signed by the identity whose key is in the extension, so only
  // the spoil step makes it faulty.
  identity::key_pair* sign_with = &id;
  certificate_recipe r;
  r.extension.public_key = encode_libp2p_public_key(id.public_key());
  GetParam().spoil(r, sign_with);
  // A null key from spoil means signing with key_of(6). Its signature cannot match the key_of(5)
  // public key written into the extension.
  if (sign_with == nullptr) sign_with = &other;
  auto pem = make_certificate(r, signer(*sign_with));
  ASSERT_TRUE(pem);
  auto got = verify_libp2p_certificate(der_of(*pem));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), GetParam().want);
}

// Each row spoils exactly one thing. The final lambda turns a row's name into the test name, so a
// failure reads as CertificateRefusal, the instantiation name and, for example, expired.
INSTANTIATE_TEST_SUITE_P(
    Checks, CertificateRefusal,
    ::testing::Values(
        libp2p_tls_refusal{"signed_by_another_identity", [](certificate_recipe&, identity::key_pair*& k) { k = nullptr; },
                "the identity key's signature over the certificate key does not verify"},
        libp2p_tls_refusal{"expired",
                [](certificate_recipe& r, identity::key_pair*&) {
                  // Both ends of the validity window lie in the past, so the period check fails
                  // whatever the other fields hold.
                  r.not_before = "20000101000000Z";
                  r.not_after = "20010101000000Z";
                },
                "peer certificate is outside its validity period"},
        libp2p_tls_refusal{"not_yet_valid", [](certificate_recipe& r, identity::key_pair*&) { r.not_before = "40000101000000Z"; },
                "peer certificate is outside its validity period"},
        libp2p_tls_refusal{"other_critical_extension",
                [](certificate_recipe& r, identity::key_pair*&) { r.extra_critical_extension = true; },
                "peer certificate has an unsupported critical extension"},
        libp2p_tls_refusal{"rsa_style_key_type",
                [](certificate_recipe& r, identity::key_pair*&) { r.extension.public_key[1] = 0x00; },
                "the libp2p identity key is not an Ed25519 key"},
        libp2p_tls_refusal{"truncated_key",
                [](certificate_recipe& r, identity::key_pair*&) { r.extension.public_key.pop_back(); },
                "the libp2p public key is not a well-formed key record"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Libp2pCertificate, RefusesCorruptedSelfSignature) {
  auto pem = make_libp2p_certificate(key_of(7));
  ASSERT_TRUE(pem);
  auto der = der_of(*pem);
  // Flipping one bit leaves the DER structure parseable, so the refusal comes from the
  // self-signature check and not from parsing.
  der[der.size() - 5] ^= 0x01;  // inside the ECDSA signature at the end
  auto got = verify_libp2p_certificate(der);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "peer certificate is not signed by its own key");
}

TEST(Libp2pCertificate, RefusesGarbageAndTrailingBytes) {
  EXPECT_FALSE(verify_libp2p_certificate(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00}));
  auto pem = make_libp2p_certificate(key_of(8));
  ASSERT_TRUE(pem);
  auto der = der_of(*pem);
  // One extra zero byte after an otherwise valid certificate must be refused, so the parser
  // requires the input to end exactly where the certificate ends.
  der.push_back(0);
  auto got = verify_libp2p_certificate(der);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "peer certificate is not well-formed");
}

// A certificate that passed is taken as passed by the table, but never past
// the end of its validity.
TEST(VerifiedCertificates, APassedCertificateIsNotTakenPastItsValidity) {
  using namespace std::chrono_literals;
  const auto id = key_of(9);
  certificate_recipe r;
  r.extension.public_key = encode_libp2p_public_key(id.public_key());
  // The end of validity is set so the test can place the clock just either side of it.
  r.not_after = "20300101000000Z";
  auto pem = make_certificate(r, signer(id));
  ASSERT_TRUE(pem);
  const auto der = der_of(*pem);
  const auto minute_before_end = std::chrono::system_clock::from_time_t(1893456000 - 60);  // 2029-12-31T23:59:00Z

  // The same DER bytes are checked three times: a minute before the end, thirty seconds before,
  // and one second after. Only the first two pass, even though an earlier check already succeeded.
  verified_certificates table;
  for (const auto at : {minute_before_end, minute_before_end + 30s}) {
    auto key = table.verify(der, at);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, id.public_key());
  }
  // minute_before_end plus 61 s is one second past not_after, so the earlier pass must not carry
  // over.
  auto late = table.verify(der, minute_before_end + 61s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "peer certificate is outside its validity period");
}

}  // namespace
}  // namespace cvn::transport::detail
