/*
 * Turns an enum variant written in JSON into its index in a caller's list of names, either from an
 * already parsed value (visit_name) or straight from a json_reader (read_name). Both accept a bare
 * string such as "a" or a map with exactly one key whose value is null, such as {"a": null}. Any
 * other shape, an unknown name or a non-null value is an error whose text lists the accepted
 * variants.
 */
#include "cvn/types/enumerations.hpp"

namespace cvn {

namespace {

constexpr std::string_view single_key = "map with a single key";

// Linear search that returns the first matching position, so a name listed twice always yields its
// earlier index.
std::optional<std::size_t> index_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

result<std::size_t, json_error> visit_name(const nlohmann::json& v, std::span<const std::string_view> names) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (auto i = index_of(name, names)) return *i;
    return unexpected(unknown_variant_error(name, names));
  }
  if (v.is_object()) {
    // An empty map and a map with two or more keys both fail here, before any name is looked up.
    if (v.size() != 1) return unexpected(invalid_value_error("map", single_key));
    const auto it = v.begin();
    const auto i = index_of(it.key(), names);
    if (!i) return unexpected(unknown_variant_error(it.key(), names));
    // The variant carries no data, so only null is allowed as its value.
    if (!it.value().is_null()) return unexpected(invalid_type_error(describe_json_value(it.value()), "unit"));
    return *i;
  }
  return unexpected(invalid_type_error(describe_json_value(v), "string or map"));
}

result<std::size_t, json_error> read_name(json_reader& r, std::span<const std::string_view> names) {
  const json_token tok = r.peek();
  if (tok == json_token::string) {
    auto name = r.read_string_view();
    if (!name) return unexpected(std::move(name).error());
    if (auto i = index_of(*name, names)) return *i;
    return unexpected(r.error_here(unknown_variant_error(*name, names)));
  }
  if (tok != json_token::object) return unexpected(r.type_error_here("string or map"));
  // Once the object is entered, next_key must be called until it reports the closing brace,
  // because that call is what lowers the reader's depth again.
  if (auto e = r.enter_object("string or map"); !e) return unexpected(std::move(e).error());
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return unexpected(std::move(key).error());
  // An empty key means the map closed at once, as in {}.
  if (!*key) return unexpected(r.error_here(invalid_value_error("map", single_key)));
  // The key view may point into the reader's scratch buffer, so it is looked up here, before any
  // other string is read.
  const auto i = index_of(**key, names);
  if (!i) return unexpected(r.error_here(unknown_variant_error(**key, names)));
  if (r.peek() != json_token::null) return unexpected(r.type_error_here("unit"));
  if (auto n = r.read_null(); !n) return unexpected(std::move(n).error());
  // A second key means the map has more than one member; only a closing brace returns an empty key
  // and ends the object.
  auto end = r.next_key(first);
  if (!end) return unexpected(std::move(end).error());
  if (*end) return unexpected(r.error_here(invalid_value_error("map", single_key)));
  return *i;
}

}  // namespace cvn
