/*
 * Decodes a receipt record from a JSON object or array into a record type, and encodes it back as
 * an object. struct_from_value drives decoding: it maps each object key or array position to a
 * member index and passes the value to a per-record callback. That callback dispatches to the
 * value_into overloads, or to value_into_peers for the nested peer list. The callback's case
 * numbers must follow the order of job_receipt_fields.
 */
#pragma once
// The value form shared by job_receipt and receipt_v2: the two records have
// the same sixteen members and the same three-member peer entries, so one
// writer and one reader serve both, parameterised by the record names that
// error texts give.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/job_receipt.hpp"
#include "cvn/types/json_fields.hpp"
#include "cvn/types/json_reader.hpp"

namespace cvn::detail {

using value_result = result<void, json_error>;

// Moves a successful read into dst. On failure dst is left untouched and the error is passed on.
template <class T>
value_result value_assign(result<T, json_error> r, T& dst) {
  if (!r) return unexpected(std::move(r).error());
  dst = std::move(*r);
  return {};
}

inline value_result value_into(const nlohmann::json& v, std::string& dst) { return value_assign(value_string(v), dst); }
inline value_result value_into(const nlohmann::json& v, std::uint64_t& dst) {
  return value_assign(value_unsigned(v, 64), dst);
}
// JSON members take the value as it is, with no check, so this overload never fails.
inline value_result value_into(const nlohmann::json& v, nlohmann::json& dst) {
  dst = v;
  return {};
}

// Used when an array has more elements than the record has members; the error carries the array's
// actual length.
inline json_error fewer_elements(std::size_t n) { return invalid_length_error(n, "fewer elements in array"); }

// Reads a record of string, u64 and JSON members from an object (members
// in the value's byte order, unknown ones dropped) or an exact-length array.
template <class T, std::size_t N, class IntoField>
result<T, json_error> struct_from_value(const nlohmann::json& v, std::string_view name,
                                        const std::array<std::string_view, N>& fields, IntoField&& into) {
  // out starts value-initialised, but every path that returns it has first checked that all N
  // members were read.
  T out{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t i = 0;
      while (i < N && fields[i] != it.key()) ++i;
      // A linear search over the N names ends with i == N for an unknown key, which is skipped.
      if (i == N) continue;
      seen[i] = true;
      // The first member that fails to decode stops the read with its own error, before any check
      // for missing members.
      if (auto e = into(out, i, it.value()); !e) return unexpected(std::move(e).error());
    }
    // Missing members are checked in field order, so the error names the first absent field.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return unexpected(missing_field_error(fields[i]));
    }
    return out;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Elements are decoded before the length check, so an element error wins over a length error.
    // Example: a three-element array with N = 16 decodes indices 0..2, then fails with a length
    // error naming 3.
    for (std::size_t i = 0; i < n && i < N; ++i) {
      if (auto e = into(out, i, v[i]); !e) return unexpected(std::move(e).error());
    }
    if (n < N) return unexpected(invalid_length_error(n, struct_with_elements(name, N)));
    if (n > N) return unexpected(fewer_elements(n));
    return out;
  }
  // Any other JSON kind, such as a string, number or null, is a type error naming the struct.
  return unexpected(invalid_type_error(describe_json_value(v), "struct " + std::string(name)));
}

template <class Peer>
value_result value_into_peers(const nlohmann::json& v, std::vector<Peer>& dst, std::string_view peer_name) {
  if (!v.is_array()) return unexpected(invalid_type_error(describe_json_value(v), "a sequence"));
  // The list is cleared only after the kind check, so a non-array leaves the old list in place. A
  // failing element leaves the list partly filled.
  dst.clear();
  for (const auto& e : v) {
    auto p = struct_from_value<Peer>(e, peer_name, receipt_peer_fields,
                                     [](Peer& out, std::size_t i, const nlohmann::json& f) {
                                       // Index i comes from struct_from_value and stays below the
                                       // size of receipt_peer_fields, so that array must list
                                       // exactly these three members in this order.
                                       std::string* fields[] = {&out.peer_id, &out.installation_id, &out.role};
                                       return value_into(f, *fields[i]);
                                     });
    if (!p) return unexpected(std::move(p).error());
    dst.push_back(std::move(*p));
  }
  return {};
}

template <class R>
result<R, json_error> receipt_from_value(const nlohmann::json& v, std::string_view name,
                                         std::string_view peer_name) {
  // Index i is the position in job_receipt_fields, and the switch assumes that order. Index 15
  // lands on requester_signature through the default case.
  return struct_from_value<R>(v, name, job_receipt_fields,
                              [&](R& out, std::size_t i, const nlohmann::json& f) -> value_result {
                                switch (i) {
                                  case 0: return value_into(f, out.request_id);
                                  case 1: return value_into(f, out.profile_id);
                                  case 2: return value_into(f, out.preset);
                                  case 3: return value_into(f, out.mode_id);
                                  case 4: return value_into(f, out.cohort_digest);
                                  // peer_name is passed through so that element errors name the
                                  // peer record type.
                                  case 5: return value_into_peers(f, out.peers, peer_name);
                                  case 6: return value_into(f, out.started_at);
                                  case 7: return value_into(f, out.ended_at);
                                  case 8: return value_into(f, out.outcome);
                                  case 9: return value_into(f, out.accepted_tokens);
                                  case 10: return value_into(f, out.verified_tokens);
                                  case 11: return value_into(f, out.endpoint_seconds);
                                  case 12: return value_into(f, out.usage_digest);
                                  case 13: return value_into(f, out.budgets);
                                  case 14: return value_into(f, out.server_signature);
                                  default: return value_into(f, out.requester_signature);
                                }
                              });
}

// Writes an object whose members follow the reader's index order. Peers and budgets go through
// their own writers.
template <class R>
nlohmann::json receipt_to_value(const R& r) {
  nlohmann::json obj = nlohmann::json::object();
  map_put_str(obj, "request_id", r.request_id);
  map_put_str(obj, "profile_id", r.profile_id);
  map_put_str(obj, "preset", r.preset);
  map_put_str(obj, "mode_id", r.mode_id);
  map_put_str(obj, "cohort_digest", r.cohort_digest);
  receipt_peers_to_value(obj, r.peers);
  map_put_str(obj, "started_at", r.started_at);
  map_put_str(obj, "ended_at", r.ended_at);
  map_put_str(obj, "outcome", r.outcome);
  map_put_u64(obj, "accepted_tokens", r.accepted_tokens);
  map_put_u64(obj, "verified_tokens", r.verified_tokens);
  map_put_u64(obj, "endpoint_seconds", r.endpoint_seconds);
  map_put_str(obj, "usage_digest", r.usage_digest);
  receipt_budgets_to_value(obj, r.budgets);
  map_put_str(obj, "server_signature", r.server_signature);
  map_put_str(obj, "requester_signature", r.requester_signature);
  return obj;
}

}  // namespace cvn::detail
