#include "cvn/desktop/core/dispatcher.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include "core/command_arguments.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

std::string not_built_text(std::string_view command) {
  return "the " + std::string(command) + " command is not available in this build";
}

using prepared = std::variant<std::string, asio::awaitable<body_result>>;

// Decodes the arguments in order, stopping at the first bad one, then makes
// (without starting) the body's coroutine.
template <class... A, std::size_t... I>
prepared prepare_indexed(const command_body<A...>& body, const command_context& ctx,
                         const command_signature<A...>& sig, const command_args_view& args,
                         std::index_sequence<I...>) {
  auto values = read_command_args(sig, args);
  if (!values) return std::move(values.error());
  if (!body) return not_built_text(sig.name);
  return body(ctx, std::move(std::get<I>(*values))...);
}

using prepare_fn = prepared (*)(const command_bodies&, const command_context&, const command_args_view&);

template <auto body, const auto& sig>
prepared prepare(const command_bodies& b, const command_context& c, const command_args_view& a) {
  return prepare_indexed(b.*body, c, sig, a, std::make_index_sequence<std::tuple_size_v<decltype(sig.keys)>>{});
}

struct command_entry {
  std::string_view name;
  prepare_fn prepare;
};

template <auto body, const auto& sig>
constexpr command_entry entry() {
  return {sig.name, prepare<body, sig>};
}

// The command table in registration order: each command's signature with
// its body.
constexpr std::array<command_entry, command_count> entries{{
    entry<&command_bodies::get_status, commands::get_status>(),
    entry<&command_bodies::set_pairing_allowed, commands::set_pairing_allowed>(),
    entry<&command_bodies::set_execution_preset, commands::set_execution_preset>(),
    entry<&command_bodies::set_content_carriage, commands::set_content_carriage>(),
    entry<&command_bodies::accept_privacy, commands::accept_privacy>(),
    entry<&command_bodies::list_models, commands::list_models>(),
    entry<&command_bodies::census, commands::census>(),
    entry<&command_bodies::resource_sample, commands::resource_sample>(),
    entry<&command_bodies::download_model, commands::download_model>(),
    entry<&command_bodies::set_hosting, commands::set_hosting>(),
    entry<&command_bodies::set_cloud_key, commands::set_cloud_key>(),
    entry<&command_bodies::set_tracker, commands::set_tracker>(),
    entry<&command_bodies::clear_cloud_key, commands::clear_cloud_key>(),
    entry<&command_bodies::select_model, commands::select_model>(),
    entry<&command_bodies::lookup_peers, commands::lookup_peers>(),
    entry<&command_bodies::family_probe, commands::family_probe>(),
    entry<&command_bodies::send_chat, commands::send_chat>(),
    entry<&command_bodies::clear_chat, commands::clear_chat>(),
    entry<&command_bodies::assistant_turn, commands::assistant_turn>(),
    entry<&command_bodies::assistant_reset, commands::assistant_reset>(),
    entry<&command_bodies::assistant_acknowledge, commands::assistant_acknowledge>(),
    entry<&command_bodies::set_assistant_enabled, commands::set_assistant_enabled>(),
    entry<&command_bodies::open_approval_page, commands::open_approval_page>(),
    entry<&command_bodies::hf_search_models, commands::hf_search_models>(),
    entry<&command_bodies::hf_list_ggufs, commands::hf_list_ggufs>(),
    entry<&command_bodies::request_model, commands::request_model>(),
    entry<&command_bodies::analyze_hardware, commands::analyze_hardware>(),
}};
static_assert(std::tuple_size_v<decltype(commands::all)> == command_count);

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

bool dispatcher::dispatch(std::string name, command_args args, reply_fn reply) {
  std::size_t index = command_count;
  for (std::size_t i = 0; i < command_count; ++i) {
    if (entries[i].name == name) index = i;
  }
  if (index == command_count) return false;
  auto recorder = shared_->ctx.state ? shared_->ctx.state->telemetry : nullptr;
  // A body that throws is a fault, not an answer: the call still answers, so
  // the page never waits for good, and the fault is recorded.
  asio::co_spawn(shared_->executor, run_call(shared_, index, std::move(args)),
                 [reply = std::move(reply), index, recorder](std::exception_ptr fault, command_answer answer) {
                   if (fault) {
                     std::string what = "unknown fault";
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
                     answer = {false, "the " + std::string(command) + " command failed unexpectedly"};
                   }
                   reply(std::move(answer));
                 });
  return true;
}

namespace {

asio::awaitable<command_answer> run_call(std::shared_ptr<dispatcher::shared> s, std::size_t index,
                                         command_args args) {
  const command_entry& entry = entries[index];
  std::optional<json> parsed;
  command_args_view view;
  if (std::holds_alternative<bytes_payload>(args)) {
    view.bytes = true;
  } else {
    parsed = read_command_object(std::get<std::string>(args));
    if (parsed) view.object = &*parsed;
  }
  prepared p = entry.prepare(s->bodies, s->ctx, view);
  if (auto* failure = std::get_if<std::string>(&p)) co_return command_answer{false, std::move(*failure)};
  auto body = std::move(std::get<asio::awaitable<body_result>>(p));
  body_result outcome = co_await std::move(body);
  if (!outcome) co_return command_answer{false, std::move(outcome.error())};
  co_return command_answer{true, compact_json(*outcome)};
}

}  // namespace

}  // namespace cvn::desktop
