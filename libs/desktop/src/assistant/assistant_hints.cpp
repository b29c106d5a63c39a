/*
 * Validates hint objects taken from a model reply and renders each one as a single display line.
 * select_hints walks the reply's "hints" array and counts as discarded every tuning_hint and every
 * element that parse_assistant_hint rejects. parse_assistant_hint demands a known type, a known
 * confidence and a valid target, and checks each numeric setting against clamp_table through
 * clamp_table_check. render_assistant_reply then writes the type, target, confidence and each
 * setting (via plain_decimal, with clamp markers), followed by the rationale cut to 2000
 * characters, all behind a prefix that labels the line untrusted.
 */
#include "cvn/desktop/assistant/assistant_hints.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "cvn/desktop/assistant/assistant_documents.hpp"
#include "cvn/desktop/assistant/assistant_egress.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop::assistant {
namespace {

// Every rendered line starts with this prefix, so the display always shows the text as
// model-derived.
constexpr std::string_view line_head = "[assistant \u2014 untrusted, model-derived] ";
constexpr std::string_view rationale_separator = " \u2014 ";
// This is a character count passed to truncate_chars. The truncation mark is added only when the
// cut text comes back shorter in bytes than the original.
constexpr std::size_t max_rationale_chars = 2000;
constexpr std::string_view truncated_mark = "\u2026[TRUNCATED]";

// Only the exact lower-case wire spellings are accepted; a display name such as "TuningHint" or
// any other string rejects the hint.
std::optional<suggestion_type> read_type(std::string_view s) {
  if (s == "triage_summary") return suggestion_type::triage_summary;
  if (s == "tuning_hint") return suggestion_type::tuning_hint;
  if (s == "catalog_note") return suggestion_type::catalog_note;
  if (s == "digest") return suggestion_type::digest;
  return std::nullopt;
}

std::optional<confidence> read_confidence(std::string_view s) {
  if (s == "low") return confidence::low;
  if (s == "medium") return confidence::medium;
  if (s == "high") return confidence::high;
  return std::nullopt;
}

// These display names differ from the wire names read by read_type. The return after the switch is
// reached only for a value outside the four enumerators.
constexpr std::string_view type_name(suggestion_type t) noexcept {
  switch (t) {
    case suggestion_type::triage_summary: return "TriageSummary";
    case suggestion_type::tuning_hint: return "TuningHint";
    case suggestion_type::catalog_note: return "CatalogNote";
    case suggestion_type::digest: return "Digest";
  }
  return "Digest";
}

constexpr std::string_view confidence_name(confidence c) noexcept {
  switch (c) {
    case confidence::low: return "Low";
    case confidence::medium: return "Medium";
    case confidence::high: return "High";
  }
  return "Low";
}

// Returns a pointer into o that stays valid only while o is alive and unchanged. It returns null
// when the member is missing or is not a string.
const std::string* string_member(const nlohmann::json& o, std::string_view name) {
  const auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Checks run in a fixed order: object, type, confidence, target, then settings; the first failure
// rejects the whole hint. For example, {"type":"digest","confidence":"high","target":"fleet"} is
// accepted with no profile_prefix, an empty rationale and no settings.
std::optional<assistant_hint> parse_assistant_hint(const nlohmann::json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  assistant_hint hint;
  const auto* type = string_member(value, "type");
  if (type == nullptr) return std::nullopt;
  const auto t = read_type(*type);
  if (!t) return std::nullopt;
  hint.type = *t;
  const auto* level = string_member(value, "confidence");
  if (level == nullptr) return std::nullopt;
  const auto c = read_confidence(*level);
  if (!c) return std::nullopt;
  hint.level = *c;
  const auto* target = string_member(value, "target");
  if (target == nullptr) return std::nullopt;
  // "fleet" leaves profile_prefix empty, and render_assistant_reply prints that case as fleet. Any
  // other target must pass is_hex16.
  if (*target != "fleet") {
    if (!is_hex16(*target)) return std::nullopt;
    hint.profile_prefix = *target;
  }
  // A missing or non-string rationale is not an error; it leaves the rationale empty.
  if (const auto* rationale = string_member(value, "rationale")) hint.rationale = *rationale;
  const auto settings = value.find("hint");
  // A missing "hint" member, or one that is not an object, just means no settings.
  if (settings != value.end() && settings->is_object()) {
    for (const auto& [name, number] : settings->items()) {
      // A single non-numeric or non-finite setting rejects the entire hint, not only that setting.
      if (!number.is_number()) return std::nullopt;
      const double v = number.get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      // A setting name with no clamp_table row is kept with its value unchanged and flagged
      // requires_adr, instead of rejecting the hint.
      const auto [verdict, shown] = clamp_table_check(name, v);
      hint.settings.push_back({name, shown, verdict == clamp_verdict::clamped, verdict == clamp_verdict::requires_adr});
    }
  }
  return hint;
}

// The first row whose target matches decides the result. For a row with min 1 and max 8: 0.5 gives
// {clamped, 1}, 12 gives {clamped, 8}, and 4 gives {in_range, 4}. A name with no matching row
// gives {requires_adr, value}.
std::pair<clamp_verdict, double> clamp_table_check(std::string_view name, double value) {
  for (const auto& row : clamp_table()) {
    if (row.target != name) continue;
    if (value < row.min) return {clamp_verdict::clamped, row.min};
    if (value > row.max) return {clamp_verdict::clamped, row.max};
    return {clamp_verdict::in_range, value};
  }
  return {clamp_verdict::requires_adr, value};
}

// When "hints" is missing or not an array, the result has no hints and a discard count of zero.
// Every element that is skipped, for whatever reason, adds one to the discard count.
hint_selection select_hints(const nlohmann::json& reply) {
  hint_selection out;
  const auto hints = reply.find("hints");
  if (hints == reply.end() || !hints->is_array()) return out;
  for (const auto& element : *hints) {
    const auto* type = element.is_object() ? string_member(element, "type") : nullptr;
    // Tuning hints are dropped before parsing, so even a well-formed one is never shown and always
    // counts as discarded.
    if (type != nullptr && *type == "tuning_hint") {
      ++out.discarded;
      continue;
    }
    auto hint = parse_assistant_hint(element);
    if (!hint) {
      ++out.discarded;
      continue;
    }
    out.hints.push_back(std::move(*hint));
  }
  return out;
}

// Examples of the conversion. 1234.5 becomes "1.2345e+03", which gives digits 12345 and point 4,
// so "1234.5". 0.00125 becomes "1.25e-03", which gives point -2, so "0.00125". 1e6 becomes
// "1e+06", which gives digits 1 and point 7, so "1000000". Zero comes out as "0".
std::string plain_decimal(double value) {
  // The shortest round-trip digits in scientific form, then moved into place.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // The '+' after the 'e' is skipped by hand because std::from_chars does not accept a leading
  // plus sign.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits += ch;
  }
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;
  // The value is below 1, so -point zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// For example, a digest hint for the fleet with high confidence and one clamped setting x=4096
// renders as the prefix followed by "Digest target=fleet confidence=High x=4096 (clamped) — " and
// then the rationale.
std::string render_assistant_reply(const assistant_hint& hint) {
  std::string line(line_head);
  line += type_name(hint.type);
  line += " target=";
  line += hint.profile_prefix ? std::string_view(*hint.profile_prefix) : std::string_view("fleet");
  line += " confidence=";
  line += confidence_name(hint.level);
  for (const auto& s : hint.settings) {
    line += ' ';
    line += s.name;
    line += '=';
    line += plain_decimal(s.value);
    if (s.clamped) line += " (clamped)";
    if (s.requires_adr) line += " (requires_adr)";
  }
  line += rationale_separator;
  const std::string cut = truncate_chars(hint.rationale, max_rationale_chars);
  line += cut;
  // The truncation check compares byte sizes, so the mark appears only when truncate_chars
  // actually shortened the text.
  if (cut.size() < hint.rationale.size()) line += truncated_mark;
  return line;
}

}  // namespace cvn::desktop::assistant
