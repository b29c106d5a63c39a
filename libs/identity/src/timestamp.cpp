/*
 * Converts between RFC 3339 text, broken-down date_time values and Unix seconds. Parsing and
 * formatting accept only four-digit years, nanosecond fractions and whole-minute offsets. A
 * date_time keeps local wall-clock fields plus its offset, so unix_seconds subtracts the offset
 * and from_unix adds it back. All arithmetic goes through those two, which rest on the day-count
 * pair in the anonymous namespace; now_utc builds a zero-offset value from the system clock.
 */
#include "cvn/identity/timestamp.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace cvn::identity {
namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::uint32_t nanos_per_second = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); exact for every year an int32 holds.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  // Moving January and February to the end of the previous year puts the leap day last, so the
  // month formula can ignore it. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 makes the division floor for negative years, so year -1 falls in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct civil {
  std::int64_t year;
  std::int32_t month;
  std::int32_t day;
};

// Inverse of days_from_civil: day -1 gives era 4, doe 135079, yoe 369, doy 305 and mp 9, which is
// 1969-12-31.
constexpr civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int32_t y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Precondition: m lies in 1..12; parse_rfc3339 checks the month before calling this.
constexpr std::int32_t days_in_month(std::int32_t y, std::int32_t m) noexcept {
  constexpr std::int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Rounds toward negative infinity where C++ division truncates: floor_div(-1, 86400) is 0 minus 1,
// giving -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`; -1 when any is not a digit.
std::int32_t digits(std::string_view s, std::size_t pos, std::size_t n) noexcept {
  // A field that runs past the end counts as a non-digit, so callers need no separate length
  // check.
  if (pos + n > s.size()) return -1;
  std::int32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return -1;
    v = v * 10 + (s[pos + i] - '0');
  }
  return v;
}

bool at(std::string_view s, std::size_t pos, char c) noexcept { return pos < s.size() && s[pos] == c; }

}  // namespace

// The year must fit in four digits. The offset is split with truncating division, so every part
// shares its sign: -3601 gives hour -1, minute 0 and second -1, and is refused for its seconds.
result<std::string, format_component> format_rfc3339(const date_time& t) {
  if (t.year < 0 || t.year > 9999) return unexpected(format_component::year);
  const std::int32_t off_h = t.offset_seconds / 3600;
  const std::int32_t off_m = t.offset_seconds / 60 % 60;
  const std::int32_t off_s = t.offset_seconds % 60;
  if (off_h > 23 || off_h < -23) return unexpected(format_component::offset_hour);
  if (off_s != 0) return unexpected(format_component::offset_second);

  // Each snprintf writes one piece that is appended at once, so buf only has to hold the largest
  // piece, the 19-character date-time when the fields are in range.
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // Trailing zeros are trimmed, so 500000000 ns writes .5 and 100 ns writes .0000001; zero
  // nanoseconds writes no fraction.
  if (t.nanosecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t.nanosecond % nanos_per_second));
    while (n > 1 && buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Offsets with seconds were refused above, so a zero hour and minute means a zero offset,
  // written as Z.
  if (off_h == 0 && off_m == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken from offset_seconds itself, so -30 minutes writes -00:30 even though the
    // hour part is zero.
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+',
                      off_h < 0 ? -off_h : off_h, off_m < 0 ? -off_m : off_m);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

date_time now_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // floor_div keeps the fraction in 0..999999999 for instants before 1970 as well.
  const std::int64_t secs = floor_div(ns, nanos_per_second);
  auto frac = static_cast<std::uint32_t>(ns - secs * nanos_per_second);
  // The clock's unit is 100 ns, so the fraction has at most seven digits.
  frac -= frac % 100;
  return from_unix(secs, frac, 0);
}

std::string now_rfc3339() {
  auto text = format_rfc3339(now_utc());
  // With a zero offset and a clock year inside 0..9999, format_rfc3339 has nothing to refuse.
  if (!text) throw std::runtime_error("formatting the current UTC time as RFC 3339 cannot fail");
  return std::move(*text);
}

// Reads the fixed 19-character date-time, then an optional fraction, then Z or an offset of the
// form +hh:mm. Syntax and trailing text are checked before any range, so 2025-13-01T10:00:00ZZ
// reports trailing characters rather than a bad month.
result<date_time, rfc3339_errc> parse_rfc3339(std::string_view s) {
  date_time t;
  const std::int32_t year = digits(s, 0, 4);
  const std::int32_t month = digits(s, 5, 2);
  const std::int32_t day = digits(s, 8, 2);
  const std::int32_t hour = digits(s, 11, 2);
  const std::int32_t minute = digits(s, 14, 2);
  const std::int32_t second = digits(s, 17, 2);
  if (year < 0 || !at(s, 4, '-') || month < 0 || !at(s, 7, '-') || day < 0 ||
      !(at(s, 10, 'T') || at(s, 10, 't')) || hour < 0 || !at(s, 13, ':') || minute < 0 ||
      !at(s, 16, ':') || second < 0)
    return unexpected(rfc3339_errc::malformed);

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (at(s, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    // The scale drops tenfold per digit and reaches zero after the ninth, so further digits are
    // consumed but add nothing: .1234567899 gives 123456789 ns.
    std::uint32_t scale = nanos_per_second / 10;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return unexpected(rfc3339_errc::malformed);
  }

  std::int32_t offset = 0;
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    const bool negative = s[pos] == '-';
    const std::int32_t oh = digits(s, pos + 1, 2);
    const std::int32_t om = digits(s, pos + 4, 2);
    if (oh < 0 || !at(s, pos + 3, ':') || om < 0) return unexpected(rfc3339_errc::malformed);
    if (oh > 23 || om > 59) return unexpected(rfc3339_errc::offset_out_of_range);
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return unexpected(rfc3339_errc::malformed);
  }
  if (pos != s.size()) return unexpected(rfc3339_errc::trailing_characters);

  if (month < 1 || month > 12) return unexpected(rfc3339_errc::month_out_of_range);
  // Four digits keep the year within 0..9999, so the leap-year test needs no range check.
  if (day < 1 || day > days_in_month(year, month)) return unexpected(rfc3339_errc::day_out_of_range);
  if (hour > 23) return unexpected(rfc3339_errc::hour_out_of_range);
  if (minute > 59) return unexpected(rfc3339_errc::minute_out_of_range);
  if (second > 59) return unexpected(rfc3339_errc::second_out_of_range);

  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.nanosecond = nanos;
  t.offset_seconds = offset;
  return t;
}

// Local fields minus the offset: 2025-01-01T02:00:00+02:00 gives 1735689600 + 7200 - 7200 =
// 1735689600.
std::int64_t unix_seconds(const date_time& t) noexcept {
  return days_from_civil(t.year, t.month, t.day) * seconds_per_day + t.hour * 3600 + t.minute * 60 +
         t.second - t.offset_seconds;
}

// The offset is added first so the fields come out as local time; for -1 with offset 0, days is -1
// and secs_of_day is 86399, giving 1969-12-31T23:59:59.
date_time from_unix(std::int64_t unix_s, std::uint32_t nanosecond, std::int32_t offset_seconds) noexcept {
  const std::int64_t local = unix_s + offset_seconds;
  const std::int64_t days = floor_div(local, seconds_per_day);
  const std::int64_t secs_of_day = local - days * seconds_per_day;
  const civil c = civil_from_days(days);
  date_time t;
  t.year = static_cast<std::int32_t>(c.year);
  t.month = c.month;
  t.day = c.day;
  t.hour = static_cast<std::int32_t>(secs_of_day / 3600);
  t.minute = static_cast<std::int32_t>(secs_of_day / 60 % 60);
  t.second = static_cast<std::int32_t>(secs_of_day % 60);
  t.nanosecond = nanosecond;
  t.offset_seconds = offset_seconds;
  return t;
}

std::int64_t whole_seconds_between(const date_time& from, const date_time& to) noexcept {
  std::int64_t secs = unix_seconds(to) - unix_seconds(from);
  const std::int64_t nanos = std::int64_t{to.nanosecond} - std::int64_t{from.nanosecond};
  // Borrow so that seconds and nanoseconds share a sign; the quotient then
  // truncates toward zero.
  if (secs > 0 && nanos < 0) --secs;
  // Trace: from 00:00:10 to 00:00:00.9 gives secs -10 and nanos 900000000, so secs becomes -9.
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

// Refuses any shift that leaves years 0..9999 and reports it as the year component; the result
// keeps the input's nanoseconds and offset.
result<date_time, format_component> add_seconds(const date_time& t, std::int64_t seconds) {
  // Both bounds are far inside int64: years 0..9999 span about 3.2e11 s.
  constexpr std::int64_t limit = std::int64_t{1} << 40;
  // Checking the size before adding keeps unix_seconds(t) + seconds from overflowing, even for
  // INT64_MAX.
  if (seconds > limit || seconds < -limit) return unexpected(format_component::year);
  const date_time moved = from_unix(unix_seconds(t) + seconds, t.nanosecond, t.offset_seconds);
  if (moved.year < 0 || moved.year > 9999) return unexpected(format_component::year);
  return moved;
}

}  // namespace cvn::identity
