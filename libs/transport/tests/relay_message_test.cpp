/*
 * Checks the circuit relay message codec byte for byte: a protobuf field scanner, the hop and stop
 * decoders built on it, the matching encoders, status names and debug text. Inputs are raw string
 * literals turned into relay_bytes. Each refusal is compared against the full error text, which
 * these tests expect to begin with the pb_text prefix. The parameterised suites print only a row's
 * name, so a failing row is identified without dumping binary.
 */
#include "cvn/transport/relay_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvn/testkit/bytes.hpp"
#include "cvn/transport/relay_wire.hpp"

namespace cvn::transport {
namespace {

using namespace std::string_literals;

// Copies a literal into relay_bytes. Literals carry the s suffix so embedded zero bytes, such as
// those in peer_bytes, are kept instead of ending the string.
relay_bytes b(std::string_view s) {
  auto v = testkit::as_bytes(s);
  return {v.begin(), v.end()};
}

// Reads encoder output back as a std::string so EXPECT_EQ can compare it with the expected literal
// and print it on failure.
std::string relay_message_text_of(const relay_bytes& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// Every decoder error checked here carries this prefix, so the rows hold only the detail after it.
std::string pb_text(std::string_view detail) { return "circuit relay protobuf: " + std::string(detail); }

// A Limit, Reservation or Peer nested in a field of an outer message.
std::string nested(char tag, std::string_view inner) { return std::string(1, tag) + char(inner.size()) + std::string(inner); }

// A four-byte peer id used as the connect dst and src; the debug test shows it printed as [0, 36,
// 8, 1].
const relay_bytes peer_bytes = b("\x00\x24\x08\x01"s);

// One refusal row: name labels the instantiated test, bytes is the input and detail is the
// expected error after the prefix.
struct relay_message_refusal {
  const char* name;
  std::string bytes;
  std::string detail;
};

void PrintTo(const relay_message_refusal& r, std::ostream* os) { *os << r.name; }

// 08 02 is field 1 with varint 2; 12 02 "hi" is field 2 with two bytes. The tag f8 07 is 0x78 + (7
// << 7) = 1016, which is field 127 with wire type 0, followed by value 5. 08 03 repeats field 1.
// Repeats and unknown fields are kept in order, last_varint takes the later value 3, and empty
// input gives an empty list rather than an error.
TEST(RelayProtobufScanner, ScansFieldsInOrderKeepingRepeatsAndUnknowns) {
  auto got = decode_protobuf_fields(b("\x08\x02\x12\x02hi\xf8\x07\x05\x08\x03"s));
  ASSERT_TRUE(got);
  std::vector<protobuf_field> want{{1, 2u}, {2, b("hi")}, {127, 5u}, {1, 3u}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(last_varint(*got, 1), 3u);
  EXPECT_TRUE(decode_protobuf_fields({})->empty());
}

class ScannerRefusal : public ::testing::TestWithParam<relay_message_refusal> {};
TEST_P(ScannerRefusal, NamesTheFault) {
  auto got = decode_protobuf_fields(testkit::as_bytes(GetParam().bytes));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, io_kind::invalid_data);
  EXPECT_EQ(got.error().text, pb_text(GetParam().detail));
}
// Tag 07 is field 0 with wire type 7 and is refused for the field number, so that check comes
// first. The tag 81 80 80 80 01 is 1 + (1 << 28): field 1 << 25 with wire type 1, refused for its
// wire type. huge_length announces 2^64 - 1 bytes and must count as an overrun rather than
// wrapping the read position.
INSTANTIATE_TEST_SUITE_P(
    Scanner, ScannerRefusal,
    ::testing::Values(relay_message_refusal{"field_zero", "\x00"s, "field number 0 is invalid"},
                      relay_message_refusal{"field_zero_before_wire_type", "\x07"s, "field number 0 is invalid"},
                      relay_message_refusal{"fixed32", "\x0d\x00\x00\x00\x00"s, "unsupported wire type 5"},
                      relay_message_refusal{"fixed64_high_field", "\x81\x80\x80\x80\x01"s, "unsupported wire type 1"},
                      relay_message_refusal{"overrun", "\x12\x05\x01"s, "length-delimited field overruns the message"},
                      relay_message_refusal{"huge_length", "\x12\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,
                              "length-delimited field overruns the message"},
                      relay_message_refusal{"truncated_value", "\x08"s, "truncated varint value"},
                      relay_message_refusal{"truncated_length", "\x12"s, "truncated length"},
                      relay_message_refusal{"truncated_tag", "\x80"s, "truncated field tag"}),
    [](const auto& p) { return std::string(p.param.name); });

struct hop_case {
  const char* name;
  std::string bytes;
  hop_message want;
};
void PrintTo(const hop_case& c, std::ostream* os) { *os << c.name; }

class HopDecode : public ::testing::TestWithParam<hop_case> {};
TEST_P(HopDecode, GivesTheMessage) {
  auto got = decode_hop_message(testkit::as_bytes(GetParam().bytes));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, GetParam().want) << debug_text(*got);
}
// Type is field 1 (0 RESERVE, 1 CONNECT, 2 STATUS), and only its last value counts. The STATUS
// code is field 5; ff ff ff ff 07 is 2^31 - 1. An empty limit field decodes to a limit that is
// present but has no values. In the reservation, 08 90 4e is expire 16 + (78 << 7) = 10000. Its
// field-2 addresses keep their order, and the field-3 entry between them is skipped.
INSTANTIATE_TEST_SUITE_P(
    Hop, HopDecode,
    ::testing::Values(
        hop_case{"reserve", "\x08\x00"s, hop_reserve{}},
        hop_case{"reserve_ignores_other_fields", "\x08\x00\x28\x64\x12\x00"s, hop_reserve{}},
        hop_case{"last_type_wins", "\x08\x00\x08\x02\x28\x64"s, hop_status{100, {}, {}}},
        hop_case{"connect", "\x08\x01"s + nested('\x12', nested('\x0a', "\x00\x24\x08\x01"s)), hop_connect{peer_bytes}},
        hop_case{"connect_empty_id", "\x08\x01"s + nested('\x12', "\x0a\x00"s), hop_connect{}},
        hop_case{"max_code", "\x08\x02\x28\xff\xff\xff\xff\x07"s, hop_status{2147483647, {}, {}}},
        hop_case{"empty_limit", "\x08\x02\x22\x00\x28\x64"s, hop_status{100, {}, circuit_limits{}}},
        hop_case{"reservation_addrs_in_order_voucher_ignored",
                 "\x08\x02"s + nested('\x1a', "\x08\x90\x4e\x12\x01\x61\x1a\x01\x76\x12\x01\x62\x12\x01\x63"s) +
                     "\x28\x64"s,
                 hop_status{100, reservation_terms{10000, {b("a"), b("b"), b("c")}}, {}}},
        hop_case{"limit_both", "\x08\x02\x22\x04\x08\x78\x10\x05\x28\x64"s,
                 hop_status{100, {}, circuit_limits{120, 5}}}),
    [](const auto& p) { return std::string(p.param.name); });

class HopRefusal : public ::testing::TestWithParam<relay_message_refusal> {};
TEST_P(HopRefusal, NamesTheFault) {
  auto got = decode_hop_message(testkit::as_bytes(GetParam().bytes));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, pb_text(GetParam().detail));
}
// A peer that lacks an id field is refused, while an id field that is present but empty is
// accepted (connect_empty_id). Errors from the nested peer parse come through unchanged. The code
// must fit a non-negative int32: 2^31 and 2^64 - 1 both read as no code. This holds even after an
// earlier valid 100, because only the last code is judged.
INSTANTIATE_TEST_SUITE_P(
    Hop, HopRefusal,
    ::testing::Values(
        relay_message_refusal{"empty", ""s, "missing type"},
        relay_message_refusal{"type_as_bytes", "\x0a\x01\x00"s, "missing type"},
        relay_message_refusal{"unknown_type", "\x08\x03"s, "unknown hop message type 3"},
        relay_message_refusal{"connect_without_peer", "\x08\x01"s, "connect without peer"},
        relay_message_refusal{"connect_empty_peer", "\x08\x01\x12\x00"s, "connect peer without id"},
        relay_message_refusal{"connect_bad_peer", "\x08\x01\x12\x01\x00"s, "field number 0 is invalid"},
        relay_message_refusal{"status_without_code", "\x08\x02"s, "status without code"},
        relay_message_refusal{"code_over_i32", "\x08\x02\x28\x80\x80\x80\x80\x08"s, "status without code"},
        relay_message_refusal{"negative_code", "\x08\x02\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "status without code"},
        relay_message_refusal{"last_code_out_of_range", "\x08\x02\x28\x64\x28\x80\x80\x80\x80\x08"s, "status without code"},
        relay_message_refusal{"reservation_without_expire", "\x08\x02\x1a\x00\x28\x64"s, "reservation without expire"},
        relay_message_refusal{"bad_limit", "\x08\x02\x22\x01\x08\x28\x64"s, "truncated varint value"}),
    [](const auto& p) { return std::string(p.param.name); });

struct stop_case {
  const char* name;
  std::string bytes;
  stop_message want;
};

// Stop numbers its types differently from hop: 0 is CONNECT and 1 is STATUS. Its code sits in
// field 4 (20 64 is 100). Its limit is field 3, and 1a 02 10 07 sets only the data value, 7.
TEST(StopMessage, DecodesConnectAndStatus) {
  const std::vector<stop_case> cases{
      {"status", "\x08\x01\x20\x64"s, stop_status{100}},
      {"connect", "\x08\x00"s + nested('\x12', nested('\x0a', "\x00\x24\x08\x01"s)), stop_connect{peer_bytes, {}}},
      {"connect_with_limit", "\x08\x00"s + nested('\x12', "\x0a\x00"s) + "\x1a\x02\x10\x07"s,
       stop_connect{{}, circuit_limits{{}, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_stop_message(testkit::as_bytes(c.bytes));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

class StopRefusal : public ::testing::TestWithParam<relay_message_refusal> {};
TEST_P(StopRefusal, NamesTheFault) {
  auto got = decode_stop_message(testkit::as_bytes(GetParam().bytes));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, pb_text(GetParam().detail));
}
// Field 5, which holds hop's code, is not read as a stop code. Type 2 is unknown here, though it
// means STATUS in hop.
INSTANTIATE_TEST_SUITE_P(Stop, StopRefusal,
                         ::testing::Values(relay_message_refusal{"empty", ""s, "missing type"},
                                           relay_message_refusal{"connect_without_peer", "\x08\x00"s, "connect without peer"},
                                           relay_message_refusal{"connect_empty_peer", "\x08\x00\x12\x00"s, "connect peer without id"},
                                           relay_message_refusal{"unknown_type", "\x08\x02"s, "unknown stop message type 2"},
                                           relay_message_refusal{"status_without_code", "\x08\x01"s, "status without code"},
                                           relay_message_refusal{"status_code_in_hop_field", "\x08\x01\x28\x64"s,
                                                   "status without code"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Fields come out in rising field-number order, not argument order. In hop_status_full that is
// type, reservation (08 ac 02 = 44 + (2 << 7) = 300), limit, then code cc 01 = 76 + 128 = 204. An
// empty limit is still written as a zero-length field. A negative code becomes a ten-byte varint.
// The framed rows put the body length, 4 or 2, in one leading byte.
TEST(RelayMessageEncoding, WritesExactBytes) {
  struct c {
    const char* name;
    relay_bytes got;
    std::string want;
  };
  const std::vector<c> cases{
      {"hop_reserve", encode_hop_message(hop_reserve{}), "\x08\x00"s},
      {"hop_connect", encode_hop_message(hop_connect{peer_bytes}), "\x08\x01\x12\x06\x0a\x04\x00\x24\x08\x01"s},
      {"hop_status_full",
       encode_hop_message(hop_status{204, reservation_terms{300, {b("ab")}}, circuit_limits{120, {}}}),
       "\x08\x02\x1a\x07\x08\xac\x02\x12\x02\x61\x62\x22\x02\x08\x78\x28\xcc\x01"s},
      {"hop_status_empty_limit", encode_hop_message(hop_status{100, {}, circuit_limits{}}), "\x08\x02\x22\x00\x28\x64"s},
      {"hop_status_negative", encode_hop_message(hop_status{-1, {}, {}}),
       "\x08\x02\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"stop_connect_empty_limit", encode_stop_message(stop_connect{peer_bytes, circuit_limits{}}),
       "\x08\x00\x12\x06\x0a\x04\x00\x24\x08\x01\x1a\x00"s},
      {"stop_status_ok", encode_stop_message(stop_status{100}), "\x08\x01\x20\x64"s},
      {"framed_stop_ok", encode_length_prefixed(encode_stop_message(stop_status{100})), "\x04\x08\x01\x20\x64"s},
      {"framed_reserve", encode_length_prefixed(encode_hop_message(hop_reserve{})), "\x02\x08\x00"s},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(relay_message_text_of(x.got), x.want);
  }
  // The decoder refuses a negative code even when its own encoder wrote it, so this value does not
  // round-trip.
  EXPECT_FALSE(decode_hop_message(encode_hop_message(hop_status{-1, {}, {}})));
}

// Edge values that must survive a round trip: a connect with an empty id, codes 0 and 2^31 - 1,
// expire ~0ull, an empty address between two others, and a zero data limit with no duration.
TEST(RelayMessageEncoding, RoundTripsEveryVariant) {
  const std::vector<hop_message> hops{
      hop_reserve{}, hop_connect{peer_bytes}, hop_connect{},
      hop_status{0, {}, {}},
      hop_status{2147483647, reservation_terms{~0ull, {b("x"), {}, b("yz")}}, circuit_limits{~0ull, 0}}};
  for (const auto& m : hops) {
    auto got = decode_hop_message(encode_hop_message(m));
    ASSERT_TRUE(got) << debug_text(m);
    EXPECT_EQ(*got, m) << debug_text(m);
  }
  const std::vector<stop_message> stops{stop_connect{peer_bytes, {}}, stop_connect{{}, circuit_limits{{}, 9}},
                                        stop_status{100}, stop_status{0}};
  for (const auto& m : stops) {
    auto got = decode_stop_message(encode_stop_message(m));
    ASSERT_TRUE(got) << debug_text(m);
    EXPECT_EQ(*got, m) << debug_text(m);
  }
}

// Codes outside the named set, including 0 and negative codes, fall back to unknown_status and
// keep their number.
TEST(RelayStatus, NamesKnownAndUnknownCodes) {
  const std::vector<std::pair<std::int32_t, std::string>> cases{
      {100, "ok(100)"},
      {200, "reservation_refused(200)"},
      {201, "resource_limit_exceeded(201)"},
      {202, "permission_denied(202)"},
      {203, "connection_failed(203)"},
      {204, "no_reservation(204)"},
      {400, "malformed_message(400)"},
      {401, "unexpected_message(401)"},
      {0, "unknown_status(0)"},
      {-5, "unknown_status(-5)"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(relay_status_name(code), want);
}

// Optionals print as Some(...) or None, and bytes print as decimal lists, so the one-byte address
// and the empty one show as [1] and [].
TEST(RelayMessageDebugText, PrintsEveryVariant) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {debug_text(hop_message{hop_reserve{}}), "Reserve"},
      {debug_text(hop_message{hop_connect{peer_bytes}}), "Connect { dst: [0, 36, 8, 1] }"},
      {debug_text(hop_message{hop_status{204, {}, circuit_limits{120, {}}}}),
       "Status { code: 204, reservation: None, limit: Some(CircuitLimits { duration_secs: Some(120), bytes: None }) }"},
      {debug_text(hop_message{hop_status{100, reservation_terms{5, {b("\x01"), {}}}, {}}}),
       "Status { code: 100, reservation: Some(ReservationTerms { expire: 5, addrs: [[1], []] }), limit: None }"},
      {debug_text(stop_message{stop_connect{peer_bytes, {}}}), "Connect { src: [0, 36, 8, 1], limit: None }"},
      {debug_text(stop_message{stop_status{100}}), "Status { code: 100 }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cvn::transport
