/*
 * Parses the two built-in JSON documents, an egress policy and a clamp table, into typed records.
 * The reader helpers are built from small read_into overloads, a map reader and the record shapes.
 * A shape lists a record's field names in order, and read_record calls back with the index of each
 * field it meets. read_document runs one top-level reader and then finish on the same json_reader.
 * egress_policy and clamp_table parse their built-in text once per process and keep the result. A
 * parse failure of that text throws.
 */
#include "cvn/desktop/assistant/assistant_documents.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace cvn::desktop::assistant {
namespace {

using read_result = result<void, json_error>;

// Each read_into overload writes its destination only after a successful read, so on an error dst
// keeps its earlier value.
read_result read_into(json_reader& r, std::string& dst) {
  auto v = r.read_string();
  if (!v) return unexpected(std::move(v).error());
  dst = std::move(*v);
  return {};
}

read_result read_into(json_reader& r, std::uint64_t& dst) {
  auto v = r.read_u64();
  if (!v) return unexpected(std::move(v).error());
  dst = *v;
  return {};
}

read_result read_into(json_reader& r, double& dst) {
  auto v = r.read_f64();
  if (!v) return unexpected(std::move(v).error());
  dst = *v;
  return {};
}

// The list is cleared first, so reading into a filled vector replaces its contents and does not
// append to them.
read_result read_into(json_reader& r, std::vector<std::string>& dst) {
  dst.clear();
  return read_list(r, [&]() -> read_result {
    std::string v;
    if (auto e = read_into(r, v); !e) return e;
    dst.push_back(std::move(v));
    return {};
  });
}

// An object read as a map: every key kept, a repeated key replacing the
// earlier entry.
template <class V, class ReadValue>
read_result read_map(json_reader& r, name_map<V>& dst, ReadValue read_value) {
  // The map is cleared only after the opening of an object has been accepted; an empty object
  // yields an empty map.
  if (auto e = r.enter_object("a map"); !e) return e;
  dst.clear();
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return unexpected(std::move(key).error());
    // A read with no key marks the end of the object and ends the map successfully.
    if (!*key) return {};
    std::string name(**key);  // the view dies with the next read
    V v{};
    if (auto e = read_value(r, v); !e) return e;
    dst.insert_or_assign(std::move(name), std::move(v));
  }
}

read_result read_text_map(json_reader& r, name_map<std::string>& dst) {
  return read_map(r, dst, [](json_reader& rr, std::string& v) { return read_into(rr, v); });
}

// Sets bit i, naming field i of a shape's field list in the shape's mask; for the vocabulary
// shape, bit(1) names "rule".
constexpr std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

// ---- Records of the egress document. ----------------------------------------

constexpr std::string_view vocabulary_fields[] = {"values", "rule"};
constexpr record_shape vocabulary_shape{"VocabularySet", vocabulary_fields, bit(1)};

read_result read_vocabulary(json_reader& r, vocabulary_set& v) {
  // Index 0 is "values"; any other index is "rule", which is either null or a string.
  return read_record(r, vocabulary_shape, [&](std::size_t i) -> read_result {
    if (i == 0) return read_into(r, v.values);
    // A null rule reads as none.
    auto is_null = r.read_null();
    if (!is_null) return unexpected(std::move(is_null).error());
    if (*is_null) {
      // A null rule clears any rule already held, so a reused record does not keep a stale one.
      v.rule.reset();
      return {};
    }
    std::string text;
    if (auto e = read_into(r, text); !e) return e;
    v.rule = std::move(text);
    return {};
  });
}

constexpr std::string_view aggregation_fields[] = {"events"};
constexpr record_shape aggregation_shape{"AggregationAllowlist", aggregation_fields};

constexpr std::string_view emit_site_fields[] = {"note", "events"};
constexpr record_shape emit_site_shape{"EmitSiteEventsSection", emit_site_fields, bit(0) | bit(1)};

constexpr std::string_view context_fields[] = {"note", "value_types", "fields", "picker_row_fields",
                                               "max_picker_rows"};
constexpr record_shape context_shape{"AssistantContextSection", context_fields,
                                     bit(0) | bit(1) | bit(2) | bit(3) | bit(4)};

constexpr std::string_view plane_fields[] = {"note", "values"};
constexpr record_shape plane_shape{"PlaneEnumSection", plane_fields, bit(0) | bit(1)};

constexpr std::string_view egress_fields[] = {"vocabularies",          "aggregation_event_allowlist",
                                              "plane_telemetry_events", "emit_site_events",
                                              "assistant_context_block", "plane_enum"};
constexpr record_shape egress_shape{"EgressPolicy", egress_fields, bit(3) | bit(4) | bit(5)};

read_result read_egress(json_reader& r, egress_document& d) {
  // Indices follow egress_fields; the default branch is index 5, "plane_enum".
  return read_record(r, egress_shape, [&](std::size_t i) -> read_result {
    switch (i) {
      case 0:
        return read_map(r, d.vocabularies, [](json_reader& rr, vocabulary_set& v) { return read_vocabulary(rr, v); });
      case 1:
        // The allowlist record has a single field, so the callback ignores its index and always
        // reads the event list.
        return read_record(r, aggregation_shape,
                           [&](std::size_t) { return read_into(r, d.aggregation_event_allowlist.events); });
      case 2:
        return read_into(r, d.plane_telemetry_events);
      case 3: {
        auto& s = d.emit_site_events;
        return read_record(r, emit_site_shape, [&](std::size_t k) -> read_result {
          // Index 0 is the note; index 1 is a map from names to texts.
          return k == 0 ? read_into(r, s.note) : read_text_map(r, s.events);
        });
      }
      case 4: {
        auto& s = d.assistant_context_block;
        return read_record(r, context_shape, [&](std::size_t k) -> read_result {
          switch (k) {
            case 0: return read_into(r, s.note);
            case 1: return read_text_map(r, s.value_types);
            case 2: return read_text_map(r, s.fields);
            case 3: return read_text_map(r, s.picker_row_fields);
            // The default branch is index 4, max_picker_rows, the only number in this section.
            default: return read_into(r, s.max_picker_rows);
          }
        });
      }
      default: {
        auto& s = d.plane_enum;
        return read_record(r, plane_shape, [&](std::size_t k) -> read_result {
          return k == 0 ? read_into(r, s.note) : read_into(r, s.values);
        });
      }
    }
  });
}

// ---- Records of the clamp document. -----------------------------------------

constexpr std::string_view clamp_row_fields[] = {"target",          "min",            "max",
                                                 "source_of_truth", "promise_metric", "direction"};
constexpr record_shape clamp_row_shape{"ClampRow", clamp_row_fields};

read_result read_clamp_row(json_reader& r, clamp_row& row) {
  // Indices follow clamp_row_fields; the default branch is index 5, "direction". min and max are
  // read as doubles.
  return read_record(r, clamp_row_shape, [&](std::size_t i) -> read_result {
    switch (i) {
      case 0: return read_into(r, row.target);
      case 1: return read_into(r, row.min);
      case 2: return read_into(r, row.max);
      case 3: return read_into(r, row.source_of_truth);
      case 4: return read_into(r, row.promise_metric);
      default: return read_into(r, row.direction);
    }
  });
}

constexpr std::string_view clamp_fields[] = {"targets"};
constexpr record_shape clamp_shape{"ClampTable", clamp_fields};

read_result read_clamp(json_reader& r, std::vector<clamp_row>& rows) {
  return read_record(r, clamp_shape, [&](std::size_t) -> read_result {
    // Rows are appended to the vector; read_document hands in an empty one.
    return read_list(r, [&]() -> read_result {
      clamp_row row;
      if (auto e = read_clamp_row(r, row); !e) return e;
      rows.push_back(std::move(row));
      return {};
    });
  });
}

// The document is value-initialised, filled by read, and then finish must also succeed, so an
// error finish reports fails the whole document.
template <class T, class Read>
result<T, json_error> read_document(std::string_view text, Read read) {
  json_reader r(text);
  T out{};
  if (auto e = read(r, out); !e) return unexpected(std::move(e).error());
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return out;
}

// Counts every attempt to build the egress policy, including attempts that throw. A relaxed atomic
// suffices because the number is only a tally and orders nothing.
std::atomic<std::uint64_t> egress_readings{0};

egress_document build_egress_policy() {
  egress_readings.fetch_add(1, std::memory_order_relaxed);
  auto doc = read_egress_document(builtin_egress_text());
  // The text is built in, so a parse failure is a logic error and not a user error.
  if (!doc) throw std::logic_error("the frozen egress artifact must parse: " + doc.error().text());
  return std::move(*doc);
}

std::vector<clamp_row> build_clamp_table() {
  auto rows = read_clamp_document(builtin_clamp_text());
  // Same rule as the egress policy, but without a reading counter.
  if (!rows) throw std::logic_error("the frozen clamp table must parse: " + rows.error().text());
  return std::move(*rows);
}

}  // namespace

result<egress_document, json_error> read_egress_document(std::string_view text) {
  return read_document<egress_document>(text, read_egress);
}

result<std::vector<clamp_row>, json_error> read_clamp_document(std::string_view text) {
  return read_document<std::vector<clamp_row>>(text, read_clamp);
}

// A function-local static is the once cell: concurrent first callers wait
// for the one initialisation, an initialisation that throws leaves it empty
// for the next call, and later calls read it without a lock.
const egress_document& egress_policy() {
  static const egress_document policy = build_egress_policy();
  return policy;
}

// The same once cell as egress_policy, holding the parsed clamp rows.
const std::vector<clamp_row>& clamp_table() {
  static const std::vector<clamp_row> rows = build_clamp_table();
  return rows;
}

// With egress_policy's static cell, this reads 1 once the first build succeeds, and stays there.
std::uint64_t egress_document_readings() noexcept { return egress_readings.load(std::memory_order_relaxed); }

}  // namespace cvn::desktop::assistant
