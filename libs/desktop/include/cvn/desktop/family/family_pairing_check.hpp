#pragma once
// The pairing check of the family probe: on a cooperative session just
// opened with a peer, one window drafted after the pinned family prompt is
// verified first by this machine's own verify engine (the self-check) and
// then, in exactly one round, by the peer. Counts only: the outcome names
// how far the two agreed, never the tokens. A window the peer does not take
// whole is "pin_mismatch", the class of a different pinned context or
// backend; a divergence between two machines can give it too, so the label
// is a diagnostic, not an accusation.
//
// The check never fails: every failure is an outcome, and exactly one
// "family.probe.pairing" event is recorded per check. It runs inside the
// probe's task, takes no lock, and keeps nothing: the verify engine it opens
// lives only for the self-check, and the session stays the probe's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

inline constexpr std::string_view family_pairing_event = "family.probe.pairing";

inline constexpr std::string_view pairing_unpinned = "pin_unpinned";
inline constexpr std::string_view pairing_draft_unavailable = "draft_unavailable";
inline constexpr std::string_view pairing_selfcheck_unavailable = "selfcheck_unavailable";
inline constexpr std::string_view pairing_local_selfcheck = "local_selfcheck";
inline constexpr std::string_view pairing_pin_mismatch = "pin_mismatch";
inline constexpr std::string_view pairing_confirmed = "pairing_confirmed";

inline constexpr std::string_view pairing_no_engine_detail = "no local family engine (family tier off or degraded)";

// The outcome; W (`window`) is the number of drafted ids checked.
struct family_pairing {
  std::string pairing;
  std::optional<std::uint32_t> window;
  std::optional<std::uint32_t> accepted;
  std::optional<std::uint32_t> divergence;
  std::optional<std::string> detail;

  friend bool operator==(const family_pairing&, const family_pairing&) = default;
};

// One verification round with the peer on the open session; the check's
// seam to the session client (tests answer rounds themselves).
using pairing_round_fn = std::function<asio::awaitable<result<node::round_outcome, node::round_error>>(
    std::vector<std::uint32_t> window)>;

struct pairing_inputs {
  bool unpinned = false;
  std::optional<std::vector<std::uint32_t>> draft;
  // The family verification engine prepared at hosting start; null when the
  // family is off.
  std::shared_ptr<const node::verify_engine_source> engine_source;
};

// The outcome of the self-check and the peer round; `round` is called at
// most once, and only after the self-check accepted the whole draft.
asio::awaitable<family_pairing> check_family_pairing(pairing_inputs inputs, pairing_round_fn round);

// Records "family.probe.pairing" (info: `session`, `pairing`, `window`,
// `accepted`, `divergence`, `detail`; absent values as empty texts) and
// returns the answer members: `pairing`; `pairing_window`,
// `pairing_accepted`, `pairing_divergence` (numbers or null);
// `pairing_detail` only when there is a detail.
nlohmann::json record_family_pairing(telemetry::telemetry& recorder, std::string_view session_id,
                                     const family_pairing& outcome);

// The check on `session`, whose rounds carry the recorder's events; the
// caller owns the session and awaits at once.
asio::awaitable<nlohmann::json> check_family_pin(std::string session_id, bool unpinned,
                                                 std::optional<std::vector<std::uint32_t>> draft,
                                                 std::shared_ptr<const node::verify_engine_source> engine_source,
                                                 node::cooperative_session& session,
                                                 std::shared_ptr<telemetry::telemetry> recorder);

}  // namespace cvn::desktop
