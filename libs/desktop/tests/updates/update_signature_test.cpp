/*
 * Tests minisign checking of a release: parsing a public key and a signature file, verifying the
 * release bytes against them, and reading the version from the trusted comment. A test signer from
 * the support header makes fresh keys and signature files. Its options can forge the claimed key
 * id or use the unhashed kind, so each refusal code is reached by a file that differs from a good
 * one in one way.
 */
#include "cvn/desktop/updates/update_signature.hpp"

#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace cvn::desktop {
namespace {

using test::bytes_of;
using test::release_signer;

TEST(UpdateSignature, VerifiesAndReadsTheSignedVersion) {
  release_signer signer;
  const std::string release = "release bytes";
  auto key = parse_minisign_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << display_text(key.error());
  EXPECT_EQ(key->key_id, signer.key_id());
  auto sig = parse_minisign_signature(signer.sign(release, release_signer::comment_for("0.2.43")));
  ASSERT_TRUE(sig) << display_text(sig.error());
  // On success, verify_minisign yields the trusted comment text, which signed_version then
  // searches.
  auto comment = verify_minisign(bytes_of(release), *sig, *key);
  ASSERT_TRUE(comment) << display_text(comment.error());
  EXPECT_EQ(signed_version(*comment), "0.2.43");
  // The bare key line is a key too.
  EXPECT_TRUE(parse_minisign_public_key(signer.public_key_file().substr(signer.public_key_file().find('\n') + 1)));
}

// One verification case: the bytes offered as the release, the signature file text, and the error
// code expected.
struct refusal {
  const char* name;
  std::string release;  // what is verified; the signature is over "release bytes"
  std::string signature;
  signature_errc want;
};

TEST(UpdateSignature, Refusals) {
  release_signer signer;
  release_signer stranger;
  const std::string release = "release bytes";
  const auto key = *parse_minisign_public_key_base64(signer.public_key_base64());
  const auto comment = release_signer::comment_for("0.2.43");
  const auto good = signer.sign(release, comment);

  std::string flipped_comment = good;
  // Only the trusted comment changes; the signature line over the release bytes is left as signed.
  flipped_comment.replace(flipped_comment.find("0.2.43"), 6, "0.2.44");
  release_signer::options legacy;
  legacy.prehashed = false;
  release_signer::options other_id;
  other_id.claimed_id = stranger.key_id();

  // The key id is compared before the signature. A foreign id gives other_key even when our key
  // signed, while a stranger's signature under our id gets as far as the signature check and fails
  // there. The edited comment is refused on the global signature, not on the release one.
  const std::vector<refusal> cases = {
      {"flipped_byte", "releasf bytes", good, signature_errc::invalid_signature},
      {"other_key_id", release, stranger.sign(release, comment), signature_errc::other_key},
      {"other_key_claiming_our_id", release, [&] {
         release_signer::options o;
         o.claimed_id = signer.key_id();
         return stranger.sign(release, comment, o);
       }(), signature_errc::invalid_signature},
      {"our_key_claiming_another_id", release, signer.sign(release, comment, other_id), signature_errc::other_key},
      {"legacy_unhashed_kind", release, signer.sign(release, comment, legacy), signature_errc::legacy_unhashed},
      {"edited_trusted_comment", release, flipped_comment, signature_errc::invalid_global_signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_minisign_signature(c.signature);
    ASSERT_TRUE(sig) << display_text(sig.error());
    auto r = verify_minisign(bytes_of(c.release), *sig, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.want);
  }
}

TEST(UpdateSignature, MalformedFiles) {
  release_signer signer;
  const auto good = signer.sign("x", "version:1.0.0");
  // Splits the good file into its four lines: untrusted comment, signature, trusted comment and
  // global signature. The file ends with a line feed, which the truncated case at the end of the
  // test relies on.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::string_view rest = good;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      out.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    return out;
  }();
  // Each of these must be refused as malformed: empty text, a lone signature line, a missing or
  // short line, bad base64, and a signature line of the full 74 bytes whose leading kind bytes are
  // not a known kind.
  const std::vector<std::string> bad = {
      "",
      lines[1],
      lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n",                      // no trusted comment line
      lines[0] + "\n" + "AAAA\n" + lines[2] + "\n" + lines[3] + "\n",           // short signature line
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + "*not base64*\n",   // global line
      "untrusted comment: x\n" + test::b64(std::string(74, 'Z')) + "\n" + lines[2] + "\n" + lines[3],  // "ZZ" kind
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto r = parse_minisign_signature(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, signature_errc::malformed_signature);
  }
  // Carriage returns and a missing final line feed are tolerated.
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(parse_minisign_signature(crlf));
  EXPECT_TRUE(parse_minisign_signature(good.substr(0, good.size() - 1)));

  EXPECT_EQ(parse_minisign_public_key_base64("not base64!").error().code, signature_errc::malformed_key);
  // A decoded key of the full 42-byte size is still refused when its leading kind bytes are not
  // the expected ones.
  EXPECT_EQ(parse_minisign_public_key(test::b64(std::string(42, 'A'))).error().code, signature_errc::malformed_key);
}

TEST(UpdateSignature, SignedVersionItem) {
  // Items are separated by tabs, and only an item that starts with version: counts. An item that
  // merely contains it, or one separated by a space, gives nothing.
  EXPECT_EQ(signed_version("timestamp:1\tfile:a.zip\tversion:0.2.43"), "0.2.43");
  EXPECT_EQ(signed_version("version:1.0.0-rc.1\tfile:a"), "1.0.0-rc.1");
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:9.9.9"), std::nullopt);
  EXPECT_EQ(signed_version("timestamp:1 version:1.0.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

TEST(UpdateSignature, KeyIdTextIsLittleEndianHex) {
  // The eight id bytes are printed last to first as upper-case hex, so the final byte 0xab comes
  // out first as AB.
  EXPECT_EQ(key_id_text({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xab}), "AB07060504030201");
}

}  // namespace
}  // namespace cvn::desktop
