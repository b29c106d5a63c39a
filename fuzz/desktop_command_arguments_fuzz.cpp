// The page's command arguments as the dispatcher decodes them: the first
// byte picks an argument list (every list of kinds the page's commands take,
// none included) and whether the call carries a bytes payload, the rest is
// the argument text. No crash; a refusal names the key and the command;
// a bytes payload or text that is not an object is refused by every command
// that has a required argument, and accepted by one that has none; and each
// argument read is the object's own member.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "cvn/desktop/core/command_arguments.hpp"

namespace {

using nlohmann::json;
using namespace cvn::desktop;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
constexpr bool is_optional_kind = arg_kind<T>::optional;

// What a decoded argument must be given the member the object holds.
template <class T>
void check_value(const T& got, const json* member) {
  if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    check(got.has_value() == (member && !member->is_null()));
    if (got) check(member->is_number_integer() && member->get<std::uint64_t>() == *got);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    check(got.has_value() == (member && !member->is_null()));
  } else {
    check(member != nullptr);
    if constexpr (std::is_same_v<T, json>) {
      check(*member == got);
    } else {
      check(member->get<T>() == got);
    }
  }
}

template <class... A>
void decode(const command_signature<A...>& sig, const command_args_view& view) {
  auto got = read_command_args(sig, view);
  constexpr bool any_required = (!is_optional_kind<A> || ...);
  if (!got) {
    const std::string text = display_text(got.error());
    check(text.starts_with("invalid args `"));
    check(text.find("` for command `" + std::string(sig.name) + "`: ") != std::string::npos);
    return;
  }
  if (view.bytes && sizeof...(A) > 0) __builtin_trap();
  if (!view.object && any_required) __builtin_trap();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto member = [&](std::string_view key) -> const json* {
      if (!view.object) return nullptr;
      auto it = view.object->find(key);
      return it == view.object->end() ? nullptr : &*it;
    };
    (check_value(std::get<I>(*got), member(sig.keys[I])), ...);
  }(std::index_sequence_for<A...>{});
}

// One signature per list of argument kinds the page's commands take.
constexpr auto shapes = std::make_tuple(
    command_signature<>{"get_status", {}}, command_signature<bool>{"set_hosting", {"on"}},
    command_signature<std::string>{"set_tracker", {"url"}},
    command_signature<std::string, std::string>{"set_cloud_key", {"provider", "key"}},
    command_signature<std::string, std::optional<std::uint32_t>, std::optional<double>>{
        "send_chat", {"message", "maxTokens", "temperature"}},
    command_signature<json>{"request_model", {"payload"}});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = std::tuple_size_v<decltype(shapes)>;
  const std::size_t pick = data[0] % count;
  const bool bytes = data[0] >= 128;
  std::optional<json> parsed;
  command_args_view view;
  if (bytes) {
    view.bytes = true;
  } else {
    parsed = read_command_object(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (parsed) {
      check(parsed->is_object());
      view.object = &*parsed;
    }
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == pick ? decode(std::get<I>(shapes), view) : void()), ...);
  }(std::make_index_sequence<count>{});
  return 0;
}
