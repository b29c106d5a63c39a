/*
 * Decides what may leave the desktop in an assistant request. egress_gate turns typed context
 * fields into JSON and keeps only names that the egress policy declares and the telemetry denylist
 * does not hide. Each value must also match its declared type, and every refused field is counted
 * as dropped. recheck_request_body parses the finished body again and checks the same things on
 * the JSON side. Its context, history and turn members must match their shapes, and every text
 * must pass the secret scrub unchanged. Both paths share the policy's vocabularies, its declared
 * field types and the string checks defined here.
 */
#include "cvn/desktop/assistant/assistant_egress.hpp"

#include <algorithm>
#include <limits>

#include "cvn/desktop/assistant/assistant_documents.hpp"
#include "cvn/telemetry/redactor.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop::assistant {
namespace {

constexpr std::string_view enum_prefix = "enum:";
constexpr std::string_view count_map_prefix = "vocab_count_map:";
constexpr std::string_view picker_rows_type = "picker_row[]";
constexpr std::string_view picker_fit_vocabulary = "picker_fit";
// Limits are in Unicode scalars for bounded strings and in bytes for versions; a conversation id
// is exactly 16 characters.
constexpr std::size_t max_bounded_chars = 128;
constexpr std::size_t max_version_chars = 32;
constexpr std::size_t conversation_id_chars = 16;
// The final check refuses more history messages than this: 32 exchanges.
constexpr std::size_t max_history_messages = 64;
constexpr std::string_view redacted_open = "[REDACTED:";

// Treats C0 controls (up to 0x1F), DEL and the C1 range (0x80 to 0x9F) as control characters.
constexpr bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The policy's limit, raised to at least 1: a policy value of 0 still lets a single row through.
std::uint64_t picker_row_limit() {
  return std::max<std::uint64_t>(egress_policy().assistant_context_block.max_picker_rows, 1);
}

// A name that the telemetry denylist hides is never a field, whatever the
// allow-list says.
bool is_denied_name(const telemetry::redactor& names, std::string_view path) {
  const std::string shown = names.redact_field(path, "x");
  return shown.size() >= redacted_open.size() && shown.starts_with(redacted_open);
}

std::optional<nlohmann::json> gate_rows(const std::vector<picker_row>& rows) {
  if (rows.size() > picker_row_limit()) return std::nullopt;  // never cut: the field goes whole or not at all
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    if (!check_bounded_string(row.display_name) || !check_bounded_string(row.quant_method)) return std::nullopt;
    // A row may leave fit unset, but a fit it does carry must belong to the picker_fit vocabulary.
    if (row.fit && !vocabulary_contains(picker_fit_vocabulary, *row.fit)) return std::nullopt;
    nlohmann::json o = nlohmann::json::object();
    o["display_name"] = row.display_name;
    o["quant_method"] = row.quant_method;
    o["quant_bits"] = row.quant_bits;
    o["download_mb"] = row.download_mb;
    o["ram_mb_est"] = row.ram_mb_est;
    // Absent optional values go out as JSON null rather than being left out, so every row carries
    // the same eight members.
    o["fit"] = row.fit ? nlohmann::json(*row.fit) : nlohmann::json(nullptr);
    o["recommended"] = row.recommended;
    o["census_peers"] = row.census_peers ? nlohmann::json(*row.census_peers) : nlohmann::json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

// The JSON a value becomes under a declared type, or nothing when the value
// is not of the kind the type asks for or breaks the type's rule.
std::optional<nlohmann::json> gate_value(std::string_view type, const context_value& value) {
  if (type.starts_with(enum_prefix)) {
    const auto vocabulary = type.substr(enum_prefix.size());
    const auto* v = std::get_if<enum_value>(&value);
    // The value must be tagged with this exact vocabulary and be one of its values; a type of
    // "enum:x" refuses a value tagged with any other vocabulary.
    if (v == nullptr || v->vocabulary != vocabulary || !vocabulary_contains(vocabulary, v->value)) return std::nullopt;
    return nlohmann::json(v->value);
  }
  if (type == "integer") {
    if (const auto* v = std::get_if<std::int64_t>(&value)) return nlohmann::json(*v);
    return std::nullopt;
  }
  if (type == "boolean") {
    if (const auto* v = std::get_if<bool>(&value)) return nlohmann::json(*v);
    return std::nullopt;
  }
  if (type == "display_name_string") {
    const auto* v = std::get_if<display_name_text>(&value);
    if (v == nullptr || !check_bounded_string(v->text)) return std::nullopt;
    return nlohmann::json(v->text);
  }
  if (type == "gpu_name_string") {
    const auto* v = std::get_if<gpu_name_text>(&value);
    if (v == nullptr || !check_bounded_string(v->text)) return std::nullopt;
    return nlohmann::json(v->text);
  }
  if (type == "version_string") {
    const auto* v = std::get_if<version_text>(&value);
    if (v == nullptr || !check_version_string(v->text)) return std::nullopt;
    return nlohmann::json(v->text);
  }
  if (type.starts_with(count_map_prefix)) {
    const auto vocabulary = type.substr(count_map_prefix.size());
    const auto* v = std::get_if<vocab_count_map>(&value);
    if (v == nullptr || v->vocabulary != vocabulary) return std::nullopt;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, count] : v->counts) {
      if (!vocabulary_contains(vocabulary, key)) return std::nullopt;  // one foreign key refuses the map
      out[key] = count;
    }
    return out;
  }
  if (type == picker_rows_type) {
    const auto* v = std::get_if<std::vector<picker_row>>(&value);
    if (v == nullptr) return std::nullopt;
    return gate_rows(*v);
  }
  // A declared type this function does not know refuses the value.
  return std::nullopt;
}

// An unsigned JSON number counts only up to INT64_MAX, so 9223372036854775808 fails; a negative
// integer such as -5 passes, and floats fail.
bool is_signed_64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

bool row_matches(const nlohmann::json& row, const name_map<std::string>& declared) {
  // With equal sizes and unique keys, requiring that each member be declared also means every
  // declared member is present.
  if (!row.is_object() || row.size() != declared.size()) return false;
  for (const auto& member : row.items()) {
    const std::string& name = member.key();
    const auto it = declared.find(name);
    if (it == declared.end()) return false;
    if (member.value().is_null()) {
      // Null is accepted only for members that picker_row_members marks nullable.
      const bool nullable = std::any_of(picker_row_members.begin(), picker_row_members.end(),
                                        [&](const auto& m) { return m.name == name && m.nullable; });
      if (!nullable) return false;
      continue;
    }
    if (!value_matches_type(it->second, member.value())) return false;
  }
  return true;
}

bool turn_matches(const nlohmann::json& turn) {
  if (!turn.is_object()) return false;
  const auto id = turn.find("conversation_id");
  const auto number = turn.find("turn");
  const auto text = turn.find("text");
  // The id must be 16 lowercase hex characters, and the turn must be an unsigned JSON number.
  return id != turn.end() && id->is_string() && is_hex16(id->get_ref<const std::string&>()) &&
         number != turn.end() && number->is_number_unsigned() && text != turn.end() && text->is_string();
}

bool history_matches(const nlohmann::json& history) {
  // At most 64 messages; each message needs string role and content, and the role must be user or
  // assistant.
  if (!history.is_array() || history.size() > max_history_messages) return false;
  for (const auto& m : history) {
    if (!m.is_object()) return false;
    const auto role = m.find("role");
    const auto content = m.find("content");
    if (role == m.end() || !role->is_string() || content == m.end() || !content->is_string()) return false;
    const auto& r = role->get_ref<const std::string&>();
    if (r != "user" && r != "assistant") return false;
  }
  return true;
}

bool context_matches(const nlohmann::json& context) {
  // Every member must be a declared context field whose value matches its declared type; an empty
  // object passes.
  if (!context.is_object()) return false;
  const auto& fields = egress_policy().assistant_context_block.fields;
  for (const auto& [path, value] : context.items()) {
    const auto it = fields.find(path);
    if (it == fields.end() || !value_matches_type(it->second, value)) return false;
  }
  return true;
}

// A text passes only when redaction leaves it exactly as it was.
bool scrub_keeps(std::string_view text) { return telemetry::redact_text(text) == text; }

// Every text of the parsed body, member names included, must come through
// the secret scrub unchanged. Judging decoded texts one by one, not the
// serialised bytes, keeps JSON punctuation out of the scrub's view (a text
// ending in "Bearer " is not a credential followed by `"}`) and keeps escapes
// from hiding a secret from it.
bool scrub_keeps_all(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return scrub_keeps(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return std::all_of(v.begin(), v.end(), [](const auto& e) { return scrub_keeps_all(e); });
    case nlohmann::json::value_t::object:
      for (const auto& [key, value] : v.items()) {
        if (!scrub_keeps(key) || !scrub_keeps_all(value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

// Fields are gated one by one. A later field with the same path overwrites the earlier one, and
// only refused fields count as dropped.
gated_context egress_gate(std::vector<context_field> fields) {
  const telemetry::redactor names;
  const auto& declared = egress_policy().assistant_context_block.fields;
  gated_context out;
  for (auto& f : fields) {
    std::optional<nlohmann::json> value;
    // A denied name is refused before the declared list is consulted, even when that list includes
    // the name.
    if (!is_denied_name(names, f.path)) {
      if (const auto it = declared.find(f.path); it != declared.end()) value = gate_value(it->second, f.value);
    }
    if (!value) {
      ++out.dropped;
      continue;
    }
    out.fields[f.path] = std::move(*value);
  }
  return out;
}

// Counts scalars, not bytes: "é" is two bytes but one character. The string must hold 1 to 128
// characters, and invalid UTF-8 (a sequence length of 0) or any control character refuses it.
bool check_bounded_string(std::string_view text) noexcept {
  std::size_t chars = 0;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0 || is_control(utf8_scalar(text, n)) || ++chars > max_bounded_chars) return false;
    text.remove_prefix(n);
  }
  return chars > 0;
}

bool check_version_string(std::string_view text) noexcept {
  // Between 1 and 32 bytes of ASCII letters, digits, '.', '+' and '-'; "1.2.3-rc+4" passes, and
  // "1.2 beta" fails on the space.
  if (text.empty() || text.size() > max_version_chars) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-';
  });
}

bool is_hex16(std::string_view text) noexcept {
  // Uppercase hex digits fail here.
  return text.size() == conversation_id_chars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An unknown vocabulary contains nothing, so every lookup in it is false.
bool vocabulary_contains(std::string_view vocabulary, std::string_view value) {
  const auto& vocabularies = egress_policy().vocabularies;
  const auto it = vocabularies.find(vocabulary);
  if (it == vocabularies.end()) return false;
  const auto& values = it->second.values;
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The JSON-side mirror of gate_value, used on the parsed body. Count-map values must be signed
// 64-bit integers, and picker rows are checked member by member against the declared row fields.
bool value_matches_type(std::string_view type, const nlohmann::json& v) {
  if (type.starts_with(enum_prefix)) {
    return v.is_string() && vocabulary_contains(type.substr(enum_prefix.size()), v.get_ref<const std::string&>());
  }
  if (type == "integer") return is_signed_64(v);
  if (type == "boolean") return v.is_boolean();
  if (type == "display_name_string" || type == "gpu_name_string") {
    return v.is_string() && check_bounded_string(v.get_ref<const std::string&>());
  }
  if (type == "version_string") return v.is_string() && check_version_string(v.get_ref<const std::string&>());
  if (type.starts_with(count_map_prefix)) {
    if (!v.is_object()) return false;
    const auto vocabulary = type.substr(count_map_prefix.size());
    for (const auto& [key, count] : v.items()) {
      if (!vocabulary_contains(vocabulary, key) || !is_signed_64(count)) return false;
    }
    return true;
  }
  if (type == picker_rows_type) {
    if (!v.is_array() || v.size() > picker_row_limit()) return false;
    const auto& declared = egress_policy().assistant_context_block.picker_row_fields;
    return std::all_of(v.begin(), v.end(), [&](const auto& row) { return row_matches(row, declared); });
  }
  return false;
}

bool recheck_request_body(std::string_view body, std::uint64_t max_bytes) {
  // Size is checked before parsing, so an oversized body is never parsed.
  if (body.size() > max_bytes) return false;
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  // Only context, history and turn are recognised, and any other member name refuses the body.
  for (const auto& [name, value] : parsed->items()) {
    if (name == "context") {
      if (!context_matches(value)) return false;
    } else if (name == "history") {
      if (!history_matches(value)) return false;
    } else if (name == "turn") {
      if (!turn_matches(value)) return false;
    } else {
      return false;
    }
  }
  // After the shapes pass, every text in the body, names included, must also survive the scrub.
  return scrub_keeps_all(*parsed);
}

}  // namespace cvn::desktop::assistant
