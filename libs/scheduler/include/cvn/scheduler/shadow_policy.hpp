#pragma once
// The weights and cap that the shadow ranking applies to queue times, and
// their reading from the environment. The policy is read afresh for every
// chat turn that takes the swarm route, so a changed variable takes effect on
// the next turn. Bad values never stop a turn: they leave a warning and the
// default in place (weights are clamped instead).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/environment.hpp"

namespace cvn::telemetry {
class telemetry;
}

namespace cvn::scheduler {

inline constexpr std::string_view advertised_weight_env = "CVN_SHADOW_QUEUE_ADVERTISED_WEIGHT";
inline constexpr std::string_view measured_weight_env = "CVN_SHADOW_QUEUE_MEASURED_WEIGHT";
inline constexpr std::string_view cap_ms_env = "CVN_SHADOW_QUEUE_CAP_MS";

// The event that carries one warning of the policy reader, at level warn,
// with the single field "warning".
inline constexpr std::string_view policy_event = "sched.shadow.policy";
inline constexpr std::string_view policy_warning_field = "warning";

struct shadow_policy {
  double advertised_weight = 1.0;  // weight of the queue time a peer advertises
  double measured_weight = 1.0;    // weight of the queue time measured for a peer
  double cap_ms = 120000.0;        // upper bound of every queue time
  std::uint64_t env_overrides = 0;  // environment variables that changed a field

  friend bool operator==(const shadow_policy&, const shadow_policy&) = default;
};

// Applies one variable to `field`. An unset variable or one that is not
// UTF-8 changes nothing. Otherwise the value, without Unicode white space at
// its ends, is read as a decimal number (the words for infinity and
// not-a-number included). Text that does not read, or a value that is not
// finite, leaves a warning and the field as it was. A weight is limited to
// [0, 1] (a warning when it had to be) and a cap must be positive (a warning
// and no change when it is not); a stored value adds 1 to `env_overrides`.
void shadow_env_override(std::vector<std::string>& warnings, std::uint64_t& env_overrides,
                         std::string_view name, double& field, bool is_weight, const env_reader& env);

struct shadow_policy_reading {
  shadow_policy policy;
  std::vector<std::string> warnings;  // in the order of the variables
};

// The default policy with the advertised weight, the measured weight and the
// cap read from their variables, in that order.
shadow_policy_reading read_shadow_policy(const env_reader& env);

// read_shadow_policy, each warning recorded as the event policy_event.
shadow_policy load_shadow_policy(const env_reader& env, telemetry::telemetry& telemetry);

}  // namespace cvn::scheduler
