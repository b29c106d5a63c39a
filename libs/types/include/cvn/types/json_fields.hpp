#pragma once
// Writers that put one member into a JSON object under construction, for
// records assembled as a generic value (receipts, session records, library
// and status records). The value keeps members in byte order of their names
// and replaces a member put twice. No writer leaves a member out: an absent
// optional value is put as null. None of them fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/job_receipt.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn {

struct receipt_peer;

// `obj` must be an object (or null, which becomes one).
void map_put_str(nlohmann::json& obj, std::string_view name, std::string_view text);
void map_put_bool(nlohmann::json& obj, std::string_view name, bool v);
void map_put_u32(nlohmann::json& obj, std::string_view name, std::uint32_t v);
void map_put_u64(nlohmann::json& obj, std::string_view name, std::uint64_t v);
// A NaN or an infinity of either sign is put as null; every other value,
// zeros and subnormals included, as a number.
void map_put_f64(nlohmann::json& obj, std::string_view name, double v);
void map_put_opt_str(nlohmann::json& obj, std::string_view name, const std::optional<std::string>& text);
void map_put_opt_u32(nlohmann::json& obj, std::string_view name, std::optional<std::uint32_t> v);
void map_put_u32_list(nlohmann::json& obj, std::string_view name, std::span<const std::uint32_t> list);
// Member `preset`: the preset's name.
void map_put_preset(nlohmann::json& obj, execution_preset preset);
void map_put_backend(nlohmann::json& obj, std::string_view name, engine_backend backend);

// Member `peers`: one object of `peer_id`, `installation_id`, `role` per
// entry, in the list's order.
void receipt_peers_to_value(nlohmann::json& obj, std::span<const job_receipt_peer> peers);
void receipt_peers_to_value(nlohmann::json& obj, std::span<const receipt_peer> peers);
// Member `budgets`: a deep copy of the value, whatever it holds.
void receipt_budgets_to_value(nlohmann::json& obj, const nlohmann::json& budgets);
// Member `pin`: null or {pin_hash, provenance, token_count, version}.
void pin_provenance_value(nlohmann::json& obj, const std::optional<pin_provenance>& pin);
// Member `carriage`: null or {disclosure, enabled}.
void disclosure_value(nlohmann::json& obj, const std::optional<carriage_disclosure>& carriage);
// Member `budget`: {max_endpoint_seconds, max_endpoints, max_output_tokens}.
void budget_value(nlohmann::json& obj, const session_budget& budget);
// Member `engine`: {backend, batch_verify, batch_window_max}.
void verifier_value(nlohmann::json& obj, const engine_disclosure& engine);

}  // namespace cvn
