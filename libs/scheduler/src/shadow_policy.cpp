#include "cvn/scheduler/shadow_policy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/text.hpp"

namespace cvn::scheduler {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) noexcept {
  return std::equal(a.begin(), a.end(), lower.begin(), lower.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
  });
}

// Whether a decimal number whose digits did not fit a double was too large
// (true) or too small (false): the position of its first non-zero digit
// relative to the decimal point, moved by the exponent.
bool overflows(std::string_view digits_before, std::string_view digits_after, std::string_view exponent) {
  long long order = 0;
  const auto first = digits_before.find_first_not_of('0');
  if (first != std::string_view::npos) {
    order = static_cast<long long>(digits_before.size() - first);
  } else {
    order = -static_cast<long long>(digits_after.find_first_not_of('0'));
  }
  bool negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    negative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  // Exponents beyond a few thousand decide the outcome alone; stop there so
  // that a long run of digits cannot overflow the sum.
  long long e = 0;
  for (char c : exponent) e = std::min(e * 10 + (c - '0'), 1'000'000LL);
  return order + (negative ? -e : e) > 0;
}

// An optional sign, then "inf", "infinity" or "nan" in any case, or digits
// with an optional fraction (at least one digit in all) and an optional
// exponent. Nothing else, white space included, is a number.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto sign = [negative](double v) { return negative ? -v : v; };
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity")) {
    return sign(std::numeric_limits<double>::infinity());
  }
  if (equals_ignoring_ascii_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return s.substr(from, i - from);
  };
  const std::string_view before = digits();
  std::string_view after;
  if (i < s.size() && s[i] == '.') {
    ++i;
    after = digits();
  }
  if (before.empty() && after.empty()) return std::nullopt;
  std::string_view exponent;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t from = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits().empty()) return std::nullopt;
    exponent = s.substr(from, i - from);
  }
  if (i != s.size()) return std::nullopt;

  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    v = overflows(before, after, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || ptr != s.data() + s.size()) {
    return std::nullopt;  // the grammar above is the library's; a mismatch is refused
  }
  return sign(v);
}

// The shortest digits that read back as `v`, in plain notation: no exponent,
// no fraction for a whole value (2, -0.5, 1e300 as 1 and 300 zeros).
std::string plain_decimal(double v) {
  // The longest shortest plain form: a sign and 309 integer digits, or a
  // sign, "0." and 324 fraction digits for the smallest subnormal.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

void shadow_env_override(std::vector<std::string>& warnings, std::uint64_t& env_overrides,
                         std::string_view name, double& field, bool is_weight, const env_reader& env) {
  const auto raw = env(name);
  if (!raw || !is_valid_utf8(*raw)) return;
  const std::string_view text = trim_unicode_white_space(*raw);
  const auto parsed = parse_number(text);
  if (!parsed || !std::isfinite(*parsed)) {
    warnings.push_back(std::string(name) + "=" + debug_quote(text) + " is not a finite number \u2014 default kept");
    return;
  }
  const double v = *parsed;
  if (is_weight) {
    if (v < 0.0 || v > 1.0) {
      warnings.push_back(std::string(name) + "=" + plain_decimal(v) +
                         " outside [0,1] \u2014 clamped (untrusted inputs are never amplified)");
    }
    field = std::clamp(v, 0.0, 1.0);
    ++env_overrides;
    return;
  }
  if (v <= 0.0) {
    warnings.push_back(std::string(name) + "=" + plain_decimal(v) + " not positive \u2014 default kept");
    return;
  }
  field = v;
  ++env_overrides;
}

shadow_policy_reading read_shadow_policy(const env_reader& env) {
  shadow_policy_reading r;
  auto& p = r.policy;
  shadow_env_override(r.warnings, p.env_overrides, advertised_weight_env, p.advertised_weight, true, env);
  shadow_env_override(r.warnings, p.env_overrides, measured_weight_env, p.measured_weight, true, env);
  shadow_env_override(r.warnings, p.env_overrides, cap_ms_env, p.cap_ms, false, env);
  return r;
}

shadow_policy load_shadow_policy(const env_reader& env, telemetry::telemetry& telemetry) {
  auto r = read_shadow_policy(env);
  for (const auto& w : r.warnings) {
    telemetry.record_event(telemetry::telemetry_level::warn, policy_event, {{policy_warning_field, w}});
  }
  return r.policy;
}

}  // namespace cvn::scheduler
