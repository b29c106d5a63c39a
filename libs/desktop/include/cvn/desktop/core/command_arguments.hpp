#pragma once
// The decoding of a page command's arguments, apart from the dispatcher's
// coroutines: the argument text read as an object, and each argument read
// by its key and kind, in the command's order, stopping at the first bad one.
// Each command's name, argument keys and kinds (its command_signature) are
// declared once, in its feature's header beside its body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The call's arguments as the decoder sees them. `object` is null when the
// call's JSON is not an object; `bytes` is set for a bytes payload.
struct command_args_view {
  bool bytes = false;
  const nlohmann::json* object = nullptr;
};

// The argument text read with the bounded reader (a deeply nested argument
// cannot exhaust the stack); text that is not one JSON object gives none.
std::optional<nlohmann::json> read_command_object(std::string_view text);

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);

// A command's name and its argument keys in the order they are read; the
// kinds are the arguments' types.
template <class... A>
struct command_signature {
  std::string_view name;
  std::array<std::string_view, sizeof...(A)> keys;
};

// How each argument kind reads a present, non-null member (null too for the
// kinds that refuse it).
template <class T>
struct arg_kind;

template <>
struct arg_kind<bool> {
  static constexpr bool optional = false;
  static result<bool, json_error> read(const nlohmann::json& v) { return value_bool(v); }
};
template <>
struct arg_kind<std::string> {
  static constexpr bool optional = false;
  static result<std::string, json_error> read(const nlohmann::json& v) { return value_string(v); }
};
template <>
struct arg_kind<std::optional<std::uint32_t>> {
  static constexpr bool optional = true;
  static result<std::optional<std::uint32_t>, json_error> read(const nlohmann::json& v) {
    auto u = value_unsigned(v, 32);
    if (!u) return unexpected(std::move(u.error()));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u));
  }
};
template <>
struct arg_kind<std::optional<double>> {
  static constexpr bool optional = true;
  static result<std::optional<double>, json_error> read(const nlohmann::json& v) {
    auto d = value_f64(v);
    if (!d) return unexpected(std::move(d.error()));
    return std::optional<double>(*d);
  }
};
template <>
struct arg_kind<nlohmann::json> {
  static constexpr bool optional = false;
  static result<nlohmann::json, json_error> read(const nlohmann::json& v) { return v; }
};

template <class T>
result<T, std::string> read_command_arg(std::string_view command, std::string_view key,
                                        const command_args_view& a) {
  using kind = arg_kind<T>;
  if (a.bytes) {
    std::string inner = "command ";
    inner.append(command).append(" expected a value for key ").append(key).append(
        " but the IPC call used a bytes payload");
    return unexpected(invalid_args_text(key, command, inner));
  }
  const nlohmann::json* v = nullptr;
  if (a.object) {
    if (auto it = a.object->find(key); it != a.object->end()) v = &*it;
  }
  if (!v || (v->is_null() && kind::optional)) {
    if constexpr (kind::optional) {
      return T{};
    } else {
      std::string inner = "command ";
      inner.append(command).append(" missing required key ").append(key);
      return unexpected(invalid_args_text(key, command, inner));
    }
  }
  auto got = kind::read(*v);
  if (!got) return unexpected(invalid_args_text(key, command, got.error().text()));
  return std::move(*got);
}

namespace detail {

template <class... A, std::size_t... I>
result<std::tuple<A...>, std::string> read_command_args_indexed(const command_signature<A...>& sig,
                                                                const command_args_view& args,
                                                                std::index_sequence<I...>) {
  std::tuple<A...> values;
  std::string failure;
  bool ok = true;
  [[maybe_unused]] auto read_one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    using T = std::tuple_element_t<N, std::tuple<A...>>;
    auto r = read_command_arg<T>(sig.name, sig.keys[N], args);
    if (!r) {
      failure = std::move(r.error());
      return false;
    }
    std::get<N>(values) = std::move(*r);
    return true;
  };
  ((ok = ok && read_one(std::integral_constant<std::size_t, I>{})), ...);
  if (!ok) return unexpected(std::move(failure));
  return values;
}

}  // namespace detail

// Every argument of the command, in order; the first bad one's text.
template <class... A>
result<std::tuple<A...>, std::string> read_command_args(const command_signature<A...>& sig,
                                                        const command_args_view& args) {
  return detail::read_command_args_indexed(sig, args, std::index_sequence_for<A...>{});
}

}  // namespace cvn::desktop
