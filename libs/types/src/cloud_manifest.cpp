/*
 * Reads a cloud model manifest from a JSON object by its seven member names, then checks its
 * schema version, model id and token ranges. The canonical JSON of a manifest, written with the
 * same seven names, is what its SHA-256 profile id is computed from, so reading, validating and
 * writing must agree on names and values. The cloud manifest has no array form.
 */
#include "cvn/types/cloud_manifest.hpp"

#include <array>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/parsed_record.hpp"

namespace cvn {
namespace {

using json = nlohmann::json;
using read_result = result<void, json_error>;

// The index of each name is the case number in read_cloud_manifest's switch; reordering this list
// without the switch would store values in the wrong members.
constexpr std::array<std::string_view, 7> cloud_fields = {
    "schema_version", "family", "provider", "model", "context_tokens", "max_output_tokens", "wire"};

template <class E>
read_result put_enum(const json& v, E& out) {
  auto e = visit_enum<E>(v);
  if (!e) return unexpected(std::move(e).error());
  out = *e;
  return {};
}

// Accepts 1 to cloud_model_id_max_bytes bytes, starting with an ASCII letter or digit and
// continuing with letters, digits, '-', '.', '/' or '_': "org/model-7b" passes, "-x" and "a b"
// fail.
bool valid_model_id(std::string_view id) noexcept {
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > cloud_model_id_max_bytes || !alnum(id[0])) return false;
  for (const char c : id) {
    if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

}  // namespace

result<cloud_manifest, json_error> read_cloud_manifest(const nlohmann::json& value) {
  cloud_manifest m;
  if (!value.is_object()) {  // no array form
    return unexpected(invalid_type_error(describe_json_value(value), "struct CloudManifest"));
  }
  auto r = read_parsed_record(value, "CloudManifest", cloud_fields, false,
                              [&](std::size_t i, const json& v) -> read_result {
                                switch (i) {
                                  case 0: return put_unsigned<read_result>(v, 16, m.schema_version);
                                  case 1: return put_enum(v, m.family);
                                  case 2: return put_enum(v, m.provider);
                                  case 3: {
                                    auto s = value_string(v);
                                    if (!s) return unexpected(std::move(s).error());
                                    m.model = std::move(*s);
                                    return {};
                                  }
                                  case 4: return put_unsigned<read_result>(v, 32, m.context_tokens);
                                  case 5: return put_unsigned<read_result>(v, 32, m.max_output_tokens);
                                  // The default case is index 6, "wire".
                                  default: return put_enum(v, m.wire);
                                }
                              });
  if (!r) return unexpected(std::move(r).error());
  return m;
}

// Checks run in a fixed order and the first failure is the one reported; a manifest passing all of
// them comes back unchanged.
result<cloud_manifest, cloud_manifest_error> validate_cloud_manifest(cloud_manifest m) {
  if (m.schema_version != manifest_schema_version) return unexpected(cloud_manifest_error::schema_version);
  if (!valid_model_id(m.model)) return unexpected(cloud_manifest_error::model_id);
  if (m.context_tokens < cloud_context_tokens_min || m.context_tokens > cloud_context_tokens_max) {
    return unexpected(cloud_manifest_error::context_tokens);
  }
  if (m.max_output_tokens < cloud_max_output_tokens_min ||
      m.max_output_tokens > cloud_max_output_tokens_max) {
    return unexpected(cloud_manifest_error::max_output_tokens);
  }
  return m;
}

// The canonical writer orders the keys, so insertion order here does not matter, but any change to
// a name or value changes the bytes and therefore the profile id.
std::string cloud_manifest_json(const cloud_manifest& m) {
  json o = json::object();
  o["schema_version"] = m.schema_version;
  o["family"] = std::string(wire_name(m.family));
  o["provider"] = std::string(wire_name(m.provider));
  o["model"] = m.model;
  o["context_tokens"] = m.context_tokens;
  o["max_output_tokens"] = m.max_output_tokens;
  o["wire"] = std::string(wire_name(m.wire));
  return canonical_json_float_free(o);
}

// The profile id is the lowercase hex SHA-256 of exactly the bytes cloud_manifest_json produces.
profile_id cloud_profile_id(const cloud_manifest& m) {
  return profile_id::from_sha256_hex(sha256_hex(std::string_view(cloud_manifest_json(m))));
}

}  // namespace cvn
