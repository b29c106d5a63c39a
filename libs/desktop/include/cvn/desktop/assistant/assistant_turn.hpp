#pragma once
// One model-backed turn of the setup assistant on the desktop side: the
// machine facts the command gathered become the typed context block, the
// exchange decides (under the backing's lock), the one call to the local
// gateway runs under a deadline with no assistant lock held, telemetry
// records what happened, and everything comes down to a reply with rendered
// hints or a gap. What may leave the machine is decided by the egress gate
// inside the exchange, never here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/assistant/assistant_backing.hpp"
#include "cvn/desktop/assistant/assistant_egress.hpp"
#include "cvn/desktop/assistant/assistant_payload.hpp"
#include "cvn/resource/hardware_probe.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop::assistant {

// The platform the program is built for, as the allow-list names it.
inline constexpr std::string_view app_platform = "linux";
// Model rows offered to the gate; it refuses a longer list whole.
inline constexpr std::size_t max_context_rows = 8;

struct family_fact {
  std::string state;                      // "on" or "off"
  std::optional<std::string> off_reason;  // e.g. "pairing_disabled"
};

// What the command reads from the shell state for a turn. Every text is
// passed to the gate as it is; the gate drops what does not fit.
struct assistant_facts {
  resource::hardware_profile hardware;
  std::vector<nlohmann::json> model_rows;  // the rows of the latest model list, in its order
  std::string app_version;
  std::optional<family_fact> family;
  bool listener_known = false;  // a serving listener address is known
  std::optional<std::string> engine_backend;
  std::optional<std::string> engage_last;
  std::optional<std::string> governor_verdict;
  std::optional<std::string> probe_verdict;
  std::optional<std::string> capacity_class;
  bool hosting = false;
};

// A model-list row as a picker row: a member missing or of another type
// takes its fallback (empty text, 0, false, absent); a number with a
// fraction or exponent is not an integer; `peers` null (no census) leaves
// census_peers absent.
picker_row picker_row_from_json(const nlohmann::json& row);

// The context block, in the allow-list's field order: hardware, the first
// eight picker rows (present even when empty), the family labels that are
// set, hosting, listener, backend, capacity class, version and platform.
std::vector<context_field> build_context_block(const assistant_facts& facts);

// A candidate conversation id: 16 random bytes as 32 lowercase hex digits;
// empty when the system's random source fails (a new conversation is then
// refused by the exchange, a running one goes on).
std::string new_conversation_id();

// Runs one turn. The caller holds the shell state lock for the whole call,
// so turns never overlap; the backing's own lock is taken only around each
// exchange step. A send still running at its deadline is abandoned: its
// outcome is never fed to the exchange.
asio::awaitable<turn_outcome> assistant_turn_with_facts(std::shared_ptr<assistant_backing> backing,
                                                        std::shared_ptr<telemetry::telemetry> recorder,
                                                        std::string text, assistant_facts facts);

}  // namespace cvn::desktop::assistant
