/*
 * Tests how session records are signed and verified. A signing text is the record's members
 * written as sorted compact JSON without the signature member, and it is signed with Ed25519 and
 * carried as padded standard base64. The tests pin the requester fixture's sender, peer id,
 * signing text and signature. They also show that null members are signed, and they fix the order
 * of the checks in proposal verification: sender, then base64, then length, then signature.
 * Finally they check the pin commitment hash and the generation-params hash, which refuses
 * parameters that are not integral, and they show that only objects without floating-point numbers
 * have a signing text.
 */
#include "cvn/session/signing.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include "cvn/types/base64.hpp"
#include "cvn/testkit/session_fixtures.hpp"

namespace cvn::session {
namespace {

using json = nlohmann::json;
using namespace test;

// Computed with Python from seed 01..20: the public key is 79b5562e…9664,
// its SHA-256 the sender id, and
//   Ed25519PrivateKey.from_private_bytes(seed).sign(signing_text)
// in standard base64 the signature.
TEST(Signing, PinCarrierMatchesTheGoldenSignature) {
  const auto k = requester_keys();
  const auto c = pin_carrier(k);
  // The sender and the peer id are both derived from the requester key, so they are fixed strings.
  EXPECT_EQ(c.sender, "65b60673d6ed884bf01c2c222d82ada0740f29ac3355d6a925c81f17f47a27b8");
  EXPECT_EQ(peer_of(k), "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf");
  // The signing text has sorted keys and no signature member.
  EXPECT_EQ(
      pin_carrier_signing_text(c).value(),
      R"({"deadline_ms":30000,"generation_params_hash":"7a490ee51ceb549b8bebf3d5605fc42bcf006dfcbb1ed6fd201efc5ed92e5b11",)"
      R"("nonce":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f","pin_commitment":"34fb5c825de7ca4aea6e712f19d439c1da0c92c37b423936c5f618545ca4fa1f",)"
      R"("profile_id":"cvn1:abababababababababababababababababababababababababababababababab","prompt_tokens":[1,2],)"
      R"("protocol_version":"cvn-cooperative-v1","round":0,"sender":"65b60673d6ed884bf01c2c222d82ada0740f29ac3355d6a925c81f17f47a27b8",)"
      R"("seq":1,"session_id":"vd-00112233445566778899aabbccddeeff"})");
  EXPECT_EQ(c.signature, "mYQB0jiWlaHKdV/RssUXcSYD+xYGyuv1N2qjWqtiWHtt1os76dHxhcCJS9kMpl6HFIWDVLOIGv3C/O1UfhcmAQ==");
  EXPECT_TRUE(verify_pin_carrier_signature(c, k.verifying()));
  // The signature member is never signed, whatever it holds.
  auto other = c;
  // Even a signature holding quoted text leaves the signing text unchanged.
  other.signature = "\"signature\"";
  EXPECT_EQ(pin_carrier_signing_text(other).value(), pin_carrier_signing_text(c).value());
}

TEST(Signing, AResultIsSignedWithItsNullMembers) {
  const auto v = verifier_keys();
  // Accepting all 3 tokens without a correction leaves both optional members null.
  auto r = result_for(proposal(requester_keys()), 3, std::nullopt, v);
  ASSERT_FALSE(r.divergence_point);
  ASSERT_FALSE(r.correction);
  EXPECT_NE(verify_drafts_result_signing_text(r).value().find(R"("correction":null,"divergence_point":null)"),
            std::string::npos);
  // The verifier signed the text including the null members, so verification with its key
  // succeeds.
  ASSERT_TRUE(verify_verify_drafts_result_signature(r, v.verifying()));

  // A signer that left the null members out signed other bytes.
  auto value = verify_result_value(r);
  value.erase("correction");
  value.erase("divergence_point");
  auto without_nulls = signing_text(value).value();
  // The new signature is valid Ed25519 over the text without the nulls, but verification rebuilds
  // the text with them and gets different bytes.
  r.signature = base64_encode(v.sign(without_nulls).value(), base64_alphabet::standard, true);
  auto got = verify_verify_drafts_result_signature(r, v.verifying());
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "bad_signature");
}

// The base64 symbol after `c`: for the last symbol before "==", whose low
// four bits are unused, it sets an unused bit.
char next_symbol(char c) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The character c must not be '/', the last symbol, or the lookup runs past the alphabet.
  return alphabet[alphabet.find(c) + 1];
}

TEST(Signing, VerifyChecksRunInOrder) {
  const auto k = requester_keys();
  const auto good = proposal(k);
  // A 64-byte signature encodes to 88 characters. The last group carries one byte, as two symbols
  // followed by "==", so index 85 is the final data symbol.
  const auto sig = base64_decode(good.signature, base64_alphabet::standard, base64_padding::required).value();
  std::string upper = good.sender;
  // Only the case of the hex sender changes, and the sender comparison is exact.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // short_sig and long_sig are 63 and 65 bytes, one either side of the required 64.
  std::vector<std::uint8_t> short_sig(sig.begin(), sig.end() - 1);
  std::vector<std::uint8_t> long_sig = sig;
  long_sig.push_back(0);

  struct refusal {
    const char* name;
    std::function<void(draft_window_proposal&)> edit;  // applied after signing
    std::string text;
  };
  const std::vector<refusal> cases = {
      {"upper_case_sender", [&](auto& p) { p.sender = upper; },
       "verify_drafts sender is not the authenticated session key"},
      {"wrong_sender_and_signature",
       [&](auto& p) {
         p.sender = sender_of(stranger_keys());
         p.signature = "AAAA";
       },
       "verify_drafts sender is not the authenticated session key"},
      {"padding_removed", [&](auto& p) { p.signature.resize(86); }, "verify_drafts signature is not valid base64"},
      {"outside_alphabet", [](auto& p) { p.signature[0] = '-'; }, "verify_drafts signature is not valid base64"},
      {"unused_bits_set", [&](auto& p) { p.signature[85] = next_symbol(p.signature[85]); },
       "verify_drafts signature is not valid base64"},
      {"63_bytes", [&](auto& p) { p.signature = base64_encode(short_sig, base64_alphabet::standard, true); },
       "verify_drafts signature is not 64 bytes"},
      {"65_bytes", [&](auto& p) { p.signature = base64_encode(long_sig, base64_alphabet::standard, true); },
       "verify_drafts signature is not 64 bytes"},
      {"seq", [](auto& p) { ++p.seq; }, "bad_signature"},
      {"deadline_ms", [](auto& p) { ++p.deadline_ms; }, "bad_signature"},
      {"one_token", [](auto& p) { p.window_tokens[1] = 99; }, "bad_signature"},
      {"round", [](auto& p) { ++p.round; }, "bad_signature"},
      {"nonce", [](auto& p) { p.nonce[0] = 'f'; }, "bad_signature"},
      {"proposer_id", [](auto& p) { p.proposer_id += "x"; }, "bad_signature"},
      {"parent", [](auto& p) { p.parent_prefix_hash[63] = '0'; }, "bad_signature"},
      {"other_key", [&](auto& p) { p = proposal(stranger_keys(), [&](auto& q) { q.sender = good.sender; }); },
       "bad_signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good;
    c.edit(p);
    auto got = verify_verify_drafts_signature(p, k.verifying());
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), c.text);
  }
  // The unchanged proposal still verifies, so each refusal above comes only from its edit.
  EXPECT_TRUE(verify_verify_drafts_signature(good, k.verifying()));
}

// Python: hashlib.sha256(b"".join(t.to_bytes(4, "little") for t in tokens)).
TEST(Signing, PinCommitmentHashesLittleEndianTokens) {
  const std::vector<std::uint32_t> one_two = {1, 2};
  EXPECT_EQ(compute_pin_commitment(one_two), "34fb5c825de7ca4aea6e712f19d439c1da0c92c37b423936c5f618545ca4fa1f");
  // An empty token list hashes to the same value as empty_prefix_hash.
  EXPECT_EQ(compute_pin_commitment({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Python: hashlib.sha256(json.dumps(o, separators=(",", ":"), sort_keys=True)).
TEST(Signing, GenerationParamsHashWritesWholeNumbers) {
  // The fixture params_hash is the hash of these parameters.
  EXPECT_EQ(compute_generation_params_hash({7, 1.0f, 1.0f, 0}).value(), params_hash);
  EXPECT_EQ(compute_generation_params_hash({std::nullopt, 0.0f, 1.0f, 40}).value(),
            "72ed7edb21ee7315a4fc9e13f5ebdcc0b14d1becf4de79e435f1be43d1447b62");  // {"seed":null,...,"top_k":40,...}
  // Negative zero is written the same as zero, so the two hashes agree.
  EXPECT_EQ(compute_generation_params_hash({std::nullopt, -0.0f, 1.0f, 40}).value(),
            compute_generation_params_hash({std::nullopt, 0.0f, 1.0f, 40}).value());

  const float inf = std::numeric_limits<float>::infinity();
  // Each case has a member that cannot be written as a whole number: 0.5 and 0.9 are fractions,
  // NaN and the infinities have no integer value, and 1e19 is above the i64 maximum of about
  // 9.22e18.
  for (const auto& [name, params] : std::vector<std::pair<const char*, generation_params>>{
           {"half", {7, 0.5f, 1.0f, 0}},
           {"nan", {7, std::nanf(""), 1.0f, 0}},
           {"infinity", {7, inf, 1.0f, 0}},
           {"negative_infinity", {7, -inf, 1.0f, 0}},
           {"top_p_fraction", {7, 1.0f, 0.9f, 0}},
           {"beyond_i64", {7, 1e19f, 1.0f, 0}},
       }) {
    SCOPED_TRACE(name);
    auto got = compute_generation_params_hash(params);
    ASSERT_FALSE(got);
    EXPECT_EQ(params_error_text(got.error()), "sampling parameter is not integral (fail-closed)");
  }
}

TEST(Signing, OnlyObjectsHaveASigningText) {
  // A signing text needs an object, so an array is refused before anything is written.
  auto got = signing_text(json::array({1}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, signature_errc::not_an_object);
  // Canonical JSON refuses floating-point numbers, and signing_text reports this under its own
  // error code.
  auto floats = signing_text(json{{"x", 1.5}});
  ASSERT_FALSE(floats);
  EXPECT_EQ(floats.error().code, signature_errc::canonical);
  // The record kind set on the error selects the prefix of the display text.
  floats.error().kind = signed_message_kind::verify_drafts_result;
  EXPECT_EQ(display_text(floats.error()),
            "verify_drafts_result payload rejected by canonical JSON: canonical JSON rejected a floating-point number");
}

}  // namespace
}  // namespace cvn::session
