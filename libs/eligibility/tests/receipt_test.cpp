/*
 * Checks the two-phase receipt scheme against fixed outputs. A base receipt is rendered into
 * canonical JSON forms, signed by the server over the phase-1 form, then by the requester over the
 * phase-2 form, and finally hashed into a digest. The two flags of receipt_canonical_json pick the
 * form: (false, false) writes no signature members, (true, false) adds server_signature, and
 * (true, true) adds both. Phase 1 must run first, because the phase-2 form holds the server
 * signature. Parameterised cases pin which forms each member reaches, and the other tests pin how
 * budgets, empty signatures and the cohort digest are written.
 */
#include "cvn/eligibility/receipt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/types/base64.hpp"

namespace cvn::eligibility {
namespace {

using identity::key_pair;

// Reads two hex digits per seed byte with std::stoi in base 16, so "9d" gives 157. The text must
// hold at least 2 * seed.size() digits; a shorter one makes substr or stoi throw.
key_pair key_from_hex(std::string_view hex) {
  identity::ed25519_seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key_pair::from_seed(seed);
}

// The RFC 8032 test keys 1 (server) and 2 (requester).
const key_pair server_key = key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const key_pair requester_key = key_from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// Used as peer_id values by the base receipt and the cohort tests; p1 sorts before p2 byte-wise
// ('D' before 'Q').
const std::string p1 = "12D3KooWDwTirQce1RRKnasT5fPVFgzXCy6SiRgSwrwPGLC7zE91";
const std::string p2 = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";

// Golden forms, signatures and digests below were computed with Python
// (json.dumps(sort_keys=True, separators=(",", ":")), hashlib, and the
// `cryptography` package's Ed25519).
const std::string golden_cohort = "sha256:18b41cd926f172c13d6f2df5b1679f919760451729ff55a43042ddc263d16945";

// Builds the receipt every test starts from, with both signatures empty. endpoint_seconds is the
// largest uint64 value, and golden_phase1 shows it written as an exact integer. budgets arrives
// with its nested keys unsorted (b before a), and the golden form shows them sorted.
receipt_v2 base_receipt() {
  receipt_v2 r;
  r.request_id = "req-1";
  r.profile_id = "cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4";
  r.preset = "unspecified";
  r.mode_id = "single";
  r.cohort_digest = golden_cohort;
  r.peers = {{p1, "4uGkom8VQM2v7s7VPyBrqhFL8a1rFsU2oYqQ9dnS2RBc", "requester"},
             {p2, "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW", "server"}};
  r.started_at = "2025-01-01T00:00:00Z";
  // The fractional second is kept as given in the form; the text is not normalised.
  r.ended_at = "2025-01-01T00:00:07.5Z";
  r.outcome = "stop";
  r.accepted_tokens = 42;
  r.verified_tokens = 42;
  r.endpoint_seconds = 18446744073709551615u;
  r.usage_digest = "sha256:0a4e4c29432ecb01b95f87d87ffaff9cb4f36ce4b89ff1a1a136ad1c7392ae07";
  r.budgets = nlohmann::json::parse(R"({"max_tokens":256,"deadline_ms":30000,"nested":{"b":[1,-2,null],"a":true}})");
  return r;
}

// Keys sorted, no whitespace and no signature members. peers keep their given order, and each
// peer's own keys are sorted.
const std::string golden_phase1 =
    R"({"accepted_tokens":42,"budgets":{"deadline_ms":30000,"max_tokens":256,"nested":{"a":true,"b":[1,-2,null]}},)"
    R"("cohort_digest":"sha256:18b41cd926f172c13d6f2df5b1679f919760451729ff55a43042ddc263d16945",)"
    R"("ended_at":"2025-01-01T00:00:07.5Z","endpoint_seconds":18446744073709551615,"mode_id":"single",)"
    R"("outcome":"stop","peers":[{"installation_id":"4uGkom8VQM2v7s7VPyBrqhFL8a1rFsU2oYqQ9dnS2RBc",)"
    R"("peer_id":"12D3KooWDwTirQce1RRKnasT5fPVFgzXCy6SiRgSwrwPGLC7zE91","role":"requester"},)"
    R"({"installation_id":"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",)"
    R"("peer_id":"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV","role":"server"}],)"
    R"("preset":"unspecified","profile_id":"cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4",)"
    R"("request_id":"req-1","started_at":"2025-01-01T00:00:00Z",)"
    R"("usage_digest":"sha256:0a4e4c29432ecb01b95f87d87ffaff9cb4f36ce4b89ff1a1a136ad1c7392ae07","verified_tokens":42})";

// Fixes the whole chain: cohort digest, phase-1 form, each signature in turn, then the final
// digest. Phase 1 leaves requester_signature untouched. The digest is 71 characters: "sha256:" (7)
// plus 64 hex digits.
TEST(Receipt, PhasesMatchAnIndependentSigner) {
  auto r = base_receipt();
  EXPECT_EQ(*compute_cohort_digest(r.peers), golden_cohort);
  EXPECT_EQ(*receipt_canonical_json(r, false, false), golden_phase1);

  ASSERT_TRUE(sign_receipt_phase1(r, server_key));
  EXPECT_EQ(r.server_signature, "KkGVfSAhub5JIjHVsPFwlUQ_aoV0dkf-fIqBsBpfKn11mQqdrRZA4NRRJEF_38HYBppURdUHoaZKzzstHRFnDw");
  EXPECT_TRUE(r.requester_signature.empty());
  ASSERT_TRUE(sign_receipt_phase2(r, requester_key));
  EXPECT_EQ(r.requester_signature,
            "W16iWTu4OXjCeGSvpygmkSMLjneJcw8ED75SWKI3jBSnJ7n66iuKwLK1Po183x1zDJUCbTTi4iQo6IMzV9f0CQ");
  auto digest = receipt_final_digest(r);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "sha256:1f60d00393f83d909be8a1d116ac1bc1a7f6d9750816c21b1d69f784823d18ce");
  EXPECT_EQ(digest->size(), 71u);
}

// For 16 request ids, each signature is 86 unpadded base64url symbols, since 64 bytes need
// ceil(512 / 6) = 86 symbols. Each one decodes and verifies over the form its signer saw: the
// server over phase 1, the requester over phase 2.
TEST(Receipt, SignaturesAreUnpaddedBase64urlThatVerify) {
  auto r = base_receipt();
  for (int i = 0; i < 16; ++i) {
    r.request_id = "req-" + std::to_string(i);
    ASSERT_TRUE(sign_receipt_phase1(r, server_key));
    ASSERT_TRUE(sign_receipt_phase2(r, requester_key));
    for (const auto* sig : {&r.server_signature, &r.requester_signature}) {
      EXPECT_EQ(sig->size(), 86u);
      EXPECT_EQ(sig->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    }
    auto s1 = base64_decode(r.server_signature, base64_alphabet::url_safe, base64_padding::none);
    auto s2 = base64_decode(r.requester_signature, base64_alphabet::url_safe, base64_padding::none);
    EXPECT_TRUE(server_key.verifying().verify(*receipt_canonical_json(r, false, false), *s1));
    EXPECT_TRUE(requester_key.verifying().verify(*receipt_canonical_json(r, true, false), *s2));
  }
}

// Which forms see a change of one member.
struct member_case {
  const char* name;
  // Applied to a copy of the base receipt; phase1 and phase2 say whether that form should change.
  std::function<void(receipt_v2&)> edit;
  bool phase1;
  bool phase2;
};

class ReceiptMember : public ::testing::TestWithParam<member_case> {};

// Both copies carry placeholder signatures so the forms that keep signature members hold non-empty
// values. Every edit must change the final digest, since the final form holds all members. Signing
// both copies with the server key then shows that the phase-1 signature changes exactly when the
// phase-1 form does.
TEST_P(ReceiptMember, ChangesExactlyTheFormsThatHoldIt) {
  auto before = base_receipt();
  before.server_signature = "server";
  before.requester_signature = "requester";
  auto after = before;
  GetParam().edit(after);
  EXPECT_EQ(*receipt_canonical_json(before, false, false) != *receipt_canonical_json(after, false, false),
            GetParam().phase1);
  EXPECT_EQ(*receipt_canonical_json(before, true, false) != *receipt_canonical_json(after, true, false),
            GetParam().phase2);
  EXPECT_NE(*receipt_final_digest(before), *receipt_final_digest(after));

  // Signing follows the forms: equal forms give equal signatures.
  auto s_before = before, s_after = after;
  ASSERT_TRUE(sign_receipt_phase1(s_before, server_key));
  ASSERT_TRUE(sign_receipt_phase1(s_after, server_key));
  EXPECT_EQ(s_before.server_signature != s_after.server_signature, GetParam().phase1);
}

// The last two cases show the layering: server_signature enters from phase 2 on, and
// requester_signature enters only the final form. peers_order shows the peer list is written in
// its given order, unlike the cohort digest, which sorts.
INSTANTIATE_TEST_SUITE_P(
    Members, ReceiptMember,
    ::testing::Values(
        member_case{"request_id", [](auto& r) { r.request_id = "req-2"; }, true, true},
        member_case{"profile_id", [](auto& r) { r.profile_id.back() = '5'; }, true, true},
        member_case{"preset", [](auto& r) { r.preset = "deep"; }, true, true},
        member_case{"mode_id", [](auto& r) { r.mode_id = "pair"; }, true, true},
        member_case{"cohort_digest", [](auto& r) { r.cohort_digest = "sha256:0"; }, true, true},
        member_case{"peers_order", [](auto& r) { std::swap(r.peers[0], r.peers[1]); }, true, true},
        member_case{"peer_installation_id", [](auto& r) { r.peers[0].installation_id += "x"; }, true, true},
        member_case{"peer_role", [](auto& r) { r.peers[1].role = "verifier"; }, true, true},
        member_case{"started_at", [](auto& r) { r.started_at = "2025-01-01T00:00:01Z"; }, true, true},
        member_case{"ended_at", [](auto& r) { r.ended_at = "2025-01-01T00:00:08Z"; }, true, true},
        member_case{"outcome", [](auto& r) { r.outcome = "length"; }, true, true},
        member_case{"accepted_tokens", [](auto& r) { r.accepted_tokens = 41; }, true, true},
        member_case{"verified_tokens", [](auto& r) { r.verified_tokens = 0; }, true, true},
        member_case{"endpoint_seconds", [](auto& r) { r.endpoint_seconds = 7; }, true, true},
        member_case{"usage_digest", [](auto& r) { r.usage_digest = "sha256:1"; }, true, true},
        member_case{"budgets", [](auto& r) { r.budgets["nested"]["a"] = false; }, true, true},
        member_case{"server_signature", [](auto& r) { r.server_signature = "other"; }, false, true},
        member_case{"requester_signature", [](auto& r) { r.requester_signature = "other"; }, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The phase-2 form writes server_signature even when it is empty, and the final form writes both.
// With sorted keys, requester_signature and server_signature land right after request_id, as the
// searched text shows.
TEST(Receipt, KeptSignatureMembersAreWrittenEvenWhenEmpty) {
  const auto r = base_receipt();
  EXPECT_EQ(receipt_canonical_json(r, false, false)->find("signature"), std::string::npos);
  const auto phase2 = *receipt_canonical_json(r, true, false);
  EXPECT_NE(phase2.find(R"("server_signature":"")"), std::string::npos);
  EXPECT_EQ(phase2.find("requester_signature"), std::string::npos);
  const auto final_form = *receipt_canonical_json(r, true, true);
  EXPECT_NE(final_form.find(R"("request_id":"req-1","requester_signature":"","server_signature":"")"),
            std::string::npos);
}

// Any JSON value without floats is accepted and written canonically (object keys sorted), and it
// sits just before cohort_digest. A float anywhere, even 2.0 or one nested in an array, makes
// every render fail. Each entry point then names its own phase in the error and leaves both stored
// signatures as they were.
TEST(Receipt, BudgetsTakeAnyValueButFloats) {
  const std::vector<std::pair<const char*, std::string>> accepted = {
      {"null", "null"}, {"-5", "-5"}, {R"({"b":1,"a":2})", R"({"a":2,"b":1})"}, {R"(["x",true])", R"(["x",true])"}};
  for (const auto& [in, out] : accepted) {
    SCOPED_TRACE(in);
    auto r = base_receipt();
    r.budgets = nlohmann::json::parse(in);
    const auto form = receipt_canonical_json(r, false, false);
    ASSERT_TRUE(form);
    EXPECT_NE(form->find(R"("budgets":)" + out + R"(,"cohort_digest")"), std::string::npos);
  }

  for (const char* in : {"1.5", R"({"a":{"b":[1,1.5]}})", "2.0"}) {
    SCOPED_TRACE(in);
    auto r = base_receipt();
    r.budgets = nlohmann::json::parse(in);
    r.server_signature = "kept-s";
    r.requester_signature = "kept-r";
    EXPECT_FALSE(receipt_canonical_json(r, false, false));
    auto e1 = sign_receipt_phase1(r, server_key);
    ASSERT_FALSE(e1);
    EXPECT_EQ(describe(e1.error()), "receipt canonical form: phase-1 canonical render failed");
    auto e2 = sign_receipt_phase2(r, requester_key);
    ASSERT_FALSE(e2);
    EXPECT_EQ(describe(e2.error()), "receipt canonical form: phase-2 canonical render failed");
    auto e3 = receipt_final_digest(r);
    ASSERT_FALSE(e3);
    EXPECT_EQ(describe(e3.error()), "receipt canonical form: final canonical render failed");
    EXPECT_EQ(r.server_signature, "kept-s");
    EXPECT_EQ(r.requester_signature, "kept-r");
  }
}

// The digest depends only on each peer's peer_id and role: swapping peers or changing an
// installation id leaves it unchanged. An empty list hashes the text []. Duplicates are not
// merged, so two entries for one peer give a different digest than one entry.
TEST(Receipt, CohortDigestIgnoresOrderAndInstallationIds) {
  auto peers = base_receipt().peers;
  std::swap(peers[0], peers[1]);
  EXPECT_EQ(*compute_cohort_digest(peers), golden_cohort);
  peers[0].installation_id = "another";
  EXPECT_EQ(*compute_cohort_digest(peers), golden_cohort);

  // Python: sha256(b"[]").
  EXPECT_EQ(*compute_cohort_digest({}),
            "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  // A repeated participant keeps both labels.
  const std::vector<receipt_peer> twice = {{p1, "i", "server"}, {p1, "j", "server"}};
  const std::vector<receipt_peer> once = {{p1, "i", "server"}};
  EXPECT_NE(*compute_cohort_digest(twice), *compute_cohort_digest(once));
}

// Labels are compared as raw bytes: "A" (0x41) sorts before "a" (0x61), which sorts before the
// two-byte é starting 0xC3. "a:r" sorts before "a:r2" because a prefix sorts first.
TEST(Receipt, CohortLabelsSortByteWiseWithPrefixesFirst) {
  // Python: sha256(b'["A:r","a:r","a:r2","\xc3\xa9:r"]').
  const std::vector<receipt_peer> peers = {
      {"\xc3\xa9", "", "r"}, {"a", "", "r2"}, {"a", "", "r"}, {"A", "", "r"}};
  EXPECT_EQ(*compute_cohort_digest(peers),
            "sha256:a2e4533d3b4ebd0d817eb256b15d7add75991fa732f4a5db0001bf8c1689d466");
}

}  // namespace
}  // namespace cvn::eligibility
