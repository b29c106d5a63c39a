/*
 * Routes named IPC commands to their bodies. A compile-time table maps each name to a function
 * that decodes the JSON argument object into the body's typed parameters by key, in table order,
 * and then makes the body's coroutine. dispatch looks up the name and spawns run_call on the
 * executor, and its completion handler turns a thrown fault into a failed answer recorded in
 * telemetry before calling reply. run_call parses text arguments with the bounded reader and
 * serializes a body's result as compact JSON. Context, bodies and executor sit in a shared_ptr
 * passed by value to each task, so a running call keeps them alive.
 */
#include "cvn/desktop/dispatcher.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// The call's arguments as a body's decoder sees them. `object` points into
// the calling task's frame and is null when the call's JSON is not an object.
struct args_view {
  // Set for a bytes payload: every keyed read then fails, while a command with no keys still runs.
  bool bytes = false;
  const json* object = nullptr;
};

// Example: key "on", command "set_hosting" and inner text X give "invalid args `on` for command
// `set_hosting`: X".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  std::string t = "invalid args `";
  t.append(key).append("` for command `").append(command).append("`: ").append(inner);
  return t;
}

// How each argument kind reads a present, non-null member (null too for the
// kinds that refuse it).
template <class T>
struct arg_kind;

// Required: a missing key is an error, and whether null or a non-boolean passes is value_bool's
// call.
template <>
struct arg_kind<bool> {
  static constexpr bool optional = false;
  static result<bool, json_error> read(const json& v) { return value_bool(v); }
};
template <>
struct arg_kind<std::string> {
  static constexpr bool optional = false;
  static result<std::string, json_error> read(const json& v) { return value_string(v); }
};
template <>
struct arg_kind<std::optional<std::uint32_t>> {
  // Optional kinds turn a missing key or a null member into an empty value before read is reached.
  static constexpr bool optional = true;
  static result<std::optional<std::uint32_t>, json_error> read(const json& v) {
    auto u = value_unsigned(v, 32);
    if (!u) return unexpected(std::move(u.error()));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u));
  }
};
template <>
struct arg_kind<std::optional<double>> {
  static constexpr bool optional = true;
  static result<std::optional<double>, json_error> read(const json& v) {
    auto d = value_f64(v);
    if (!d) return unexpected(std::move(d.error()));
    return std::optional<double>(*d);
  }
};
template <>
struct arg_kind<json> {
  // Required, but any present member, null included, passes through unchanged.
  static constexpr bool optional = false;
  static result<json, json_error> read(const json& v) { return v; }
};

template <class T>
result<T, std::string> read_arg(std::string_view command, std::string_view key, const args_view& a) {
  using kind = arg_kind<T>;
  // Checked before the key lookup, so the bytes error wins even when the key would be missing.
  if (a.bytes) {
    std::string inner = "command ";
    inner.append(command).append(" expected a value for key ").append(key).append(
        " but the IPC call used a bytes payload");
    return unexpected(invalid_args(key, command, inner));
  }
  const json* v = nullptr;
  if (a.object) {
    if (auto it = a.object->find(key); it != a.object->end()) v = &*it;
  }
  // Decision table: a missing key or a null optional gives an empty T, a missing required key
  // gives an error, and a null required key goes to the kind's reader.
  if (!v || (v->is_null() && kind::optional)) {
    if constexpr (kind::optional) {
      return T{};
    } else {
      std::string inner = "command ";
      inner.append(command).append(" missing required key ").append(key);
      return unexpected(invalid_args(key, command, inner));
    }
  }
  auto got = kind::read(*v);
  // A reader's failure text is wrapped with the key and command for the page.
  if (!got) return unexpected(invalid_args(key, command, got.error().text()));
  return std::move(*got);
}

std::string not_built_text(std::string_view command) {
  return "the " + std::string(command) + " command is not available in this build";
}

using prepared = std::variant<std::string, asio::awaitable<body_result>>;

// Decodes the arguments in order, stopping at the first bad one, then makes
// (without starting) the body's coroutine.
template <class... A, std::size_t... I>
prepared prepare_indexed(const command_body<A...>& body, const command_context& ctx, std::string_view name,
                         const std::array<std::string_view, sizeof...(A)>& keys, const args_view& args,
                         std::index_sequence<I...>) {
  // Optionals let each argument stay unset until read, and spare the parameter types from needing
  // a default constructor.
  std::tuple<std::optional<A>...> values;
  std::string failure;
  bool ok = true;
  [[maybe_unused]] auto read_one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    using T = std::tuple_element_t<N, std::tuple<A...>>;
    auto r = read_arg<T>(name, keys[N], args);
    if (!r) {
      failure = std::move(r.error());
      return false;
    }
    std::get<N>(values).emplace(std::move(*r));
    return true;
  };
  ((ok = ok && read_one(std::integral_constant<std::size_t, I>{})), ...);
  if (!ok) return failure;
  // Argument errors come first: a bad call to a command whose body is empty reports the argument,
  // not the build.
  if (!body) return not_built_text(name);
  // Every optional is engaged here, since ok held after reading all of them.
  return body(ctx, std::move(*std::get<I>(values))...);
}

template <class... A>
prepared prepare(const command_body<A...>& body, const command_context& ctx, std::string_view name,
                 const std::array<std::string_view, sizeof...(A)>& keys, const args_view& args) {
  return prepare_indexed(body, ctx, name, keys, args, std::index_sequence_for<A...>{});
}

using prepare_fn = prepared (*)(const command_bodies&, const command_context&, std::string_view,
                                const args_view&);

// A command's name and the function that decodes its arguments for its body.
struct command_entry {
  std::string_view name;
  prepare_fn prepare;
};

// The command table in registration order, with each command's argument keys
// in the order they are read.
constexpr std::array<command_entry, command_count> entries{{
    {"get_status", [](const command_bodies& b, const command_context& c, std::string_view n,
                      const args_view& a) { return prepare(b.get_status, c, n, {}, a); }},
    {"set_pairing_allowed", [](const command_bodies& b, const command_context& c, std::string_view n,
                               const args_view& a) { return prepare(b.set_pairing_allowed, c, n, {"allowed"}, a); }},
    {"set_execution_preset", [](const command_bodies& b, const command_context& c, std::string_view n,
                                const args_view& a) { return prepare(b.set_execution_preset, c, n, {"preset"}, a); }},
    {"set_content_carriage", [](const command_bodies& b, const command_context& c, std::string_view n,
                                const args_view& a) { return prepare(b.set_content_carriage, c, n, {"allowed"}, a); }},
    {"accept_privacy", [](const command_bodies& b, const command_context& c, std::string_view n,
                          const args_view& a) { return prepare(b.accept_privacy, c, n, {}, a); }},
    {"list_models", [](const command_bodies& b, const command_context& c, std::string_view n,
                       const args_view& a) { return prepare(b.list_models, c, n, {}, a); }},
    {"census", [](const command_bodies& b, const command_context& c, std::string_view n,
                  const args_view& a) { return prepare(b.census, c, n, {}, a); }},
    {"resource_sample", [](const command_bodies& b, const command_context& c, std::string_view n,
                           const args_view& a) { return prepare(b.resource_sample, c, n, {}, a); }},
    {"download_model", [](const command_bodies& b, const command_context& c, std::string_view n,
                          const args_view& a) { return prepare(b.download_model, c, n, {}, a); }},
    {"set_hosting", [](const command_bodies& b, const command_context& c, std::string_view n,
                       const args_view& a) { return prepare(b.set_hosting, c, n, {"on"}, a); }},
    {"set_cloud_key", [](const command_bodies& b, const command_context& c, std::string_view n,
                         const args_view& a) { return prepare(b.set_cloud_key, c, n, {"provider", "key"}, a); }},
    {"set_tracker", [](const command_bodies& b, const command_context& c, std::string_view n,
                       const args_view& a) { return prepare(b.set_tracker, c, n, {"url"}, a); }},
    {"clear_cloud_key", [](const command_bodies& b, const command_context& c, std::string_view n,
                           const args_view& a) { return prepare(b.clear_cloud_key, c, n, {}, a); }},
    {"select_model", [](const command_bodies& b, const command_context& c, std::string_view n,
                        const args_view& a) { return prepare(b.select_model, c, n, {"profileId"}, a); }},
    {"lookup_peers", [](const command_bodies& b, const command_context& c, std::string_view n,
                        const args_view& a) { return prepare(b.lookup_peers, c, n, {}, a); }},
    {"family_probe", [](const command_bodies& b, const command_context& c, std::string_view n,
                        const args_view& a) { return prepare(b.family_probe, c, n, {}, a); }},
    {"send_chat", [](const command_bodies& b, const command_context& c, std::string_view n, const args_view& a) {
       // Keys pair with the body's parameters by position, so reordering either side changes which
       // JSON member feeds which parameter.
       return prepare(b.send_chat, c, n, {"message", "maxTokens", "temperature"}, a);
     }},
    {"clear_chat", [](const command_bodies& b, const command_context& c, std::string_view n,
                      const args_view& a) { return prepare(b.clear_chat, c, n, {}, a); }},
    {"assistant_turn", [](const command_bodies& b, const command_context& c, std::string_view n,
                          const args_view& a) { return prepare(b.assistant_turn, c, n, {"message"}, a); }},
    {"assistant_reset", [](const command_bodies& b, const command_context& c, std::string_view n,
                           const args_view& a) { return prepare(b.assistant_reset, c, n, {}, a); }},
    {"assistant_acknowledge", [](const command_bodies& b, const command_context& c, std::string_view n,
                                 const args_view& a) { return prepare(b.assistant_acknowledge, c, n, {}, a); }},
    {"set_assistant_enabled", [](const command_bodies& b, const command_context& c, std::string_view n,
                                 const args_view& a) { return prepare(b.set_assistant_enabled, c, n, {"enabled"}, a); }},
    {"open_approval_page", [](const command_bodies& b, const command_context& c, std::string_view n,
                              const args_view& a) { return prepare(b.open_approval_page, c, n, {"url"}, a); }},
    {"hf_search_models", [](const command_bodies& b, const command_context& c, std::string_view n,
                            const args_view& a) { return prepare(b.hf_search_models, c, n, {"query"}, a); }},
    {"hf_list_ggufs", [](const command_bodies& b, const command_context& c, std::string_view n,
                         const args_view& a) { return prepare(b.hf_list_ggufs, c, n, {"repo"}, a); }},
    {"request_model", [](const command_bodies& b, const command_context& c, std::string_view n,
                         const args_view& a) { return prepare(b.request_model, c, n, {"payload"}, a); }},
    {"analyze_hardware", [](const command_bodies& b, const command_context& c, std::string_view n,
                            const args_view& a) { return prepare(b.analyze_hardware, c, n, {}, a); }},
}};

// Evaluated at compile time, so command_names lists the names in table order.
constexpr std::array<std::string_view, command_count> names_of_entries() {
  std::array<std::string_view, command_count> out{};
  for (std::size_t i = 0; i < command_count; ++i) out[i] = entries[i].name;
  return out;
}

}  // namespace

const std::array<std::string_view, command_count> command_names = names_of_entries();

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Held by shared_ptr so each spawned call keeps it alive, apart from the dispatcher's own
// lifetime.
struct dispatcher::shared {
  command_context ctx;
  command_bodies bodies;
  asio::any_io_executor executor;
};

namespace {

// One command's task: decode, run the body, write the answer.
asio::awaitable<command_answer> run_call(std::shared_ptr<dispatcher::shared> s, std::size_t index,
                                         command_args args);

}  // namespace

dispatcher::dispatcher(command_context ctx, command_bodies bodies, asio::any_io_executor executor)
    : shared_(std::make_shared<shared>(shared{std::move(ctx), std::move(bodies), std::move(executor)})) {}

// Answers false for an unknown name, without spawning a task or calling reply. The search does not
// stop at a match, so if two entries share a name, the later one wins.
bool dispatcher::dispatch(std::string name, command_args args, reply_fn reply) {
  std::size_t index = command_count;
  for (std::size_t i = 0; i < command_count; ++i) {
    if (entries[i].name == name) index = i;
  }
  if (index == command_count) return false;
  // Taken before spawning, so the handler does not reach back into the context; null when there is
  // no state or no telemetry.
  auto recorder = shared_->ctx.state ? shared_->ctx.state->telemetry : nullptr;
  // A body that throws is a fault, not an answer: the call still answers, so
  // the page never waits for good, and the fault is recorded.
  asio::co_spawn(shared_->executor, run_call(shared_, index, std::move(args)),
                 [reply = std::move(reply), index, recorder](std::exception_ptr fault, command_answer answer) {
                   if (fault) {
                     std::string what = "unknown fault";
                     // Rethrown only to get a message; a throw of a type not derived from
                     // std::exception keeps "unknown fault".
                     try {
                       std::rethrow_exception(fault);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     const std::string_view command = entries[index].name;
                     if (recorder) {
                       recorder->record_event(telemetry::telemetry_level::error, "command.fault",
                                              {{"command", command}, {"error", what}});
                     }
                     // The page sees only this generic text; the exception's message goes to
                     // telemetry alone.
                     answer = {false, "the " + std::string(command) + " command failed unexpectedly"};
                   }
                   // Called once per dispatched call, whether the body answered or threw.
                   reply(std::move(answer));
                 });
  return true;
}

namespace {

asio::awaitable<command_answer> run_call(std::shared_ptr<dispatcher::shared> s, std::size_t index,
                                         command_args args) {
  // The index comes from dispatch's search, so it is always within the table.
  const command_entry& entry = entries[index];
  json parsed;
  args_view view;
  // A bytes payload leaves object null, so read_arg reports the bytes error for any keyed command.
  if (std::holds_alternative<bytes_payload>(args)) {
    view.bytes = true;
  } else {
    // Read with the bounded reader: a deeply nested argument cannot exhaust
    // the executor thread's stack. Text that is not an object reads as no
    // argument object.
    json_reader reader(std::get<std::string>(args));
    auto value = reader.read_value();
    // The text must parse as one value with nothing after it and be an object; otherwise object
    // stays null, and required keys then report as missing while optional ones read as empty.
    if (value && reader.finish() && value->is_object()) {
      parsed = std::move(*value);
      view.object = &parsed;
    }
  }
  prepared p = entry.prepare(s->bodies, s->ctx, entry.name, view);
  // A decoding failure or an empty body ends the call as a failed answer without running anything.
  if (auto* failure = std::get_if<std::string>(&p)) co_return command_answer{false, std::move(*failure)};
  auto body = std::move(std::get<asio::awaitable<body_result>>(p));
  body_result outcome = co_await std::move(body);
  // A body's own error text becomes the failed answer; success is serialized compactly.
  if (!outcome) co_return command_answer{false, std::move(outcome.error())};
  co_return command_answer{true, compact_json(*outcome)};
}

}  // namespace

}  // namespace cvn::desktop
