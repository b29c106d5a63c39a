/*
 * Tests relay admission: decoding the relay's admission status, encoding the ticket request,
 * reading a ticket's expiry, and the whole relay_admission exchange against a scripted relay. The
 * fixture's admit() runs relay_admission with an optional ticket and a deadline, while
 * scripted_relay plays back queued replies and records what the node wrote. Results fall into
 * three kinds: no ticket or a relay without the protocol gives nullopt, admission gives an expiry
 * in seconds (0 for an unreadable ticket), and refusals, malformed or foreign replies, silence or
 * a broken connection give errors.
 */
#include "cvn/transport/relay_admission.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/scripted_relay.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace testkit;

// One fixed ticket is used by both the expiry test and the fixture tests, so the same expected
// expiry appears in both.
std::string ticket_text() { return ticket_with("2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z"); }

// name labels the case through SCOPED_TRACE, bytes is the relay's raw answer and text the exact
// error expected.
struct refusal {
  const char* name;
  std::string bytes;
  std::string text;
};

TEST(AdmissionStatus, DecodesTheCodeInEitherOrder) {
  // The first two cases hold the same fields in swapped order and must decode to the same code;
  // the third checks that the largest int32 code, 2147483647, is accepted.
  const std::vector<std::pair<std::string, std::int32_t>> cases{
      {"\x08\x01\x18\x64"s, 100}, {"\x18\x64\x08\x01"s, 100}, {"\x08\x01\x18\xff\xff\xff\xff\x07"s, 2147483647}};
  for (const auto& [bytes, want] : cases) {
    auto got = decode_admission_status(testkit::as_bytes(bytes));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, want);
  }
}

TEST(AdmissionStatus, RefusesMalformedAnswers) {
  // Each case breaks one rule and expects the message naming it; not_protobuf fails in the shared
  // circuit relay protobuf reader before any admission check, which is why its prefix differs.
  const std::vector<refusal> cases{
      {"no_code", "\x08\x01"s, "relay admission protobuf: admission status without code"},
      {"no_type", "\x18\x64"s, "relay admission protobuf: admission status without type"},
      {"request_type", "\x08\x00\x18\x64"s, "relay admission protobuf: unexpected admission type"},
      {"repeated_type", "\x08\x01\x08\x01\x18\x64"s, "relay admission protobuf: unexpected admission type"},
      {"repeated_code", "\x08\x01\x18\x64\x18\x65"s, "relay admission protobuf: duplicate admission code"},
      {"unknown_field", "\x08\x01\x18\x64\x20\x01"s, "relay admission protobuf: unknown or wrongly-typed admission field"},
      {"code_as_bytes", "\x08\x01\x1a\x01\x64"s, "relay admission protobuf: unknown or wrongly-typed admission field"},
      {"code_out_of_range", "\x08\x01\x18\x80\x80\x80\x80\x08"s, "relay admission protobuf: admission code out of range"},
      {"not_protobuf", "\x0d"s, "circuit relay protobuf: unsupported wire type 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_admission_status(testkit::as_bytes(c.bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(AdmissionRequest, EncodesTheTicketField) {
  EXPECT_EQ(text_of(encode_admission_request("")), "\x08\x00\x12\x00"s);
  const std::string ticket(300, 't');
  // A 300-byte ticket needs a two-byte varint length both inside the message and in the outer
  // frame, so this case checks multi-byte lengths at both levels.
  EXPECT_EQ(text_of(encode_length_prefixed(encode_admission_request(ticket))), "\xb1\x02\x08\x00\x12\xac\x02"s + ticket);
}

TEST(TicketExpiry, AddsTheGraceToExpiresAt) {
  // 2026-01-01T00:12:00Z and 2027-01-01T00:01:00Z, from python3 datetime.
  EXPECT_EQ(relay_ticket_expiry_secs(ticket_text()), 1767226320);
  EXPECT_EQ(relay_ticket_expiry_secs(ticket_with("2026-12-31T23:49:00Z", "2026-12-31T23:59:00Z")), 1798761660);
  // Text that does not parse as a ticket gives nullopt, not an error.
  EXPECT_EQ(relay_ticket_expiry_secs("not a ticket"), std::nullopt);
}

class RelayAdmissionTest : public ::testing::Test {
 protected:
  // Defaults to a 2 s budget; the failure cases shrink it to 300 ms so the silent relay times out
  // quickly.
  transport_result<std::optional<std::int64_t>> admit(std::optional<std::string> ticket,
                                                      std::chrono::milliseconds budget = 2s) {
    return run_coro(ioc_, relay_admission(relay_, ticket_source_of(std::move(ticket)), deadline_after(budget)));
  }
  // The relay's acceptance of the ticket protocol, placed in front of each scripted reply that
  // goes on to answer the request.
  const std::string ticket_proposal = multistream_accepts(relay_ticket_protocol);
  asio::io_context ioc_;
  std::shared_ptr<scripted_relay> relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
};

// With no ticket, admission is skipped: the result is nullopt and no stream is opened.
TEST_F(RelayAdmissionTest, WithoutATicketOpensNoStream) {
  auto got = admit(std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(relay_->opened, 0);
}

TEST_F(RelayAdmissionTest, AdmittedTicketGivesItsExpiry) {
  relay_->replies.push_back(ticket_proposal + framed("\x08\x01\x18\x64"s));
  auto got = admit(ticket_text());
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(*got, 1767226320);
  // The node wrote exactly the negotiation followed by one length-prefixed request carrying the
  // ticket, and nothing more.
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(0)),
            ticket_proposal + text_of(encode_length_prefixed(encode_admission_request(ticket_text()))));
}

TEST_F(RelayAdmissionTest, UnreadableTicketAdmittedGivesZero) {
  relay_->replies.push_back(ticket_proposal + framed("\x08\x01\x18\x64"s));
  // Admission succeeds, but the ticket has no readable expiry, so the result is 0, which differs
  // from nullopt (not admitted).
  auto got = admit("opaque");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0);
}

TEST_F(RelayAdmissionTest, RelayWithoutTheProtocolLeavesTheNodeUnadmitted) {
  // The relay answers the header and then refuses the protocol with "na"; this leaves the node
  // unadmitted rather than causing an error.
  relay_->replies.push_back(framed(multistream_header) + framed("na\n"));
  auto got = admit(ticket_text());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  // Only the negotiation was sent: no request.
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(0)), ticket_proposal);
}

TEST_F(RelayAdmissionTest, Failures) {
  struct c {
    const char* name;
    std::optional<std::string> reply;  // nullopt: the connection is broken
    std::string text;
  };
  // Unlike an "na" refusal, a relay offering another protocol version is an error. A silent relay
  // runs out the 300 ms budget, and broken makes the stream open fail with the given text.
  const std::vector<c> cases{
      {"refused", ticket_proposal + framed("\x08\x01\x18\xca\x01"s),
       "transport i/o error: relay admission: relay refused admission: permission_denied(202)"},
      {"unknown_code", ticket_proposal + framed("\x08\x01\x18\xff\xff\xff\xff\x07"s),
       "transport i/o error: relay admission: relay refused admission: unknown_status(2147483647)"},
      {"other_version", framed(multistream_header) + framed("/cvn/relay-ticket/2\n"),
       R"(transport i/o error: multistream-select: unexpected multistream reply for /cvn/relay-ticket/1: "/cvn/relay-ticket/2\n")"},
      {"silent", ticket_proposal, "transport operation timed out"},
      {"connection_lost", std::nullopt, "transport i/o error: circuit relay stream open: transport i/o error: gone"},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    // A fresh relay for each case keeps replies and stream counts from carrying over between
    // cases.
    relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
    if (x.reply) relay_->replies.push_back(*x.reply);
    else relay_->broken = "gone";
    auto got = admit(ticket_text(), 300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), x.text);
  }
}

}  // namespace
}  // namespace cvn::transport
