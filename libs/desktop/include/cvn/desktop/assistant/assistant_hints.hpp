#pragma once
// The suggestions a model reply may carry beside its text: read into typed
// hints, their numeric settings bounded by the built-in clamp table, and
// rendered as display-only lines. No part of the program applies a hint to
// any setting; a hint that cannot be read is discarded and counted, never
// shown in part.
//
// Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvn::desktop::assistant {

enum class suggestion_type { triage_summary, tuning_hint, catalog_note, digest };
enum class confidence { low, medium, high };
enum class clamp_verdict { in_range, clamped, requires_adr };

struct hint_setting {
  std::string name;           // meant to be a clamp-table target
  double value = 0;           // after the clamp check
  bool clamped = false;       // the value was moved to a bound
  bool requires_adr = false;  // no row bounds this name; the value is shown as given
};

struct assistant_hint {
  suggestion_type type = suggestion_type::digest;
  confidence level = confidence::low;
  std::optional<std::string> profile_prefix;  // 16 lowercase hex digits; absent: the fleet
  std::string rationale;
  std::vector<hint_setting> settings;  // in byte order of the names
};

// One element of a reply's `hints` array, or nothing when it must be
// discarded: not an object, no members, an unknown type or confidence, a
// target that is neither "fleet" nor 16 lowercase hex digits, or a setting
// that is not a finite number.
std::optional<assistant_hint> parse_assistant_hint(const nlohmann::json& value);

// The first clamp row of that exact target decides: a value outside its
// bounds moves to the nearer bound; a name without a row is never given a
// range.
std::pair<clamp_verdict, double> clamp_table_check(std::string_view name, double value);

// The hints of a reply object's `hints` member, in array order, and how many
// of its elements were discarded. Tuning hints are discarded unread: the
// system prompt offers the model the other three types only.
struct hint_selection {
  std::vector<assistant_hint> hints;
  std::uint64_t discarded = 0;
};
hint_selection select_hints(const nlohmann::json& reply);

// One display line, e.g. "[assistant — untrusted, model-derived] Digest
// target=fleet confidence=High CVN_SHADOW_QUEUE_CAP_MS=120000 (clamped) —
// queue waits are long". A rationale over 2000 characters is cut there and
// marked "…[TRUNCATED]".
std::string render_assistant_reply(const assistant_hint& hint);

// A finite double in plain decimal notation: the shortest digits that read
// back as the same value, never an exponent, no decimal point for a whole
// value (1000, 0.25, 0.0000001, -0).
std::string plain_decimal(double value);

}  // namespace cvn::desktop::assistant
