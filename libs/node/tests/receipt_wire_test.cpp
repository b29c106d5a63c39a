/*
 * Checks building, countersigning and hub-digesting of job receipts, against fixed expected
 * strings and against tables of accepted and refused changes. A receipt is built from base_inputs
 * and signed by the server identity. check_job_receipt compares it with what the requester's
 * session expects (request, profile, serving peer and negotiated preset), verifies the server
 * signature, and on success returns a copy carrying the requester's countersignature.
 * receipt_for_hub digests the final form. Cases that must pass after changing a signed member
 * re-sign first, so only the intended check can fail.
 */
#include "cvn/node/receipt_wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/eligibility/receipt.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/receipt_v2.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;

// Parses two hex digits per seed byte with base 16. The string must hold twice as many digits as
// the seed has bytes.
node_identity identity_from_hex(std::string_view hex) {
  identity::ed25519_seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return node_identity(identity::key_pair::from_seed(seed));
}

// The RFC 8032 test keys 1 (serving node) and 2 (receipt_wire_requester).
const node_identity server = identity_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const node_identity receipt_wire_requester = identity_from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
// These must be the peer ids of the two identities. base_expectation names server_peer as the
// session peer, and the golden wire carries both ids.
const std::string server_peer = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
const std::string receipt_wire_requester_peer = "12D3KooWDwTirQce1RRKnasT5fPVFgzXCy6SiRgSwrwPGLC7zE91";
// This must be the requester identity's installation id, since check_job_receipt refuses a
// requester entry naming another installation.
const std::string requester_installation = "4uGkom8VQM2v7s7VPyBrqhFL8a1rFsU2oYqQ9dnS2RBc";

// 2025-01-01T00:00:00Z.
const std::chrono::system_clock::time_point new_year{1735689600s};

// Inputs for every test here: a 1.9 s job with small counters and budgets of 30000 ms and 256
// tokens.
job_receipt_inputs base_inputs() {
  job_receipt_inputs in;
  in.requester_peer_id = receipt_wire_requester_peer;
  in.requester_installation_id = requester_installation;
  in.started_at = new_year;
  // The 1900 ms span gives an ended_at with a ".9" fraction and "endpoint_seconds":1 in the golden
  // wire: whole seconds, rounded down.
  in.ended_at = new_year + 1900ms;
  in.request_id = "req-1";
  in.profile_id = "prof-1";
  in.outcome = "stop";
  in.accepted_tokens = 5;
  in.completion_tokens = 5;
  in.prompt_tokens = 7;
  in.prefill_ms = 12;
  in.decode_ms = 34;
  in.deadline_ms = 30000;
  in.max_tokens = 256;
  return in;
}

// In order: request id, profile id, the peer the session dialled, and no negotiated preset.
receipt_expectation base_expectation() { return {"req-1", "prof-1", server_peer, std::nullopt}; }

// Wire form, countersignature and hub digest computed with Python
// (json.dumps with sorted keys and no spaces, hashlib, and the
// `cryptography` package's Ed25519).
const std::string golden_wire =
    R"({"request_id":"req-1","profile_id":"prof-1","preset":"unspecified","mode_id":"single",)"
    R"("cohort_digest":"sha256:18b41cd926f172c13d6f2df5b1679f919760451729ff55a43042ddc263d16945",)"
    R"("peers":[{"peer_id":"12D3KooWDwTirQce1RRKnasT5fPVFgzXCy6SiRgSwrwPGLC7zE91",)"
    R"("installation_id":"4uGkom8VQM2v7s7VPyBrqhFL8a1rFsU2oYqQ9dnS2RBc","role":"requester"},)"
    R"({"peer_id":"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV",)"
    R"("installation_id":"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW","role":"server"}],)"
    R"("started_at":"2025-01-01T00:00:00Z","ended_at":"2025-01-01T00:00:01.9Z","outcome":"stop",)"
    R"("accepted_tokens":5,"verified_tokens":5,"endpoint_seconds":1,)"
    R"("usage_digest":"sha256:fbf88c6b8458fff3752816a267acbed5ddcdc26cab1e255c44ce2702959e6ea5",)"
    R"("budgets":{"deadline_ms":30000,"max_tokens":256},)"
    R"("server_signature":"UR1WpO9QN_XIqYzuSqPgGH30CicDmB8TvQGwxx4lePxA8RMoz1oDrorSmVF9zPZpce77ij6CMJEvR3tXVA5hDQ",)"
    R"("requester_signature":""})";
// The requester key's countersignature over the built receipt, as the independent signer made it.
const std::string golden_countersignature =
    "DnlTr7WZM19ykOdNfHPxhZnVcpqALgaaMgZsyTKG1RIfxajBlPkT5obdqkLUyIKKRTYwdbnGd-jClvqMqbg0CA";
// The digest of the countersigned receipt.
const std::string golden_hub_digest = "sha256:e63594f847e9a067f974fc12e88f7e937b07c8e5c5ceabfac0b14bea9381ab5c";

// The base inputs must build; value() is taken directly.
job_receipt built() { return build_job_receipt(base_inputs(), server).value(); }

// Re-signs as the serving node after a change to a signed member.
job_receipt resigned(job_receipt r) {
  // Round-trips through receipt_v2 so sign_receipt_phase1 can overwrite the server signature with
  // the server key over the changed members.
  auto v2 = to_receipt_v2(r).value();
  EXPECT_TRUE(eligibility::sign_receipt_phase1(v2, server.keys()));
  return to_job_receipt(v2).value();
}

TEST(ReceiptWire, BuildCountersignAndHubDigestMatchAnIndependentSigner) {
  const auto receipt = built();
  std::string wire;
  // append_job_receipt appends to the string, so the wire starts empty here. The receipt as built
  // carries an empty requester_signature.
  append_job_receipt(wire, receipt);
  EXPECT_EQ(wire, golden_wire);

  auto countersigned = check_job_receipt(receipt, receipt_wire_requester, base_expectation());
  ASSERT_TRUE(countersigned) << display_text(countersigned.error());
  EXPECT_EQ(countersigned->requester_signature, golden_countersignature);
  // Clearing the countersignature gives back the built receipt exactly, so countersigning changes
  // no other member.
  auto unchanged = *countersigned;
  unchanged.requester_signature.clear();
  EXPECT_EQ(unchanged, receipt);
  // The hub digest covers the countersigned receipt.
  EXPECT_EQ(receipt_for_hub(*countersigned).value(), golden_hub_digest);

  // The empty countersignature is part of the final form too.
  auto before = receipt_for_hub(receipt);
  // Without the countersignature the digest has the same prefix and length but a different value.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), golden_hub_digest.size());
  EXPECT_NE(*before, golden_hub_digest);
}

// Each case offsets start and end from the fixed start time and checks the rendered times and
// endpoint_seconds. 500 ms to 2500 ms gives ".5" fractions and 2 seconds. A 1 ns start keeps all
// nine fraction digits and leaves 999999999 ns, so 0 seconds. An end before the start gives 0
// rather than a negative or wrapped count.
TEST(ReceiptWire, TimesCountersAndDurations) {
  struct tcase {
    const char* name;
    std::chrono::nanoseconds start_offset, end_offset;
    bool usage;
    const char* started_at;
    const char* ended_at;
    std::uint64_t endpoint_seconds;
  };
  const std::vector<tcase> cases = {
      {"one_point_nine_seconds", 0ns, 1900ms, true, "2025-01-01T00:00:00Z", "2025-01-01T00:00:01.9Z", 1},
      {"half_second_fraction", 500ms, 2500ms, true, "2025-01-01T00:00:00.5Z", "2025-01-01T00:00:02.5Z", 2},
      {"nanoseconds_kept", 1ns, 1s, true, "2025-01-01T00:00:00.000000001Z", "2025-01-01T00:00:01Z", 0},
      {"clock_stepped_back", 5s, 2s, true, "2025-01-01T00:00:05Z", "2025-01-01T00:00:02Z", 0},
      {"no_usage_reported", 0ns, 3s, false, "2025-01-01T00:00:00Z", "2025-01-01T00:00:03Z", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = base_inputs();
    // The offsets are cast to the clock's own duration type so they can be added to the time
    // point.
    in.started_at = new_year + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.start_offset);
    in.ended_at = new_year + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.end_offset);
    // The chained assignment zeroes all five counters at once.
    if (!c.usage) in.accepted_tokens = in.completion_tokens = in.prompt_tokens = in.prefill_ms = in.decode_ms = 0;
    auto r = build_job_receipt(in, server);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->started_at, c.started_at);
    EXPECT_EQ(r->ended_at, c.ended_at);
    EXPECT_EQ(r->endpoint_seconds, c.endpoint_seconds);
    if (!c.usage) {
      EXPECT_EQ(r->accepted_tokens, 0u);
      EXPECT_EQ(r->verified_tokens, 0u);
      // Every receipt with all-zero counters shares this usage digest, and verified_tokens also
      // comes out 0.
      EXPECT_EQ(r->usage_digest, "sha256:d3c1253ec0f5558a3c8fe3bcf74ade67255cac1db33a05bcd5f8d903e4901159");
    }
    // Each built receipt must also pass the requester's check under the base expectation.
    EXPECT_TRUE(check_job_receipt(*r, receipt_wire_requester, base_expectation()));
  }
}

// A change edits the receipt, the expectation, or both, before checking.
struct accepted_case {
  const char* name;
  std::function<void(job_receipt&, receipt_expectation&)> change;
};

// Each changed receipt is re-signed, then given a "stale" requester signature. The check must
// pass, and the countersignature it returns must verify under the requester key over the canonical
// JSON of the result, so the stale value was replaced rather than kept.
TEST(ReceiptWire, CountersignsWhatMatchesItsSession) {
  const std::vector<accepted_case> cases = {
      {"agreed_named_preset",
       [](job_receipt& r, receipt_expectation& e) {
         // A named preset is accepted when the session negotiated the same one.
         r.preset = "deep";
         e.negotiated_preset = "deep";
       }},
      {"agreed_unspecified", [](job_receipt&, receipt_expectation& e) { e.negotiated_preset = "unspecified"; }},
      {"only_first_server_entry_compared",
       [](job_receipt& r, receipt_expectation&) {
         // A second server entry naming the requester's peer, with no installation, is ignored:
         // only the first server entry is compared to the session peer.
         r.peers.push_back({receipt_wire_requester_peer, "", "server"});
       }},
      {"server_entry_first", [](job_receipt& r, receipt_expectation&) { std::swap(r.peers[0], r.peers[1]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = built();
    auto e = base_expectation();
    c.change(r, e);
    r = resigned(std::move(r));
    r.requester_signature = "stale";
    auto got = check_job_receipt(r, receipt_wire_requester, e);
    ASSERT_TRUE(got) << display_text(got.error());
    auto v2 = to_receipt_v2(*got).value();
    // The countersignature is url-safe base64 without padding, so it is decoded that way before
    // verifying.
    EXPECT_TRUE(receipt_wire_requester.keys().verifying().verify(*eligibility::receipt_canonical_json(v2, true, false),
                                                    base64_decode(got->requester_signature, base64_alphabet::url_safe,
                                                                  base64_padding::none)
                                                        .value()));
  }
}

struct refused_case {
  const char* name;
  std::function<void(job_receipt&, receipt_expectation&)> change;
  receipt_errc code;
  std::string text;
};

// None of these changes is re-signed. A case that alters a signed member and still gets its own
// code, such as other_request or the peer cases, shows that its check runs before the server
// signature is verified. Each must fail with exactly its code and text, so no countersignature
// comes back.
TEST(ReceiptWire, RefusesAndSignsNothing) {
  const std::string other_peer = "12D3KooWSXtqzKd4JdVB1SkT5THY9q8VuFxcgSKVJ8mPHmzExumP";
  const std::vector<refused_case> cases = {
      {"named_preset_without_offer", [](job_receipt& r, receipt_expectation&) { r.preset = "deep"; },
       receipt_errc::preset_without_offer, "receipt claims preset deep but no SessionOffer rode this session"},
      {"preset_case_variant", [](job_receipt& r, receipt_expectation&) { r.preset = "Deep"; },
       receipt_errc::preset_outside_vocabulary, R"(receipt preset "Deep" is outside the frozen vocabulary)"},
      {"unspecified_but_agreed",
       [](job_receipt&, receipt_expectation& e) { e.negotiated_preset = "fast"; }, receipt_errc::preset_mismatch,
       "receipt preset unspecified != negotiated fast"},
      {"other_agreed_preset",
       [](job_receipt& r, receipt_expectation& e) {
         // Both sides name a preset, but they differ.
         r.preset = "deep";
         e.negotiated_preset = "fast";
       },
       receipt_errc::preset_mismatch, "receipt preset deep != negotiated fast"},
      {"no_server_role", [](job_receipt& r, receipt_expectation&) { r.peers[1].role = "Server"; },
       receipt_errc::no_server_peer, "receipt has no server peer"},
      {"preset_checked_before_peers",
       [](job_receipt& r, receipt_expectation&) {
         // The receipt is wrong on two counts. Only the preset error is reported, so the preset is
         // checked before the peer roles. The quote is escaped in the message.
         r.preset = "x\"y";
         r.peers[1].role = "Server";
       },
       receipt_errc::preset_outside_vocabulary, R"(receipt preset "x\"y" is outside the frozen vocabulary)"},
      {"server_is_not_the_peer_dialled",
       [&](job_receipt&, receipt_expectation& e) { e.session_peer = other_peer; }, receipt_errc::server_mismatch,
       "receipt server " + server_peer + " != session peer " + other_peer},
      {"requester_other_installation",
       [](job_receipt& r, receipt_expectation&) { r.peers[0].installation_id = std::string(64, 'a'); },
       receipt_errc::requester_other_installation, "receipt requester is another installation"},
      {"requester_installation_empty", [](job_receipt& r, receipt_expectation&) { r.peers[0].installation_id.clear(); },
       receipt_errc::requester_other_installation, "receipt requester is another installation"},
      {"requester_other_peer", [&](job_receipt& r, receipt_expectation&) { r.peers[0].peer_id = other_peer; },
       receipt_errc::requester_other_installation, "receipt requester is another installation"},
      {"no_requester_entry", [](job_receipt& r, receipt_expectation&) { r.peers.erase(r.peers.begin()); },
       receipt_errc::no_requester_peer, "receipt has no requester peer"},
      {"other_request", [](job_receipt& r, receipt_expectation&) { r.request_id = "req-2"; },
       receipt_errc::request_mismatch, "receipt request req-2 != session request req-1"},
      {"other_profile", [](job_receipt&, receipt_expectation& e) { e.profile_id = "prof-2"; },
       receipt_errc::profile_mismatch, "receipt profile prof-1 != session profile prof-2"},
      {"counter_changed_after_signing", [](job_receipt& r, receipt_expectation&) { r.accepted_tokens = 6; },
       receipt_errc::bad_server_signature, "receipt server signature does not verify"},
      {"signature_missing", [](job_receipt& r, receipt_expectation&) { r.server_signature.clear(); },
       receipt_errc::bad_server_signature, "receipt server signature does not verify"},
      {"signature_not_base64url", [](job_receipt& r, receipt_expectation&) { r.server_signature[3] = '+'; },
       receipt_errc::bad_server_signature, "receipt server signature does not verify"},
      {"signed_by_the_requester",
       [](job_receipt& r, receipt_expectation&) {
         // A well-formed signature made with the requester's key still fails, because only the
         // server key is accepted.
         auto v2 = to_receipt_v2(r).value();
         ASSERT_TRUE(eligibility::sign_receipt_phase1(v2, receipt_wire_requester.keys()));
         r = to_job_receipt(v2).value();
       },
       receipt_errc::bad_server_signature, "receipt server signature does not verify"},
      {"fraction_in_budgets", [](job_receipt& r, receipt_expectation&) { r.budgets["deadline_ms"] = 1.5; },
       receipt_errc::signing, "receipt canonical form: phase-2 canonical render failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = built();
    auto e = base_expectation();
    c.change(r, e);
    // Every case starts from a freshly built receipt and the base expectation.
    auto got = check_job_receipt(r, receipt_wire_requester, e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    // display_text must give the full message, including the values named in it.
    EXPECT_EQ(display_text(got.error()), c.text);
  }
}

// The hub digest needs the final canonical form, which a budgets member that is a bare fraction
// cannot have. Its message names the final render, where the countersign check names phase 2.
TEST(ReceiptWire, HubDigestRefusesAReceiptWithoutCanonicalForm) {
  auto r = built();
  r.budgets = 0.5;
  auto got = receipt_for_hub(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()), "receipt canonical form: final canonical render failed");
}

}  // namespace
}  // namespace cvn::node
