/*
 * Writes a JSON value as canonical bytes: detail::walk_json is handed write_scalar as its callback
 * for values that are not containers, and key order comes from the object map itself. Floats,
 * binary and discarded values have no canonical form, and any of them fails the whole write. On
 * failure the output buffer is cut back to its length at the start, so a caller that appends into
 * a shared buffer keeps only its earlier content.
 */
#include "cvn/types/canonical_json.hpp"

#include <stdexcept>
#include <vector>

#include "cvn/types/json_writer.hpp"
#include "json_walk.hpp"

namespace cvn {

// Only the mapping code carries a message of its own; the other codes are fully described by their
// fixed text.
std::string display_text(const canonical_json_error& e) {
  std::string out(display_text(e.code));
  if (e.code == canonical_json_errc::mapping) out += e.message;
  return out;
}

namespace {

using value_t = nlohmann::json::value_t;

// Writes one non-container value; false with `err` set when it has no
// canonical form.
bool write_scalar(const nlohmann::json& v, std::string& out, canonical_json_error& err) {
  // Integers go through the u64 and i64 writers according to how the parser stored them, so 5 and
  // -5 take different paths but both are written exactly.
  switch (v.type()) {
    case value_t::null: out += "null"; return true;
    case value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case value_t::number_unsigned: append_json_u64(out, v.get<std::uint64_t>()); return true;
    case value_t::number_integer: append_json_i64(out, v.get<std::int64_t>()); return true;
    case value_t::number_float:
      err = {canonical_json_errc::float_rejected, {}};
      return false;
    case value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return true;
    case value_t::binary:
      err = {canonical_json_errc::mapping, "binary values have no JSON form"};
      return false;
    case value_t::discarded:
      err = {canonical_json_errc::mapping, "discarded value"};
      return false;
    // Containers are expected to be handled by the walk; one reaching the scalar writer is
    // reported as a mapping error.
    case value_t::object:
    case value_t::array: break;
  }
  err = {canonical_json_errc::mapping, "unexpected container"};
  return false;
}

}  // namespace

result<void, canonical_json_error> write_canonical_json(const nlohmann::json& value,
                                                        std::string& out) {
  // The object map orders its keys with std::less<std::string>, which
  // compares bytes as unsigned char: exactly the canonical byte order.
  const std::size_t start = out.size();
  canonical_json_error err{};
  const bool ok = detail::walk_json(value, out, [&err](const nlohmann::json& v, std::string& o) {
    return write_scalar(v, o, err);
  });
  if (!ok) {
    // Discards whatever the walk wrote before it failed, leaving the bytes that came before this
    // call untouched.
    out.resize(start);
    return unexpected(std::move(err));
  }
  return {};
}

result<std::string, canonical_json_error> canonical_json(const nlohmann::json& value) {
  std::string out;
  auto r = write_canonical_json(value, out);
  if (!r) return unexpected(std::move(r).error());
  return out;
}

// For values the program builds itself: a float in them is a programming error, so it throws
// std::logic_error instead of returning an error.
std::string canonical_json_float_free(const nlohmann::json& value) {
  auto bytes = canonical_json(value);
  if (!bytes) throw std::logic_error("a value built without floats: " + display_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace cvn
