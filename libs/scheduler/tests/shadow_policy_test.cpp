/*
 * Tests read_shadow_policy and load_shadow_policy with an environment held in a map. Each
 * parameterized case sets one variable and checks the resulting policy, including the override
 * count, and the exact warning texts. Two more tests cover all three variables at once and the
 * telemetry events made from the warnings.
 */
#include "cvn/scheduler/shadow_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/telemetry/telemetry.hpp"

namespace cvn::scheduler {

// Defined in the policy's own namespace rather than the unnamed one, so that gtest finds it by
// argument-dependent lookup when it prints a failing policy.
void PrintTo(const shadow_policy& p, std::ostream* os) {
  *os << "{" << p.advertised_weight << ", " << p.measured_weight << ", " << p.cap_ms << ", " << p.env_overrides
      << "}";
}

namespace {

using namespace std::string_literals;

// The transparent std::less<> lets find take the string_view name without building a std::string;
// a name not in the map reads as unset.
env_reader fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string adv(advertised_weight_env);
const std::string meas(measured_weight_env);
const std::string cap(cap_ms_env);
// These are warning suffixes; a warning is the variable name, an equals sign and the value,
// followed by one of them.
const std::string not_finite = " is not a finite number \u2014 default kept";
const std::string clamped = " outside [0,1] \u2014 clamped (untrusted inputs are never amplified)";
const std::string not_positive = " not positive \u2014 default kept";

// One case holds its test name, the variable and raw value to set, and the policy and warnings
// expected.
struct env_case {
  const char* name;
  std::string variable;
  std::string value;
  shadow_policy want;
  std::vector<std::string> warnings;
};

class ShadowEnvOverride : public ::testing::TestWithParam<env_case> {};

TEST_P(ShadowEnvOverride, SetsCountsAndWarns) {
  const auto& c = GetParam();
  const auto got = read_shadow_policy(fixed_env({{c.variable, c.value}}));
  EXPECT_EQ(got.policy, c.want);
  EXPECT_EQ(got.warnings, c.warnings);
}

// Policies written out field by field: advertised, measured, cap, overrides.
shadow_policy policy(double a, double m, double cap_ms, std::uint64_t n) { return {a, m, cap_ms, n}; }
// Every rejected case expects this: no field changed and env_overrides still 0.
const shadow_policy defaults{};

// Surrounding ASCII and Unicode white space is trimmed. A rejected value is quoted in its warning,
// while a parsed one is written in plain decimal. 1e-400 underflows to 0 and fails as not
// positive, and 1e400 overflows to infinity and fails as not finite. Invalid UTF-8 is dropped with
// no warning and no count.
INSTANTIATE_TEST_SUITE_P(
    Variables, ShadowEnvOverride,
    ::testing::Values(
        env_case{"weight_with_spaces", adv, "  0.25 \t", policy(0.25, 1, 120000, 1), {}},
        env_case{"weight_with_unicode_spaces", meas, "\u3000.5\u00a0", policy(1, 0.5, 120000, 1), {}},
        env_case{"weight_of_one_is_kept", adv, "1", policy(1, 1, 120000, 1), {}},
        env_case{"weight_zero_with_plus_sign", adv, "+0", policy(0, 1, 120000, 1), {}},
        env_case{"weight_above_one_is_clamped", meas, "3", policy(1, 1, 120000, 1), {meas + "=3" + clamped}},
        env_case{"negative_weight_is_clamped", adv, "-1", policy(0, 1, 120000, 1), {adv + "=-1" + clamped}},
        env_case{"fraction_in_warning", adv, "-0.5", policy(0, 1, 120000, 1), {adv + "=-0.5" + clamped}},
        env_case{"huge_weight_written_without_exponent", adv, "1e20", policy(1, 1, 120000, 1),
                 {adv + "=100000000000000000000" + clamped}},
        env_case{"cap_zero", cap, "0", defaults, {cap + "=0" + not_positive}},
        env_case{"cap_negative", cap, "-5", defaults, {cap + "=-5" + not_positive}},
        env_case{"cap_underflowing_to_zero", cap, "1e-400", defaults, {cap + "=0" + not_positive}},
        env_case{"cap_with_exponent", cap, "1e3", policy(1, 1, 1000, 1), {}},
        env_case{"cap_fraction", cap, "2.5", policy(1, 1, 2.5, 1), {}},
        env_case{"cap_empty", cap, "", defaults, {cap + "=\"\"" + not_finite}},
        env_case{"cap_only_white_space", cap, " \n", defaults, {cap + "=\"\"" + not_finite}},
        env_case{"cap_word", cap, "abc", defaults, {cap + "=\"abc\"" + not_finite}},
        env_case{"cap_infinity", cap, " inf ", defaults, {cap + "=\"inf\"" + not_finite}},
        env_case{"cap_infinity_long_word", cap, "-Infinity", defaults, {cap + "=\"-Infinity\"" + not_finite}},
        env_case{"weight_not_a_number", meas, "NaN", defaults, {meas + "=\"NaN\"" + not_finite}},
        env_case{"cap_overflowing", cap, "1e400", defaults, {cap + "=\"1e400\"" + not_finite}},
        env_case{"hex_is_not_decimal", cap, "0x10", defaults, {cap + "=\"0x10\"" + not_finite}},
        env_case{"two_signs", cap, "+-5", defaults, {cap + "=\"+-5\"" + not_finite}},
        env_case{"exponent_without_digits", cap, "5e", defaults, {cap + "=\"5e\"" + not_finite}},
        env_case{"inner_space", cap, "1 000", defaults, {cap + "=\"1 000\"" + not_finite}},
        env_case{"quote_and_control_escaped", adv, "a\"b\\\x01", defaults,
                 {adv + "=\"a\\\"b\\\\\\u{1}\"" + not_finite}},
        env_case{"not_utf8_is_ignored_silently", cap, "\xff" "5", defaults, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Warnings come in the order advertised, measured, cap, whatever order the map holds; the clamped
// measured weight still counts as an override and the rejected cap does not, giving 2.
TEST(ReadShadowPolicy, AppliesTheThreeVariablesInOrder) {
  const auto got = read_shadow_policy(fixed_env({{cap, "-1"}, {adv, "0.5"}, {meas, "7"}}));
  EXPECT_EQ(got.policy, policy(0.5, 1, 120000, 2));
  EXPECT_EQ(got.warnings, (std::vector<std::string>{meas + "=7" + clamped, cap + "=-1" + not_positive}));

  EXPECT_EQ(read_shadow_policy(fixed_env({})).policy, defaults);
}

TEST(LoadShadowPolicy, RecordsEachWarningAsAnEvent) {
  auto [telemetry, log] = telemetry::new_memory_telemetry();
  const auto got = load_shadow_policy(fixed_env({{adv, "2"}, {cap, "abc"}}), *telemetry);
  EXPECT_EQ(got, policy(1, 1, 120000, 1));

  // There is one event per warning, in the same order as the warnings.
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2U);
  const std::vector<std::string> want = {adv + "=2" + clamped, cap + "=\"abc\"" + not_finite};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto event = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(event.at("level"), "warn");
    EXPECT_EQ(event.at("event"), "sched.shadow.policy");
    EXPECT_EQ(event.at("warning"), want[i]);
    EXPECT_EQ(event.size(), 4U);  // ts, level, event, warning
  }
}

}  // namespace
}  // namespace cvn::scheduler
