#pragma once
// The one gate through which machine facts leave for the setup assistant's
// model, and the final check of the finished request body. Both judge values
// against the built-in egress allow-list (assistant_documents.hpp): a field
// whose path is not declared there, or whose value does not fit its declared
// type, never reaches a request.
//
// Pure functions of their arguments and the process-wide documents; any
// thread may call them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvn::desktop::assistant {

// One model row of the picker, as the gate receives it.
struct picker_row {
  std::string display_name;
  std::string quant_method;
  std::int64_t quant_bits = 0;
  std::int64_t download_mb = 0;
  std::int64_t ram_mb_est = 0;
  std::optional<std::string> fit;
  bool recommended = false;
  std::optional<std::int64_t> census_peers;  // absent: the list was built without a census
};

// The eight members of a picker row, in the order the gate writes them. The
// two that a row may lack are written as null by the gate and admitted as
// null by the final check, and nowhere else is null admitted.
struct picker_row_member {
  std::string_view name;
  bool nullable;
};
inline constexpr std::array<picker_row_member, 8> picker_row_members = {{
    {"display_name", false},
    {"quant_method", false},
    {"quant_bits", false},
    {"download_mb", false},
    {"ram_mb_est", false},
    {"fit", true},
    {"recommended", false},
    {"census_peers", true},
}};

// A value names the kind it claims to be; the gate accepts it only where the
// field's declared type asks for that kind.
struct enum_value {
  std::string vocabulary;  // must equal the vocabulary of the field's type
  std::string value;
};
struct display_name_text {
  std::string text;
};
struct gpu_name_text {
  std::string text;
};
struct version_text {
  std::string text;
};
struct vocab_count_map {
  std::string vocabulary;
  std::map<std::string, std::int64_t> counts;
};
using context_value = std::variant<std::int64_t, bool, enum_value, display_name_text, gpu_name_text,
                                   version_text, vocab_count_map, std::vector<picker_row>>;

// One fact offered for a request: a field path of the allow-list (the dots
// are part of the name) and its value.
struct context_field {
  std::string path;
  context_value value;
};

struct gated_context {
  nlohmann::json fields = nlohmann::json::object();  // path -> value, in byte order of the path
  std::uint64_t dropped = 0;                          // fields refused
};

// Keeps the fields that pass, in one object; a later field of the same path
// replaces the earlier one (uncounted). A refused field is counted and left
// out, never sent; the gate never fails.
gated_context egress_gate(std::vector<context_field> fields);

// 1 to 128 characters (Unicode scalar values), none of them a control
// character (U+0000..U+001F, U+007F..U+009F). Nothing is trimmed or cut.
bool check_bounded_string(std::string_view text) noexcept;
// 1 to 32 characters of A-Z, a-z, 0-9, ".", "+", "-".
bool check_version_string(std::string_view text) noexcept;
// Exactly 16 characters of 0-9 and a-f.
bool is_hex16(std::string_view text) noexcept;
// Whether the named vocabulary of the egress document holds `value`, byte
// for byte; a vocabulary the document does not name holds nothing.
bool vocabulary_contains(std::string_view vocabulary, std::string_view value);
// Whether a JSON value satisfies a type expression of the allow-list.
// Null satisfies nothing (a nullable picker-row member is admitted by the
// row rule itself).
bool value_matches_type(std::string_view type_expression, const nlohmann::json& value);

// The last look at a request body before it leaves: at most `max_bytes`
// bytes; an object of only `turn`, `history` and `context` in their
// allow-listed shapes; and every text in it, member names included,
// unchanged by the secret scrub. False refuses the body: nothing is sent.
bool recheck_request_body(std::string_view body, std::uint64_t max_bytes);

}  // namespace cvn::desktop::assistant
