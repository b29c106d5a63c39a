#pragma once
// RFC 3339 date-times: the clock that stamps signed hub requests, receipts
// and the state store's rows, the parser that reads the times of leases and
// relay tickets, and the arithmetic between two such times.
//
// Written form: "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds with
// trailing zeros removed only when they are not zero, then "Z" for a zero
// offset or "+HH:MM" / "-HH:MM". At most 35 characters.

#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/types/result.hpp"

namespace cvn::identity {

// A calendar date and time of day in the proleptic Gregorian calendar, as
// seen at a UTC offset. The fields are the local ones; subtracting
// `offset_seconds` gives UTC. Values from parse_rfc3339 and from_unix are
// always valid dates; a hand-built value must be too.
struct date_time {
  std::int32_t year = 1970;
  std::int32_t month = 1;   // 1..12
  std::int32_t day = 1;     // 1..31
  std::int32_t hour = 0;    // 0..23
  std::int32_t minute = 0;  // 0..59
  std::int32_t second = 0;  // 0..59
  std::uint32_t nanosecond = 0;  // 0..999'999'999
  std::int32_t offset_seconds = 0;  // local time minus UTC, e.g. +19800 for +05:30

  friend bool operator==(const date_time&, const date_time&) = default;
};

// The part of a date-time that format_rfc3339 cannot write.
enum class format_component { year = 1, offset_hour, offset_second };

constexpr std::string_view display_text(format_component c) noexcept {
  switch (c) {
    case format_component::year:
      return "The year component cannot be formatted into the requested format.";
    case format_component::offset_hour:
      return "The offset_hour component cannot be formatted into the requested format.";
    case format_component::offset_second:
      return "The offset_second component cannot be formatted into the requested format.";
  }
  return "unknown error";
}

// Checks the year (0..9999), the offset's hours (at most 23 either way) and
// that the offset has no seconds, in that order, then writes the text.
result<std::string, format_component> format_rfc3339(const date_time& t);

// The current UTC time in 100-nanosecond steps, written with "Z".
std::string now_rfc3339();
date_time now_utc();

enum class rfc3339_errc {
  malformed = 1,          // not the shape YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  month_out_of_range,
  day_out_of_range,       // no such day in that month of that year
  hour_out_of_range,
  minute_out_of_range,
  second_out_of_range,    // leap seconds (":60") are not accepted
  offset_out_of_range,    // offset hours above 23 or minutes above 59
  trailing_characters,
};

constexpr std::string_view display_text(rfc3339_errc e) noexcept {
  switch (e) {
    case rfc3339_errc::malformed: return "the text is not an RFC 3339 date-time";
    case rfc3339_errc::month_out_of_range: return "the month is out of range";
    case rfc3339_errc::day_out_of_range: return "the day is out of range for its month";
    case rfc3339_errc::hour_out_of_range: return "the hour is out of range";
    case rfc3339_errc::minute_out_of_range: return "the minute is out of range";
    case rfc3339_errc::second_out_of_range: return "the second is out of range";
    case rfc3339_errc::offset_out_of_range: return "the UTC offset is out of range";
    case rfc3339_errc::trailing_characters: return "characters follow the date-time";
  }
  return "unknown error";
}

// Reads a full RFC 3339 date-time: "T" or "t" between date and time, any
// number of fraction digits (beyond nine they are dropped, rounding toward
// zero), and "Z", "z" or a numeric offset.
result<date_time, rfc3339_errc> parse_rfc3339(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of the instant, ignoring the fraction.
std::int64_t unix_seconds(const date_time& t) noexcept;

// The instant `unix_s` seconds plus `nanosecond` after the epoch, as seen at
// the given offset.
date_time from_unix(std::int64_t unix_s, std::uint32_t nanosecond, std::int32_t offset_seconds) noexcept;

// Whole seconds from `from` to `to` (to minus from, both as absolute
// instants), the fraction dropped toward zero.
std::int64_t whole_seconds_between(const date_time& from, const date_time& to) noexcept;

// `t` moved by `seconds`, keeping its offset. Fails with year when the result
// leaves the years 0000 to 9999, which RFC 3339 text cannot hold.
result<date_time, format_component> add_seconds(const date_time& t, std::int64_t seconds);

}  // namespace cvn::identity
