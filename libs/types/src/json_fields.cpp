/*
 * Builds nlohmann::json objects for receipts and related records, one named member at a time.
 * Every helper writes through member, which inserts the name or overwrites an existing member, so
 * writing one name twice keeps the last value. Absent optionals and non-finite doubles are written
 * as null rather than left out, so each member name is always present. The record helpers build a
 * fresh object and store it under a fixed name such as "pin", "budget" or "engine".
 */
#include "cvn/types/json_fields.hpp"

#include <bit>
#include <cstring>

#include "cvn/types/receipt_v2.hpp"

namespace cvn {

using json = nlohmann::json;

namespace {

// nlohmann's operator[] turns a null value into an object before inserting; on any other
// non-object type it throws.
json& member(json& obj, std::string_view name) { return obj[std::string(name)]; }

// Serves both peer types, which only need peer_id, installation_id and role usable as strings. The
// list replaces any existing "peers" member, and an empty span gives [].
template <class Peer>
void put_peers(json& obj, std::span<const Peer> peers) {
  json list = json::array();
  for (const auto& p : peers) {
    json entry = json::object();
    map_put_str(entry, "peer_id", p.peer_id);
    map_put_str(entry, "installation_id", p.installation_id);
    map_put_str(entry, "role", p.role);
    list.push_back(std::move(entry));
  }
  member(obj, "peers") = std::move(list);
}

}  // namespace

void map_put_str(json& obj, std::string_view name, std::string_view text) { member(obj, name) = std::string(text); }
void map_put_bool(json& obj, std::string_view name, bool v) { member(obj, name) = v; }
// The value is widened to u64 so it is stored as an unsigned number.
void map_put_u32(json& obj, std::string_view name, std::uint32_t v) { member(obj, name) = std::uint64_t{v}; }
void map_put_u64(json& obj, std::string_view name, std::uint64_t v) { member(obj, name) = v; }

void map_put_f64(json& obj, std::string_view name, double v) {
  // All eleven exponent bits set: a NaN or an infinity.
  constexpr std::uint64_t exponent_mask = 0x7FF0000000000000u;
  // Example: 1.0 has the bits 0x3FF0000000000000, whose exponent bits are not all set, so it is
  // written as a number. +infinity is exactly 0x7FF0000000000000 and becomes null, as does every
  // NaN.
  if ((std::bit_cast<std::uint64_t>(v) & exponent_mask) == exponent_mask) {
    member(obj, name) = nullptr;
  } else {
    member(obj, name) = v;
  }
}

void map_put_opt_str(json& obj, std::string_view name, const std::optional<std::string>& text) {
  if (text) {
    member(obj, name) = *text;
  } else {
    member(obj, name) = nullptr;
  }
}

void map_put_opt_u32(json& obj, std::string_view name, std::optional<std::uint32_t> v) {
  if (v) {
    member(obj, name) = std::uint64_t{*v};
  } else {
    member(obj, name) = nullptr;
  }
}

void map_put_u32_list(json& obj, std::string_view name, std::span<const std::uint32_t> list) {
  json arr = json::array();
  for (auto v : list) arr.push_back(std::uint64_t{v});
  member(obj, name) = std::move(arr);
}

void map_put_preset(json& obj, execution_preset preset) { map_put_str(obj, "preset", wire_name(preset)); }

void map_put_backend(json& obj, std::string_view name, engine_backend backend) {
  map_put_str(obj, name, wire_name(backend));
}

void receipt_peers_to_value(json& obj, std::span<const job_receipt_peer> peers) { put_peers(obj, peers); }
void receipt_peers_to_value(json& obj, std::span<const receipt_peer> peers) { put_peers(obj, peers); }

// The budgets value is copied whole, without any check of its shape.
void receipt_budgets_to_value(json& obj, const json& budgets) { member(obj, "budgets") = budgets; }

void pin_provenance_value(json& obj, const std::optional<pin_provenance>& pin) {
  if (!pin) {
    // An absent pin still writes the member, as null.
    member(obj, "pin") = nullptr;
    return;
  }
  json v = json::object();
  map_put_str(v, "provenance", pin->provenance);
  map_put_str(v, "version", pin->version);
  map_put_u64(v, "token_count", pin->token_count);
  map_put_str(v, "pin_hash", pin->pin_hash);
  member(obj, "pin") = std::move(v);
}

void disclosure_value(json& obj, const std::optional<carriage_disclosure>& carriage) {
  if (!carriage) {
    member(obj, "carriage") = nullptr;
    return;
  }
  json v = json::object();
  map_put_bool(v, "enabled", carriage->enabled);
  map_put_str(v, "disclosure", carriage->disclosure);
  member(obj, "carriage") = std::move(v);
}

void budget_value(json& obj, const session_budget& budget) {
  json v = json::object();
  map_put_u32(v, "max_endpoints", budget.max_endpoints);
  map_put_u64(v, "max_endpoint_seconds", budget.max_endpoint_seconds);
  map_put_u32(v, "max_output_tokens", budget.max_output_tokens);
  member(obj, "budget") = std::move(v);
}

void verifier_value(json& obj, const engine_disclosure& engine) {
  json v = json::object();
  map_put_backend(v, "backend", engine.backend);
  map_put_bool(v, "batch_verify", engine.batch_verify);
  // All three members are written whatever the backend, so readers always find the same keys.
  map_put_u32(v, "batch_window_max", engine.batch_window_max);
  member(obj, "engine") = std::move(v);
}

}  // namespace cvn
