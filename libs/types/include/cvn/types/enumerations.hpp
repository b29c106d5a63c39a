#pragma once
// The closed vocabularies shared by records, files, messages and the page.
// A member's one outside form is its wire name, written as a JSON string;
// readers compare names exactly (length, then bytes: no case folding, no
// trimming, no aliases). Declaration order is the index order and the order
// in which error texts list the names.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

enum class execution_preset { fast, balanced, deep, verified, maximum };
enum class engine_backend { cpu, vulkan };
enum class cloud_provider { deepseek, openrouter };
enum class cloud_wire { openai_chat_v1 };
enum class engine_kind { cloud };
enum class speculative_capability { proposal_tokens, logprobs, batch_verify, tree_attention };
enum class session_reject_reason {
  preset_unavailable,
  backend_mismatch,
  batch_verify_unsupported,
  budget_infeasible,
  profile_mismatch,
  params_mismatch,
  pin_mismatch,
  content_carriage_refused,
};
enum class prefix_mismatch { parent_mismatch, round_mismatch, commit_mismatch };

// The wire names of each vocabulary, in declaration order.
template <class E>
struct enum_names;

template <>
struct enum_names<execution_preset> {
  static constexpr std::array<std::string_view, 5> names = {"fast", "balanced", "deep", "verified",
                                                            "maximum"};
};
template <>
struct enum_names<engine_backend> {
  static constexpr std::array<std::string_view, 2> names = {"cpu", "vulkan"};
};
template <>
struct enum_names<cloud_provider> {
  static constexpr std::array<std::string_view, 2> names = {"deepseek", "openrouter"};
};
template <>
struct enum_names<cloud_wire> {
  static constexpr std::array<std::string_view, 1> names = {"openai-chat-v1"};
};
template <>
struct enum_names<engine_kind> {
  static constexpr std::array<std::string_view, 1> names = {"cloud"};
};
template <>
struct enum_names<speculative_capability> {
  static constexpr std::array<std::string_view, 4> names = {"proposal_tokens", "logprobs", "batch_verify",
                                                            "tree_attention"};
};
template <>
struct enum_names<session_reject_reason> {
  static constexpr std::array<std::string_view, 8> names = {
      "preset_unavailable", "backend_mismatch", "batch_verify_unsupported", "budget_infeasible",
      "profile_mismatch",   "params_mismatch",  "pin_mismatch",             "content_carriage_refused"};
};
template <>
struct enum_names<prefix_mismatch> {
  static constexpr std::array<std::string_view, 3> names = {"parent_mismatch", "round_mismatch",
                                                            "commit_mismatch"};
};

template <class E>
constexpr std::string_view wire_name(E e) noexcept {
  return enum_names<E>::names[static_cast<std::size_t>(e)];
}

// The member whose name equals `name` exactly, or none.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
  const auto& names = enum_names<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The index of a name read from a parsed value or from text, in one of two
// forms: a JSON string equal to a name, or an object with exactly one member
// named by a name and holding null. Failures:
//   "unknown variant `x`, expected ..."               a name outside the list
//   "invalid type: <found>, expected unit"            the object form's value not null
//   "invalid value: map, expected map with a single key"  no member or several
//   "invalid type: <found>, expected string or map"   any other value
// The name is matched before the object form's value is looked at.
result<std::size_t, json_error> visit_name(const nlohmann::json& v, std::span<const std::string_view> names);
result<std::size_t, json_error> read_name(json_reader& r, std::span<const std::string_view> names);

template <class E>
result<E, json_error> visit_enum(const nlohmann::json& v) {
  auto i = visit_name(v, enum_names<E>::names);
  if (!i) return unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

template <class E>
result<E, json_error> read_enum(json_reader& r) {
  auto i = read_name(r, enum_names<E>::names);
  if (!i) return unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

inline result<execution_preset, json_error> visit_execution_preset(const nlohmann::json& v) {
  return visit_enum<execution_preset>(v);
}
inline result<engine_backend, json_error> visit_engine_backend(const nlohmann::json& v) {
  return visit_enum<engine_backend>(v);
}
inline result<cloud_provider, json_error> visit_cloud_provider(const nlohmann::json& v) {
  return visit_enum<cloud_provider>(v);
}
inline result<cloud_wire, json_error> visit_cloud_wire(const nlohmann::json& v) {
  return visit_enum<cloud_wire>(v);
}
inline result<engine_kind, json_error> visit_engine_kind(const nlohmann::json& v) {
  return visit_enum<engine_kind>(v);
}
inline result<speculative_capability, json_error> visit_speculative_capability(const nlohmann::json& v) {
  return visit_enum<speculative_capability>(v);
}
inline result<session_reject_reason, json_error> visit_session_reject_reason(const nlohmann::json& v) {
  return visit_enum<session_reject_reason>(v);
}
inline result<prefix_mismatch, json_error> visit_prefix_mismatch(const nlohmann::json& v) {
  return visit_enum<prefix_mismatch>(v);
}

// A preset name that arrives as plain text (settings, a command argument):
// exact comparison, none for anything else, the empty text included.
constexpr std::optional<execution_preset> parse_execution_preset(std::string_view text) noexcept {
  return enum_from_name<execution_preset>(text);
}

}  // namespace cvn
