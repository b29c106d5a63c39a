#pragma once
// Whether this node can take the verifier's side of family verification for
// the model it hosts, as hosting's start decided it: the record the desktop
// state keeps in `family` while hosting is on and the status report writes as
// its member `family`. Hosting makes it once per start (from the family
// engine's preparation, or an "off" record when the peer listener or the
// serving side is missing); readers copy it under the hosting part's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cvn::desktop {

// The prompt both sides of a family session prefill: where its token ids
// came from, its version, their count and the SHA-256 of the ids.
struct family_pin {
  std::string provenance;  // "auto family-prompt-v1" (made now) or "file"
  std::string version;
  std::uint64_t token_count = 0;
  std::string pin_hash;  // 64 lowercase hex digits
  friend bool operator==(const family_pin&, const family_pin&) = default;
};

// Whether this node carries other users' conversations through family
// verification, and the text that tells the user so.
struct family_carriage {
  bool enabled = false;
  std::string disclosure;
  friend bool operator==(const family_carriage&, const family_carriage&) = default;
};

struct family_status {
  std::string state = "off";          // "on" or "off"
  std::optional<std::string> reason;  // why it is off
  std::optional<std::string> detail;  // the failure's text, where there is one
  std::optional<nlohmann::json> disclosure;  // the engine's {backend, batch_verify, batch_window_max}
  std::uint64_t lease_roster_peers = 0;
  std::optional<family_pin> pin;
  std::optional<family_carriage> carriage;
  std::optional<std::string> governor_label;  // the governor's refusal label
  friend bool operator==(const family_status&, const family_status&) = default;
};

// The off reasons hosting itself gives, when it does not prepare the engine.
inline constexpr std::string_view family_off_listener_bind_failed = "listener_bind_failed";
inline constexpr std::string_view family_off_pairing_disabled = "pairing_disabled";
inline constexpr std::string_view family_off_serving_bridge_unavailable = "serving_bridge_unavailable";
// The verification engine is not part of this build.
inline constexpr std::string_view family_off_engine_not_compiled = "engine_bridge_not_compiled";

// State "off" with `reason`; every optional member absent, no roster peers.
inline family_status family_status_off(std::string_view reason) {
  family_status s;
  s.reason = std::string(reason);
  return s;
}

}  // namespace cvn::desktop
