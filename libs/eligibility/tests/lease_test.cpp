/*
 * Tests decoding and verification of eligibility lease tokens against a fixed hub key. A token is
 * a URL-safe base64 payload, a full stop and a signature. The tests lay payloads out as a hub
 * might but sign lease_canonical_json of the lease, then check that decode_lease_token reads
 * object and array payloads, accepts padded segments and refuses malformed input with fixed
 * messages. The verify_lease cases pin the order of its checks: the signature first, the model
 * profile id before expiry, and expiry before lease_expires_at is parsed.
 */
#include "cvn/eligibility/lease.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/types/base64.hpp"

namespace cvn::eligibility {
namespace {

using identity::key_pair;
using identity::verifying_key;

// Unpadded URL-safe base64, the encoding the hub token uses for both segments.
std::string b64url(std::string_view bytes) { return base64_encode(bytes, base64_alphabet::url_safe, false); }
std::string b64url(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, base64_alphabet::url_safe, false);
}

// The test hub's key: seed bytes 00 01 .. 1f. Its public key and the golden
// token below come from Python's `cryptography` package.
key_pair test_hub() {
  identity::ed25519_seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return key_pair::from_seed(seed);
}

// A well-formed model profile id: the cvn1 prefix, a colon and 64 lowercase hex digits, each of
// which the profile cases below vary.
const std::string profile = "cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4";

// Passes every verify check at times inside its hour; tests edit a copy to trip one check at a
// time.
eligibility_lease base_lease() {
  eligibility_lease l;
  l.peer_id = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
  l.installation_id = "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW";
  l.model_profile_id = profile;
  l.issued_at = "2025-01-01T00:00:00Z";
  // expires_at and lease_expires_at coincide, an hour after issue; the skew and extension cases
  // measure from these values.
  l.expires_at = "2025-01-01T01:00:00Z";
  l.lease_expires_at = "2025-01-01T01:00:00Z";
  l.can_host = true;
  l.can_consume = true;
  l.slots = 4;
  l.verified_capacity = capacity_class::gpu_mid;
  // The top of the unsigned 64-bit range, so the golden canonical form shows audit_epoch carried
  // without rounding.
  l.audit_epoch = 18446744073709551615u;
  l.challenge_id = "ch-1";
  l.nonce = "n-1";
  return l;
}

// The payload as a hub might lay it out: declaration order, with spaces.
nlohmann::ordered_json payload_of(const eligibility_lease& l) {
  nlohmann::ordered_json j;
  j["peer_id"] = l.peer_id;
  j["installation_id"] = l.installation_id;
  j["model_profile_id"] = l.model_profile_id;
  j["issued_at"] = l.issued_at;
  j["expires_at"] = l.expires_at;
  j["lease_expires_at"] = l.lease_expires_at;
  j["can_host"] = l.can_host;
  j["can_consume"] = l.can_consume;
  j["slots"] = l.slots;
  j["verified_capacity"] = std::string(cvn::wire_name(l.verified_capacity));
  // queue_weight is written only when it differs from 1, so the base payload has thirteen members.
  if (l.queue_weight != 1) j["queue_weight"] = l.queue_weight;
  j["audit_epoch"] = l.audit_epoch;
  j["challenge_id"] = l.challenge_id;
  j["nonce"] = l.nonce;
  return j;
}

// Signs the canonical form but ships payload_of's indented dump, so a token that verifies need not
// carry canonical payload bytes; verification works from the canonical form of the decoded lease.
std::string signed_token(const eligibility_lease& l, const key_pair& hub = test_hub()) {
  auto sig = hub.sign(lease_canonical_json(l));
  return b64url(payload_of(l).dump(1)) + "." + b64url(*sig);
}

// Members are sorted by key with no whitespace, and queue_weight is absent because it is 1.
const std::string golden_canonical =
    R"({"audit_epoch":18446744073709551615,"can_consume":true,"can_host":true,"challenge_id":"ch-1",)"
    R"("expires_at":"2025-01-01T01:00:00Z","installation_id":"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",)"
    R"("issued_at":"2025-01-01T00:00:00Z","lease_expires_at":"2025-01-01T01:00:00Z",)"
    R"("model_profile_id":"cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4",)"
    R"("nonce":"n-1","peer_id":"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV","slots":4,)"
    R"("verified_capacity":"gpu_mid"})";

const std::string golden_token =
    "eyJwZWVyX2lkIjogIjEyRDNLb29XUUsxd25lZm9McmNWSGJibmY1dEx6Ym9wVWQzSzNiRkFvSnBBN1lKZ0w1cFYiLCAiaW5zdGFsbG"
    "F0aW9uX2lkIjogIjNIaEdQQjZodDMzbjUxWUZhb2NxQnRHZVBiM3hxVDRWZ25qWWJkODFlZVpXIiwgIm1vZGVsX3Byb2ZpbGVfaWQi"
    "OiAiY3ZuMTo5MzcyYzQ3MGVlYWRkNWVjZDljM2M3NGMyYjNjYjYzM2Y4ZTJmMmZhZDc5OTI1MGEwZjcwZDY1MmI2YjgyNWU0Iiwg"
    "Imlzc3VlZF9hdCI6ICIyMDI1LTAxLTAxVDAwOjAwOjAwWiIsICJleHBpcmVzX2F0IjogIjIwMjUtMDEtMDFUMDE6MDA6MDBaIiwg"
    "ImxlYXNlX2V4cGlyZXNfYXQiOiAiMjAyNS0wMS0wMVQwMTowMDowMFoiLCAiY2FuX2hvc3QiOiB0cnVlLCAiY2FuX2NvbnN1bWUi"
    "OiB0cnVlLCAic2xvdHMiOiA0LCAidmVyaWZpZWRfY2FwYWNpdHkiOiAiZ3B1X21pZCIsICJhdWRpdF9lcG9jaCI6IDE4NDQ2NzQ0"
    "MDczNzA5NTUxNjE1LCAiY2hhbGxlbmdlX2lkIjogImNoLTEiLCAibm9uY2UiOiAibi0xIn0"
    ".02wcYZY7-H3dT-1aCJ0YxKJCZpGzmjXzHENW71vN67iYny48E2ooiNUSd_C0f1_0V0-IIDpKVpTaUDqURTf7DA";

TEST(Lease, GoldenTokenFromAnIndependentSignerVerifies) {
  const auto hub = test_hub();
  // Pins the public key derived from the seed to fixed bytes, so a change in key derivation fails
  // here before any token check.
  EXPECT_EQ(base64_encode(hub.public_key(), base64_alphabet::url_safe, false),
            b64url(std::string("\x03\xa1\x07\xbf\xf3\xce\x10\xbe\x1d\x70\xdd\x18\xe7\x4b\xc0\x99"
                               "\x67\xe4\xd6\x30\x9b\xa5\x0d\x5f\x1d\xdc\x86\x64\x12\x55\x31\xb8",
                               32)));
  auto lease = decode_lease_token(golden_token);
  ASSERT_TRUE(lease) << describe(lease.error());
  auto want = base_lease();
  // The decoder re-encodes the token's unpadded URL-safe signature as padded standard base64: '-'
  // and '_' become '+' and '/', and '==' completes the 88 characters of 64 bytes.
  want.issuer_signature =
      "02wcYZY7+H3dT+1aCJ0YxKJCZpGzmjXzHENW71vN67iYny48E2ooiNUSd/C0f1/0V0+IIDpKVpTaUDqURTf7DA==";
  EXPECT_EQ(*lease, want);
  EXPECT_EQ(lease_canonical_json(*lease), golden_canonical);
  EXPECT_TRUE(verify_lease(*lease, hub.verifying(), "2025-01-01T00:30:00Z"));
}

TEST(Lease, ReadsBothFormsAndDefaults) {
  const auto full = payload_of(base_lease());
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [k, v] : full.items()) {
    // The array form has no names, so the optional queue_weight must be given as a value, here 1,
    // to keep the later positions aligned.
    if (k == "audit_epoch") arr.push_back(1);  // queue_weight sits before audit_epoch
    arr.push_back(v);
  }
  auto from_array = decode_lease(arr.dump());
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, base_lease());

  // A fifteenth element is read as issuer_signature.
  arr.push_back("sig");
  from_array = decode_lease(arr.dump());
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->issuer_signature, "sig");

  auto with_extras = full;
  // An unknown nested member is skipped and issuer_signature is read, yet the canonical form stays
  // golden because it leaves issuer_signature out.
  with_extras["zzz"] = {{"deep", {1, 2.5, {{"x", nullptr}}}}};
  with_extras["issuer_signature"] = "whatever";
  auto lease = decode_lease(with_extras.dump());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->queue_weight, 1);
  EXPECT_EQ(lease->issuer_signature, "whatever");
  EXPECT_EQ(lease_canonical_json(*lease), golden_canonical);

  // The object form of the enumeration.
  auto obj_form = full;
  // The enumeration may also be an object whose single key is the variant name, with a null value.
  obj_form["verified_capacity"] = {{"gpu_high", nullptr}};
  lease = decode_lease(obj_form.dump());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->verified_capacity, capacity_class::gpu_high);
}

TEST(Lease, QueueWeightOfOneIsLeftOutOfTheSignedForm) {
  auto l = base_lease();
  EXPECT_EQ(lease_canonical_json(l).find("queue_weight"), std::string::npos);
  auto with_one = payload_of(l);
  with_one["queue_weight"] = 1;
  auto read = decode_lease(with_one.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(lease_canonical_json(*read), golden_canonical);
  // Any other weight, including 0, appears in the signed form immediately before slots, in sorted
  // key order.
  for (std::uint8_t w : {0, 2, 255}) {
    l.queue_weight = w;
    EXPECT_NE(lease_canonical_json(l).find(R"("queue_weight":)" + std::to_string(w) + R"(,"slots")"),
              std::string::npos);
  }
}

TEST(Lease, TokenSignatureReplacesThePayloadsOwn) {
  const auto hub = test_hub();
  auto l = base_lease();
  auto payload = payload_of(l);
  // The payload's own issuer_signature of 88 characters is overwritten by the token's signature
  // segment.
  payload["issuer_signature"] = std::string(88, 'A');
  auto sig = hub.sign(lease_canonical_json(l));
  auto lease = decode_lease_token(b64url(payload.dump()) + "." + b64url(*sig));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->issuer_signature, base64_encode(*sig, base64_alphabet::standard, true));
  EXPECT_EQ(lease->issuer_signature.size(), 88u);
  EXPECT_TRUE(verify_lease(*lease, hub.verifying(), "2025-01-01T00:00:00Z"));
}

TEST(Lease, AcceptsPaddedSegments) {
  const auto hub = test_hub();
  auto l = base_lease();
  l.nonce = "n-12";  // payload length not a multiple of three
  auto sig = hub.sign(lease_canonical_json(l));
  const auto payload = payload_of(l).dump();
  ASSERT_NE(payload.size() % 3, 0u);
  const std::string token = base64_encode(payload, base64_alphabet::url_safe, true) + "." +
                            base64_encode(*sig, base64_alphabet::url_safe, true);
  // Confirms padding characters really appear, so the decoder is exercised on them.
  ASSERT_NE(token.find('='), std::string::npos);
  auto lease = decode_lease_token(token);
  ASSERT_TRUE(lease) << describe(lease.error());
  EXPECT_TRUE(verify_lease(*lease, hub.verifying(), "2025-01-01T00:00:00Z"));
}

// Refusals of decode_lease_token: the full text, or its start when the text
// ends with the reader's position.
struct token_refusal {
  const char* name;
  std::string token;
  std::string text;
};

class LeaseTokenRefusal : public ::testing::TestWithParam<token_refusal> {};

TEST_P(LeaseTokenRefusal, IsMalformedWithItsText) {
  auto got = decode_lease_token(GetParam().token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, lease_errc::malformed_wire_lease);
  const auto text = describe(got.error());
  EXPECT_EQ(text.substr(0, GetParam().text.size()), GetParam().text) << text;
}

// Edits a copy of the base payload before encoding, so each case changes one member to trigger its
// refusal.
std::string token_with(const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto p = payload_of(base_lease());
  edit(p);
  // AAAA is valid base64 and decoding does not check signature length, so every refusal from these
  // tokens comes from the payload.
  return b64url(p.dump()) + ".AAAA";
}

// Encodes raw payload text, for inputs payload_of cannot produce, such as duplicate keys or a bare
// string.
std::string raw_token(std::string_view payload) { return b64url(payload) + ".AAAA"; }

// Symbol numbers in the expected texts are the byte values of '.', '+' and '/', which the URL-safe
// decoder refuses at the given offset. Because only the first full stop splits, the second one in
// eyJ9.AAAA.BBBB lands at offset 4 of the signature segment. When two members are missing, peer_id
// is named rather than nonce.
INSTANTIATE_TEST_SUITE_P(
    Tokens, LeaseTokenRefusal,
    ::testing::Values(
        token_refusal{"no_separator", "abcd", "malformed wire lease: missing '.' separator"},
        token_refusal{"two_full_stops", "eyJ9.AAAA.BBBB",
                      "malformed wire lease: signature: Invalid symbol 46, offset 4."},
        token_refusal{"plus_in_payload", "ab+d.AAAA", "malformed wire lease: payload: Invalid symbol 43, offset 2."},
        token_refusal{"slash_in_signature", "eyJ9.AA/A",
                      "malformed wire lease: signature: Invalid symbol 47, offset 2."},
        token_refusal{"payload_not_json", raw_token("not json"), "malformed wire lease: json: "},
        token_refusal{"duplicate_slots",
                      raw_token(R"({"slots":1,"slots":2})"),
                      "malformed wire lease: json: duplicate field `slots` at line 1 column 19"},
        token_refusal{"missing_nonce", token_with([](auto& p) { p.erase("nonce"); }),
                      "malformed wire lease: json: missing field `nonce` at line 1 column "},
        token_refusal{"missing_peer_id_and_nonce",
                      token_with([](auto& p) { p.erase("nonce"); p.erase("peer_id"); }),
                      "malformed wire lease: json: missing field `peer_id`"},
        token_refusal{"null_queue_weight", token_with([](auto& p) { p["queue_weight"] = nullptr; }),
                      "malformed wire lease: json: invalid type: null, expected u8"},
        token_refusal{"null_issuer_signature", token_with([](auto& p) { p["issuer_signature"] = nullptr; }),
                      "malformed wire lease: json: invalid type: null"},
        token_refusal{"capacity_in_capitals", token_with([](auto& p) { p["verified_capacity"] = "GPU_MID"; }),
                      "malformed wire lease: json: unknown variant `GPU_MID`, expected one of `cpu`, "
                      "`gpu_entry`, `gpu_mid`, `gpu_high`"},
        token_refusal{"capacity_not_unit",
                      token_with([](auto& p) { p["verified_capacity"] = {{"cpu", 1}}; }),
                      "malformed wire lease: json: invalid type: integer `1`, expected unit"},
        token_refusal{"capacity_number", token_with([](auto& p) { p["verified_capacity"] = 3; }),
                      "malformed wire lease: json: invalid type: integer `3`, expected string or map"},
        token_refusal{"slots_256", token_with([](auto& p) { p["slots"] = 256; }),
                      "malformed wire lease: json: invalid value: integer `256`, expected u8"},
        token_refusal{"slots_negative", token_with([](auto& p) { p["slots"] = -1; }),
                      "malformed wire lease: json: invalid value: integer `-1`, expected u8"},
        token_refusal{"slots_float", raw_token(R"({"slots":1.0})"),
                      "malformed wire lease: json: invalid type: floating point `1.0`, expected u8"},
        token_refusal{"can_host_string", token_with([](auto& p) { p["can_host"] = "true"; }),
                      "malformed wire lease: json: invalid type: string \"true\""},
        token_refusal{"string_document", raw_token(R"("lease")"),
                      "malformed wire lease: json: invalid type: string \"lease\", expected struct "
                      "EligibilityLease"},
        token_refusal{"short_array", raw_token(R"(["a","b"])"),
                      "malformed wire lease: json: invalid length 2, expected struct EligibilityLease "
                      "with 15 elements"},
        token_refusal{"trailing_characters", raw_token(payload_of(base_lease()).dump() + " x"),
                      "malformed wire lease: json: trailing characters at line 1 column "},
        // The enumeration reader refuses an array without descending into it.
        token_refusal{"capacity_deep_array", raw_token(R"({"verified_capacity":)" + std::string(200, '[') +
                                                       std::string(200, ']') + "}"),
                      "malformed wire lease: json: invalid type: sequence, expected string or map at line 1 "
                      "column 21"}),
    [](const auto& p) { return std::string(p.param.name); });

// Skipping an unknown member copes with 200 levels of nested arrays, and trailing whitespace is
// accepted, unlike the trailing x refused above.
TEST(Lease, UnknownMembersMayNestDeeply) {
  auto p = payload_of(base_lease()).dump();
  p.insert(1, R"("skip":)" + std::string(200, '[') + std::string(200, ']') + ",");
  EXPECT_TRUE(decode_lease(p));
  EXPECT_TRUE(decode_lease(payload_of(base_lease()).dump() + " \t\r\n"));
}

struct verify_case {
  const char* name;
  std::function<void(eligibility_lease&)> edit;  // applied before signing
  std::string now;
  std::string text;  // empty: passes
};

class VerifyLease : public ::testing::TestWithParam<verify_case> {};

// The edit is applied before signing, so the signature always matches and only the named check can
// fail.
TEST_P(VerifyLease, GivesItsOutcome) {
  const auto hub = test_hub();
  auto l = base_lease();
  GetParam().edit(l);
  auto lease = decode_lease_token(signed_token(l, hub));
  ASSERT_TRUE(lease) << describe(lease.error());
  auto got = verify_lease(*lease, hub.verifying(), GetParam().now);
  if (GetParam().text.empty()) {
    EXPECT_TRUE(got) << describe(got.error());
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(describe(got.error()), GetParam().text);
  }
}

// Leaves the base lease unchanged.
void keep(eligibility_lease&) {}

// The skew allowance is 120 whole seconds past expires_at: 120s and 120.9s late pass, 121s is 1s
// beyond, and a day late is 86400 minus 120, or 86280s, beyond. A now before issue and an
// issued_at that is no time both pass. expires_at may run 60s past lease_expires_at but not 61s. A
// year after issue, 3600 plus 120 seconds short of a full year gives 31532280s, and the expiry is
// reported before the unparseable lease_expires_at.
INSTANTIATE_TEST_SUITE_P(
    Checks, VerifyLease,
    ::testing::Values(
        verify_case{"fresh", keep, "2025-01-01T00:30:00Z", ""},
        verify_case{"now_before_issue", keep, "2024-01-01T00:00:00Z", ""},
        verify_case{"issued_at_not_a_time", [](auto& l) { l.issued_at = "later"; }, "2025-01-01T00:30:00Z", ""},
        verify_case{"skew_120s", keep, "2025-01-01T01:02:00Z", ""},
        verify_case{"skew_120_9s", keep, "2025-01-01T01:02:00.9Z", ""},
        verify_case{"skew_121s", keep, "2025-01-01T01:02:01Z", "lease expired 1s beyond the skew allowance"},
        verify_case{"a_day_late", keep, "2025-01-02T01:00:00Z", "lease expired 86280s beyond the skew allowance"},
        verify_case{"offsets_applied",
                    [](auto& l) {
                      // 10:00+02:00 is 08:00Z, equal to lease_expires_at, so a now of 08:02Z sits
                      // exactly at the 120s allowance.
                      l.expires_at = "2025-01-01T10:00:00+02:00";
                      l.lease_expires_at = "2025-01-01T08:00:00Z";
                    },
                    "2025-01-01T08:02:00Z", ""},
        verify_case{"extension_60s", [](auto& l) { l.expires_at = "2025-01-01T01:01:00Z"; },
                    "2025-01-01T00:00:00Z", ""},
        verify_case{"extension_61s", [](auto& l) { l.expires_at = "2025-01-01T01:01:01Z"; },
                    "2025-01-01T00:00:00Z", "expires_at exceeds lease_expires_at + 60s by 1s"},
        verify_case{"upper_case_profile",
                    [](auto& l) { l.model_profile_id = "cvn1:9372C470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4"; },
                    "2025-01-01T00:00:00Z",
                    "invalid model profile id: cvn1:9372C470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4"},
        verify_case{"short_profile", [](auto& l) { l.model_profile_id.pop_back(); }, "2025-01-01T00:00:00Z",
                    "invalid model profile id: cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e"},
        verify_case{"other_prefix", [](auto& l) { l.model_profile_id[3] = '2'; }, "2025-01-01T00:00:00Z",
                    "invalid model profile id: cvn2:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4"},
        verify_case{"bad_profile_before_expiry", [](auto& l) { l.model_profile_id = "x"; },
                    "2030-01-01T00:00:00Z", "invalid model profile id: x"},
        verify_case{"bad_expires_at", [](auto& l) { l.expires_at = "2025-01-01 01:00:00Z"; },
                    "nonsense", "unparseable RFC 3339 timestamp: 2025-01-01 01:00:00Z"},
        verify_case{"bad_now", keep, "yesterday", "unparseable RFC 3339 timestamp: yesterday"},
        verify_case{"bad_lease_expires_at", [](auto& l) { l.lease_expires_at = "soon"; },
                    "2025-01-01T00:00:00Z", "unparseable RFC 3339 timestamp: soon"},
        verify_case{"expiry_before_bad_bound", [](auto& l) { l.lease_expires_at = "soon"; },
                    "2026-01-01T00:00:00Z", "lease expired 31532280s beyond the skew allowance"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Lease, SignatureIsCheckedFirst) {
  const auto hub = test_hub();
  // A key from a different seed signs a token that still decodes, because decoding does not check
  // the signature.
  const auto other = key_pair::from_seed(identity::ed25519_seed{});
  auto by_other = decode_lease_token(signed_token(base_lease(), other));
  ASSERT_TRUE(by_other);
  // Wrong key and long expired: the signature is reported.
  auto got = verify_lease(*by_other, hub.verifying(), "2030-01-01T00:00:00Z");
  ASSERT_FALSE(got);
  EXPECT_EQ(describe(got.error()), "lease signature invalid");

  // Any signed member changed after signing breaks the signature.
  auto good = decode_lease_token(signed_token(base_lease(), hub));
  ASSERT_TRUE(good);
  // Each edit changes one signed member after signing; queue_weight 2 enters the canonical form,
  // so it too breaks the signature.
  const std::vector<std::function<void(eligibility_lease&)>> edits = {
      [](auto& l) { l.peer_id += "x"; },
      [](auto& l) { l.issued_at = "2025-01-01T00:00:01Z"; },
      [](auto& l) { l.can_host = false; },
      [](auto& l) { l.slots = 5; },
      [](auto& l) { l.verified_capacity = capacity_class::gpu_high; },
      [](auto& l) { l.queue_weight = 2; },
      [](auto& l) { l.audit_epoch = 0; },
      [](auto& l) { l.nonce = "n-2"; },
  };
  for (const auto& edit : edits) {
    auto l = *good;
    edit(l);
    auto r = verify_lease(l, hub.verifying(), "2025-01-01T00:00:00Z");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, lease_errc::signature_invalid);
  }

  // A 63-byte signature segment decodes but cannot verify.
  auto sig = hub.sign(lease_canonical_json(base_lease()));
  // Decoding accepts the 63-byte segment; its length only matters at verification.
  auto short_sig = decode_lease_token(b64url(payload_of(base_lease()).dump()) + "." +
                                      b64url(std::span<const std::uint8_t>(sig->data(), 63)));
  ASSERT_TRUE(short_sig);
  got = verify_lease(*short_sig, hub.verifying(), "2025-01-01T00:00:00Z");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, lease_errc::signature_invalid);

  // issuer_signature must be padded standard base64.
  auto unpadded = *good;
  unpadded.issuer_signature = base64_encode(*sig, base64_alphabet::standard, false);
  EXPECT_FALSE(verify_lease(unpadded, hub.verifying(), "2025-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace cvn::eligibility
