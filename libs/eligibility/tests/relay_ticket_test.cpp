/*
 * Checks relay admission ticket tokens: a canonical JSON payload and a signature, each unpadded
 * base64url, joined by one full stop. The size bound is checked before anything else. The refusal
 * cases pin the error text of each failure, from splitting and base64url decoding, through strict
 * reading of exactly five string members and the check that the payload equals the canonical
 * render, to the nonce form and the 600-second lifetime. Separate tests cover relay_ticket_expiry
 * and is_hex32_lower.
 */
#include "cvn/eligibility/relay_ticket.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/types/base64.hpp"

namespace cvn::eligibility {
namespace {

// The false argument turns padding off; the padded_payload case passes true to get "=" signs.
std::string relay_ticket_b64url(std::string_view bytes) { return base64_encode(bytes, base64_alphabet::url_safe, false); }

// Fields in the order installation_id, peer_id, issued_at, expires_at, nonce. expires_at is 600 s
// after issued_at and the nonce is 32 lowercase hex digits, so this ticket passes every check.
relay_admission_ticket base_ticket() {
  return {"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW", "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV",
          "2025-01-01T00:00:00Z", "2025-01-01T00:10:00Z", "00112233445566778899aabbccddeeff"};
}

// Written by Python's json.dumps(sort_keys=True, separators=(",", ":")).
const std::string golden_payload =
    R"({"expires_at":"2025-01-01T00:10:00Z","installation_id":"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",)"
    R"("issued_at":"2025-01-01T00:00:00Z","nonce":"00112233445566778899aabbccddeeff",)"
    R"("peer_id":"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"})";

// Python's urlsafe_b64encode of that payload and of bytes 00..3f, "=" removed.
const std::string relay_ticket_golden_token =
    "eyJleHBpcmVzX2F0IjoiMjAyNS0wMS0wMVQwMDoxMDowMFoiLCJpbnN0YWxsYXRpb25faWQiOiIzSGhHUEI2aHQzM241MVlGYW9jcUJ0"
    "R2VQYjN4cVQ0VmdualliZDgxZWVaVyIsImlzc3VlZF9hdCI6IjIwMjUtMDEtMDFUMDA6MDA6MDBaIiwibm9uY2UiOiIwMDExMjIzMzQ0"
    "NTU2Njc3ODg5OWFhYmJjY2RkZWVmZiIsInBlZXJfaWQiOiIxMkQzS29vV1FLMXduZWZvTHJjVkhiYm5mNXRMemJvcFVkM0szYkZBb0pw"
    "QTdZSmdMNXBWIn0.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw";

// Builds a token from any ticket, valid or not. Tokens with this 9-byte signature parse
// successfully, so parsing checks form only and never verifies the signature.
std::string token_for(const relay_admission_ticket& t, std::string_view sig = "signature") {
  return relay_ticket_b64url(*render_relay_ticket(t)) + "." + relay_ticket_b64url(sig);
}

// Reading the golden token must give back base_ticket, and signature byte i must equal i.
TEST(RelayTicket, ReadsATokenFromAnIndependentWriter) {
  EXPECT_EQ(*render_relay_ticket(base_ticket()), golden_payload);
  auto got = parse_relay_ticket(relay_ticket_golden_token);
  ASSERT_TRUE(got) << describe(got.error());
  EXPECT_EQ(got->ticket, base_ticket());
  ASSERT_EQ(got->signature.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(got->signature[i], i);
}

// An empty segment after the full stop decodes to an empty signature, and no length is required of
// it.
TEST(RelayTicket, EmptySignatureSegmentIsAccepted) {
  auto got = parse_relay_ticket(relay_ticket_b64url(golden_payload) + ".");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->signature.empty());
}

// The error text shows max_relay_ticket_bytes is 1024, and 327 + 1 + 696 = 1024.
TEST(RelayTicket, SizeBoundIsCheckedFirstAndIsInclusive) {
  // 327 payload symbols, the full stop and 696 signature symbols (522 bytes).
  const std::string token = relay_ticket_b64url(golden_payload) + "." + relay_ticket_b64url(std::string(522, 's'));
  ASSERT_EQ(token.size(), max_relay_ticket_bytes);
  auto at_bound = parse_relay_ticket(token);
  ASSERT_TRUE(at_bound) << describe(at_bound.error());
  EXPECT_EQ(at_bound->signature.size(), 522u);

  std::string exact(max_relay_ticket_bytes, 'A');  // examined: fails later, on the separator
  auto examined = parse_relay_ticket(exact);
  ASSERT_FALSE(examined);
  EXPECT_EQ(examined.error().code, ticket_errc::no_separator);

  // 1025 full stops would also fail the segment split, so the size error shows that the bound is
  // checked first.
  auto over = parse_relay_ticket(std::string(max_relay_ticket_bytes + 1, '.'));
  ASSERT_FALSE(over);
  EXPECT_EQ(describe(over.error()), "serialized ticket is 1025 bytes; the frozen bound is 1024");
}

struct refusal {
  const char* name;
  std::string token;
  std::string text;  // the whole text, or its start when it ends with a reader position
};

class RelayTicketRefusal : public ::testing::TestWithParam<refusal> {};

// Texts starting with the strict canonical-JSON prefix end in a reader position, so they are
// matched by prefix only; every other text must match whole.
TEST_P(RelayTicketRefusal, GivesItsText) {
  auto got = parse_relay_ticket(GetParam().token);
  ASSERT_FALSE(got);
  const auto text = describe(got.error());
  EXPECT_EQ(text.substr(0, GetParam().text.size()), GetParam().text) << text;
  if (GetParam().text.find("strict canonical-JSON") == std::string::npos) {
    EXPECT_EQ(text, GetParam().text);
  }
}

// Gives a token that differs from a valid one in a single field.
std::string with(const std::function<void(relay_admission_ticket&)>& edit) {
  auto t = base_ticket();
  edit(t);
  return token_for(t);
}

// Pairs any payload text with a valid signature segment, for payloads the ticket type cannot
// produce.
std::string raw(std::string_view payload) { return relay_ticket_b64url(payload) + ".c2ln"; }

const std::string strict = "strict canonical-JSON parse failed (exact field set): ";

// Offsets count symbols from the start of their segment; "ab+d" reports '+' (43) at 2.
// second_full_stop shows the split happens at the first full stop, with later stops landing in the
// signature. In "eh", two symbols carry one byte in 8 of 12 bits, and the last four bits of h
// (value 33) are not zero. Payloads that read correctly but differ from the render are refused:
// reordered members, spaces, a newline, escapes, array form. 599.9 s reports 599, so the lifetime
// is truncated to whole seconds.
INSTANTIATE_TEST_SUITE_P(
    Tokens, RelayTicketRefusal,
    ::testing::Values(
        refusal{"no_separator", relay_ticket_b64url(golden_payload), "expected exactly two base64url segments separated by '.'"},
        refusal{"padded_payload", base64_encode(golden_payload + "xx", base64_alphabet::url_safe, true) + ".",
                "payload is not base64url: Invalid padding"},
        refusal{"plus_in_payload", "ab+d.", "payload is not base64url: Invalid symbol 43, offset 2."},
        refusal{"slash_in_signature", relay_ticket_b64url(golden_payload) + ".ab/d",
                "signature is not base64url: Invalid symbol 47, offset 2."},
        refusal{"second_full_stop", relay_ticket_b64url(golden_payload) + ".abcd.ef",
                "signature is not base64url: Invalid symbol 46, offset 4."},
        refusal{"trailing_bits", "eh.", "payload is not base64url: Invalid last symbol 104, offset 1."},
        refusal{"sixth_member", raw(golden_payload.substr(0, golden_payload.size() - 1) + R"(,"relay":"x"})"),
                strict + "unknown field `relay`, expected one of `installation_id`, `peer_id`, `issued_at`, "
                         "`expires_at`, `nonce` at line 1 column "},
        refusal{"missing_nonce", raw(R"({"expires_at":"a","installation_id":"b","issued_at":"c","peer_id":"d"})"),
                strict + "missing field `nonce`"},
        refusal{"repeated_member", raw(R"({"nonce":"a","nonce":"a"})"), strict + "duplicate field `nonce`"},
        refusal{"number_member", raw(R"({"nonce":1})"), strict + "invalid type: integer `1`, expected a string"},
        refusal{"short_array", raw(R"(["a","b"])"),
                strict + "invalid length 2, expected struct RelayAdmissionTicket with 5 elements"},
        refusal{"trailing_text", raw(golden_payload + "x"), strict + "trailing characters"},
        refusal{"not_json", raw("ticket"), strict},
        refusal{"other_member_order",
                raw(R"({"installation_id":"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",)"
                    R"("expires_at":"2025-01-01T00:10:00Z","issued_at":"2025-01-01T00:00:00Z",)"
                    R"("nonce":"00112233445566778899aabbccddeeff",)"
                    R"("peer_id":"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"})"),
                "payload is not the canonical JSON encoding of the ticket"},
        refusal{"space_after_colon",
                raw(std::string(golden_payload).replace(golden_payload.find(':'), 1, ": ")),
                "payload is not the canonical JSON encoding of the ticket"},
        refusal{"trailing_newline", raw(golden_payload + "\n"),
                "payload is not the canonical JSON encoding of the ticket"},
        refusal{"escaped_letter",
                raw(std::string(golden_payload).replace(golden_payload.find("3HhG"), 1, "\\u0033")),
                "payload is not the canonical JSON encoding of the ticket"},
        refusal{"array_form",
                raw(R"(["3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",)"
                    R"("12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV","2025-01-01T00:00:00Z",)"
                    R"("2025-01-01T00:10:00Z","00112233445566778899aabbccddeeff"])"),
                "payload is not the canonical JSON encoding of the ticket"},
        refusal{"upper_case_nonce", with([](auto& x) { x.nonce = "00112233445566778899AABBCCDDEEFF"; }),
                "nonce must be 32 lowercase hex chars"},
        refusal{"nonce_31", with([](auto& x) { x.nonce.pop_back(); }), "nonce must be 32 lowercase hex chars"},
        refusal{"nonce_33", with([](auto& x) { x.nonce += "0"; }), "nonce must be 32 lowercase hex chars"},
        refusal{"bad_issued_at", with([](auto& x) { x.issued_at = "2025-01-01"; }),
                "unparseable RFC-3339 timestamp 2025-01-01: the text is not an RFC 3339 date-time"},
        refusal{"bad_expires_at", with([](auto& x) { x.expires_at = "2025-02-30T00:00:00Z"; }),
                "unparseable RFC-3339 timestamp 2025-02-30T00:00:00Z: the day is out of range for its month"},
        refusal{"ttl_601", with([](auto& x) { x.expires_at = "2025-01-01T00:10:01Z"; }),
                "expires_at \xe2\x88\x92 issued_at is 601s; the frozen TTL is exactly 600s"},
        refusal{"ttl_599_9", with([](auto& x) { x.expires_at = "2025-01-01T00:09:59.9Z"; }),
                "expires_at \xe2\x88\x92 issued_at is 599s; the frozen TTL is exactly 600s"},
        refusal{"ttl_negative", with([](auto& x) { std::swap(x.issued_at, x.expires_at); }),
                "expires_at \xe2\x88\x92 issued_at is -600s; the frozen TTL is exactly 600s"}),
    [](const auto& p) { return std::string(p.param.name); });

// Offsets cancel because the lifetime is measured between instants: 02:10+02:00 is 00:10Z. The
// fraction in 00:10:00.9 is dropped, leaving 600 s.
TEST(RelayTicket, LifetimeIsWholeSecondsBetweenInstants) {
  struct ok_case {
    const char* issued;
    const char* expires;
  };
  const std::vector<ok_case> cases = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:10:00Z"},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:10:00.9Z"},
      {"2025-01-01T00:00:00Z", "2025-01-01T02:10:00+02:00"},
      {"2024-12-31T22:55:00-01:00", "2025-01-01T00:05:00Z"},
      // In the past: nothing here looks at the clock.
      {"1999-01-01T00:00:00Z", "1999-01-01T00:10:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    auto t = base_ticket();
    t.issued_at = c.issued;
    t.expires_at = c.expires;
    auto got = parse_relay_ticket(token_for(t));
    EXPECT_TRUE(got) << describe(got.error());
  }
}

// Expiry adds 120 s of grace, so 23:59:30 becomes 00:01:30 the next day, and the +01:00 offset is
// kept. 1735772490 is 1735689600 (2025-01-01T00:00Z) plus 82890 s. Adding the grace to 23:59 on
// 9999-12-31 passes the year's end, so that case fails as bad_timestamp.
TEST(RelayTicket, ExpiryAddsTheGraceAndKeepsTheOffset) {
  auto t = base_ticket();
  t.expires_at = "2025-01-01T23:59:30+01:00";
  auto end = relay_ticket_expiry(t);
  ASSERT_TRUE(end);
  EXPECT_EQ(*identity::format_rfc3339(*end), "2025-01-02T00:01:30+01:00");
  EXPECT_EQ(identity::unix_seconds(*end), 1735772490);  // python: datetime(...).timestamp()

  t.expires_at = "9999-12-31T23:59:00Z";
  auto beyond = relay_ticket_expiry(t);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code, ticket_errc::bad_timestamp);

  t.expires_at = "never";
  auto bad = relay_ticket_expiry(t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(describe(bad.error()), "unparseable RFC-3339 timestamp never: the text is not an RFC 3339 date-time");
}

// Exactly 32 characters, each from 0-9 or a-f; upper case, other letters, spaces and empty text
// are all refused.
TEST(RelayTicket, Hex32LowerIsExact) {
  EXPECT_TRUE(is_hex32_lower("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_hex32_lower("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(is_hex32_lower("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_hex32_lower(""));
  EXPECT_FALSE(is_hex32_lower(std::string(32, ' ')));
}

}  // namespace
}  // namespace cvn::eligibility
