#pragma once
// The setup assistant's two built-in documents and the records they are read
// into: the egress allow-list (schema "advisory-egress/1"), which names every
// field and value an assistant request may carry, and the clamp table
// (schema "advisory-clamp-table/1"), which bounds the numeric settings a
// model hint may show. Both are constant JSON text compiled into the
// program; changing them means a new build.
//
// Each accessor reads its document on first use into a process-wide record
// that is never changed or released. Any thread may call them: concurrent
// first callers wait for the one reading, later calls take no lock. A
// document that fails to read is a fault of the build: the accessor throws
// std::logic_error naming the reader's error, stores nothing, and the next
// call reads again.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop::assistant {

template <class V>
using name_map = std::map<std::string, V, std::less<>>;  // byte order of the names

struct vocabulary_set {
  std::vector<std::string> values;  // document order
  std::optional<std::string> rule;  // a prose rule, held and never applied
};

struct aggregation_allowlist {
  std::vector<std::string> events;
};

struct emit_site_events_section {
  std::string note;
  name_map<std::string> events;  // event name -> classification
};

struct assistant_context_section {
  std::string note;
  name_map<std::string> value_types;        // type name -> description
  name_map<std::string> fields;             // field path -> type expression
  name_map<std::string> picker_row_fields;  // row key -> type expression
  std::uint64_t max_picker_rows = 0;
};

struct plane_enum_section {
  std::string note;
  std::vector<std::string> values;
};

// The egress document after reading.
struct egress_document {
  name_map<vocabulary_set> vocabularies;
  aggregation_allowlist aggregation_event_allowlist;
  std::vector<std::string> plane_telemetry_events;
  emit_site_events_section emit_site_events;
  assistant_context_section assistant_context_block;
  plane_enum_section plane_enum;
};

// One row of the clamp table; only target, min and max are consulted.
struct clamp_row {
  std::string target;
  double min = 0;  // inclusive
  double max = 0;  // inclusive
  std::string source_of_truth;
  std::string promise_metric;
  std::string direction;
};

// The process-wide records.
const egress_document& egress_policy();
const std::vector<clamp_row>& clamp_table();

// The built-in texts (UTF-8, CRLF line ends, a final CRLF).
std::string_view builtin_egress_text() noexcept;
std::string_view builtin_clamp_text() noexcept;

// How often the built-in egress document has been read in this process: 1
// once egress_policy() has returned. For tests and diagnostics.
std::uint64_t egress_document_readings() noexcept;

// The readers behind the accessors. Members a record does not declare are
// skipped whatever their value (so the schema ids are never compared); a
// declared member given twice in one object, a missing required member and
// anything but white space after the document are errors. Objects read as
// maps keep every key, a repeated key replacing the earlier entry.
result<egress_document, json_error> read_egress_document(std::string_view text);
result<std::vector<clamp_row>, json_error> read_clamp_document(std::string_view text);

}  // namespace cvn::desktop::assistant
