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

// Why a command's argument was refused.
enum class command_argument_errc {
  bytes_payload = 1,  // the call carried bytes where the command reads JSON
  missing_key,        // a required key is absent
  bad_value,          // the value is not of the argument's kind: `value` says why
};

struct command_argument_error {
  command_argument_errc code = command_argument_errc::bad_value;
  std::string command;
  std::string key;
  json_error value;
};

// The page's text: "invalid args `<key>` for command `<command>`: " and
// what was wrong.
std::string display_text(const command_argument_error& e);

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
result<T, command_argument_error> read_command_arg(std::string_view command, std::string_view key,
                                                   const command_args_view& a) {
  using kind = arg_kind<T>;
  const auto refused = [&](command_argument_errc code, json_error value = {}) {
    return unexpected(
        command_argument_error{code, std::string(command), std::string(key), std::move(value)});
  };
  if (a.bytes) return refused(command_argument_errc::bytes_payload);
  const nlohmann::json* v = nullptr;
  if (a.object) {
    if (auto it = a.object->find(key); it != a.object->end()) v = &*it;
  }
  if (!v || (v->is_null() && kind::optional)) {
    if constexpr (kind::optional) {
      return T{};
    } else {
      return refused(command_argument_errc::missing_key);
    }
  }
  auto got = kind::read(*v);
  if (!got) return refused(command_argument_errc::bad_value, std::move(got.error()));
  return std::move(*got);
}

namespace detail {

template <class... A, std::size_t... I>
result<std::tuple<A...>, command_argument_error> read_command_args_indexed(
    const command_signature<A...>& sig, const command_args_view& args, std::index_sequence<I...>) {
  std::tuple<A...> values;
  command_argument_error failure;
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

// Every argument of the command, in order, or why the first bad one was
// refused.
template <class... A>
result<std::tuple<A...>, command_argument_error> read_command_args(
    const command_signature<A...>& sig, const command_args_view& args) {
  return detail::read_command_args_indexed(sig, args, std::index_sequence_for<A...>{});
}

}  // namespace cvn::desktop
