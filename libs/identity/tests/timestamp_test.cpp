/*
 * Tests RFC 3339 formatting and parsing, conversion to and from Unix seconds, whole-second
 * differences, offset-keeping addition and the current-time helpers. Each formatted case is parsed
 * back to the same value, and refusal tables pin every error code.
 */
#include "cvn/identity/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cvn::identity {
namespace {

// Builds a date_time in field order; nanoseconds and offset default to zero.
date_time at(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h, std::int32_t mi,
             std::int32_t s, std::uint32_t ns = 0, std::int32_t off = 0) {
  return date_time{y, mo, d, h, mi, s, ns, off};
}

// A parse failure is recorded and a default date_time is returned, so the test reaches a failing
// comparison instead of stopping.
date_time parsed(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : date_time{};
}

struct format_case {
  const char* name;
  date_time t;
  const char* text;
};

class FormatRfc3339 : public ::testing::TestWithParam<format_case> {};

TEST_P(FormatRfc3339, WritesTheCanonicalText) {
  const auto& c = GetParam();
  auto got = format_rfc3339(c.t);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, c.text);
  // Parsing the text gives the same value back.
  EXPECT_EQ(parsed(*got), c.t);
}

// Cases cover trimmed fractions, the seventh digit that 100 ns needs, a negative offset under one
// hour that still writes '-', both year limits and the longest text at 35 characters.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormatRfc3339,
    ::testing::Values(
        format_case{"no_fraction", at(2025, 1, 1, 0, 0, 0), "2025-01-01T00:00:00Z"},
        format_case{"half_second", at(2025, 1, 1, 0, 0, 0, 500'000'000), "2025-01-01T00:00:00.5Z"},
        format_case{"two_digits", at(2025, 1, 1, 0, 0, 0, 120'000'000), "2025-01-01T00:00:00.12Z"},
        format_case{"hundred_ns", at(2025, 1, 1, 0, 0, 0, 100), "2025-01-01T00:00:00.0000001Z"},
        format_case{"nine_digits", at(2025, 1, 1, 0, 0, 0, 123'456'789), "2025-01-01T00:00:00.123456789Z"},
        format_case{"one_ns", at(2025, 1, 1, 0, 0, 0, 1), "2025-01-01T00:00:00.000000001Z"},
        format_case{"plus_0530", at(2025, 6, 30, 23, 59, 59, 0, 5 * 3600 + 30 * 60), "2025-06-30T23:59:59+05:30"},
        format_case{"minus_0030", at(2025, 6, 30, 1, 2, 3, 0, -30 * 60), "2025-06-30T01:02:03-00:30"},
        format_case{"minus_2359", at(2025, 6, 30, 1, 2, 3, 0, -(23 * 3600 + 59 * 60)), "2025-06-30T01:02:03-23:59"},
        format_case{"year_zero", at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
        format_case{"year_9999", at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
        format_case{"longest", at(2025, 1, 1, 0, 0, 0, 123'456'789, -(23 * 3600 + 59 * 60)),
                    "2025-01-01T00:00:00.123456789-23:59"}),
    [](const auto& p) { return std::string(p.param.name); });

// The year is checked before the offset, so year_checked_first reports the year though its
// 5-second offset is also refused; 5 seconds alone splits into hour 0 and second 5.
TEST(FormatRfc3339, RefusesWhatTheTextCannotHold) {
  struct refusal {
    const char* name;
    date_time t;
    format_component want;
    const char* text;
  };
  const std::vector<refusal> cases = {
      {"year_10000", at(10000, 1, 1, 0, 0, 0), format_component::year,
       "The year component cannot be formatted into the requested format."},
      {"negative_year", at(-1, 1, 1, 0, 0, 0), format_component::year,
       "The year component cannot be formatted into the requested format."},
      {"offset_24h", at(2025, 1, 1, 0, 0, 0, 0, 24 * 3600), format_component::offset_hour,
       "The offset_hour component cannot be formatted into the requested format."},
      {"offset_seconds_only", at(2025, 1, 1, 0, 0, 0, 0, 5), format_component::offset_second,
       "The offset_second component cannot be formatted into the requested format."},
      {"offset_with_seconds", at(2025, 1, 1, 0, 0, 0, 0, -3601), format_component::offset_second,
       "The offset_second component cannot be formatted into the requested format."},
      {"year_checked_first", at(10000, 1, 1, 0, 0, 0, 0, 5), format_component::year,
       "The year component cannot be formatted into the requested format."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = format_rfc3339(c.t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    // display_text must name the refused component in a fixed sentence.
    EXPECT_EQ(display_text(got.error()), c.text);
  }
}

TEST(ParseRfc3339, ReadsOffsetsFractionsAndLowerCase) {
  EXPECT_EQ(parsed("2025-01-01t10:00:00z"), at(2025, 1, 1, 10, 0, 0));
  // -00:00 parses to the same value as Z.
  EXPECT_EQ(parsed("2025-01-01T10:00:00-00:00"), at(2025, 1, 1, 10, 0, 0));
  EXPECT_EQ(parsed("2025-01-01T10:00:00.9Z"), at(2025, 1, 1, 10, 0, 0, 900'000'000));
  // Digits past the ninth are dropped toward zero.
  EXPECT_EQ(parsed("2025-01-01T10:00:00.1234567899Z"), at(2025, 1, 1, 10, 0, 0, 123'456'789));
  EXPECT_EQ(parsed("2024-02-29T00:00:00+23:59"), at(2024, 2, 29, 0, 0, 0, 0, 23 * 3600 + 59 * 60));
  // 2000 is divisible by 400 and so has a 29th of February.
  EXPECT_EQ(parsed("2000-02-29T00:00:00Z").day, 29);
}

TEST(ParseRfc3339, RefusesEachFault) {
  struct refusal {
    const char* text;
    rfc3339_errc want;
  };
  // Syntax faults such as missing seconds, a one-digit month, a leading sign, an empty fraction or
  // an offset without a colon or minutes give malformed; trailing text is found before ranges;
  // 1900-02-29 fails because a century year is leap only when divisible by 400, and 23:59:60 fails
  // as leap seconds are refused.
  const std::vector<refusal> cases = {
      {"", rfc3339_errc::malformed},
      {"2025-01-01", rfc3339_errc::malformed},
      {"2025-01-01 10:00:00Z", rfc3339_errc::malformed},
      {"2025-01-01T10:00:00", rfc3339_errc::malformed},
      {"2025-01-01T10:00Z", rfc3339_errc::malformed},
      {"2025-1-01T10:00:00Z", rfc3339_errc::malformed},
      {"+2025-01-01T10:00:00Z", rfc3339_errc::malformed},
      {"2025-01-01T10:00:00.Z", rfc3339_errc::malformed},
      {"2025-01-01T10:00:00+0200", rfc3339_errc::malformed},
      {"2025-01-01T10:00:00+02", rfc3339_errc::malformed},
      {"2025-01-01T10:00:00ZZ", rfc3339_errc::trailing_characters},
      {"2025-01-01T10:00:00Z ", rfc3339_errc::trailing_characters},
      {"2025-13-01T10:00:00Z", rfc3339_errc::month_out_of_range},
      {"2025-00-01T10:00:00Z", rfc3339_errc::month_out_of_range},
      {"2025-02-29T10:00:00Z", rfc3339_errc::day_out_of_range},
      {"1900-02-29T10:00:00Z", rfc3339_errc::day_out_of_range},
      {"2025-04-31T10:00:00Z", rfc3339_errc::day_out_of_range},
      {"2025-01-00T10:00:00Z", rfc3339_errc::day_out_of_range},
      {"2025-01-01T24:00:00Z", rfc3339_errc::hour_out_of_range},
      {"2025-01-01T10:60:00Z", rfc3339_errc::minute_out_of_range},
      {"2025-12-31T23:59:60Z", rfc3339_errc::second_out_of_range},
      {"2025-01-01T10:00:00+24:00", rfc3339_errc::offset_out_of_range},
      {"2025-01-01T10:00:00+01:60", rfc3339_errc::offset_out_of_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_rfc3339(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

// Epoch seconds from Python's datetime.timestamp().
TEST(Rfc3339Arithmetic, ConvertsToAndFromUnixTime) {
  struct known {
    const char* text;
    std::int64_t unix_s;
  };
  // The +02:00 case is the same instant as midnight UTC, and 1969-12-31T23:59:59 gives -1,
  // checking the floor division before 1970.
  const std::vector<known> cases = {
      {"2025-01-01T00:00:00Z", 1735689600},
      {"2025-01-01T02:00:00+02:00", 1735689600},
      {"1601-01-01T00:00:00Z", -11644473600},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parsed(c.text);
    EXPECT_EQ(unix_seconds(t), c.unix_s);
    // from_unix with the parsed offset must give back the same local fields, not their UTC
    // equivalent.
    EXPECT_EQ(from_unix(c.unix_s, 0, t.offset_seconds), t);
  }
}

TEST(Rfc3339Arithmetic, WholeSecondsTruncateTowardZero) {
  struct span_case {
    const char* from;
    const char* to;
    std::int64_t want;
  };
  // Fractions shorten a span toward zero in both directions: 0.5 s to 1 s gives 0, and 10 s back
  // to 0.9 s gives -9, not -10.
  const std::vector<span_case> cases = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:10:00Z", 600},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:10:00.9Z", 600},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:10:01Z", 601},
      {"2025-01-01T00:00:00Z", "2025-01-01T02:10:00+02:00", 600},
      {"2025-01-01T00:00:00.5Z", "2025-01-01T00:00:01Z", 0},
      {"2025-01-01T00:00:01Z", "2025-01-01T00:00:00.5Z", 0},
      {"2025-01-01T00:00:10Z", "2025-01-01T00:00:00.9Z", -9},
      {"2025-01-01T00:00:00.9Z", "2025-01-01T00:00:10Z", 9},
      {"2025-01-01T10:00:00+02:00", "2025-01-01T08:02:00Z", 120},
      {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", 253402300799 + 62167219200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(whole_seconds_between(parsed(c.from), parsed(c.to)), c.want);
  }
}

TEST(Rfc3339Arithmetic, AddsSecondsKeepingTheOffset) {
  // Adding 120 s crosses midnight and keeps +01:00; adding 1 s crosses the year and carries the
  // .25 fraction along.
  auto moved = add_seconds(parsed("2025-01-01T23:59:30+01:00"), 120);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*format_rfc3339(*moved), "2025-01-02T00:01:30+01:00");
  moved = add_seconds(parsed("2024-12-31T23:59:59.25-05:00"), 1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*format_rfc3339(*moved), "2025-01-01T00:00:00.25-05:00");

  // Passing year 9999 or going before year 0 is refused as a year fault; INT64_MAX is stopped by
  // the size limit before any addition.
  auto beyond = add_seconds(parsed("9999-12-31T23:58:30Z"), 120);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), format_component::year);
  EXPECT_FALSE(add_seconds(parsed("0000-01-01T00:00:00Z"), -1));
  EXPECT_FALSE(add_seconds(parsed("2025-01-01T00:00:00Z"), INT64_MAX));
}

// The fraction must be a multiple of 100 ns, matching the truncation in now_utc, and the year
// floor rules out a clock reading near the epoch.
TEST(NowRfc3339, IsUtcWithAtMostSevenFractionDigits) {
  const auto text = now_rfc3339();
  const auto t = parsed(text);
  EXPECT_EQ(t.offset_seconds, 0);
  EXPECT_EQ(text.back(), 'Z');
  EXPECT_EQ(t.nanosecond % 100, 0u);
  EXPECT_GE(t.year, 2024);
  EXPECT_EQ(now_utc().offset_seconds, 0);
}

}  // namespace
}  // namespace cvn::identity
