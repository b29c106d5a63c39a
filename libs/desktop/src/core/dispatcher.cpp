/*
 * Runs page commands by name on an executor and always replies once the command is found. dispatch
 * finds the command's index, then co_spawns run_call, which decodes the arguments, starts the
 * command and awaits its body. The completion handler turns the answer, or a thrown fault, into a
 * command_answer for reply. The context, table and executor live in one shared block that each
 * running call holds, which keeps them alive while calls run.
 */
#include "cvn/desktop/core/dispatcher.hpp"

#include <exception>
#include <utility>

#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {

std::string command_not_built_text(std::string_view command) {
  return "the " + std::string(command) + " command is not available in this build";
}

std::vector<std::string_view> command_names(const command_table& table) {
  std::vector<std::string_view> out;
  out.reserve(table.size());
  for (const auto& c : table) out.push_back(c.name());
  return out;
}

// Returns the first command with this name, or nullptr.
page_command* find_command(command_table& table, std::string_view name) {
  for (auto& c : table) {
    if (c.name() == name) return &c;
  }
  return nullptr;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

struct dispatcher::shared {
  command_context ctx;
  command_table commands;
  asio::any_io_executor executor;
};

namespace {

// One command's task: decode, run the body, write the answer.
asio::awaitable<command_answer> run_call(std::shared_ptr<dispatcher::shared> s, std::size_t index,
                                         command_args args);

}  // namespace

dispatcher::dispatcher(command_context ctx, command_table commands, asio::any_io_executor executor)
    : shared_(std::make_shared<shared>(shared{std::move(ctx), std::move(commands), std::move(executor)})) {}

bool dispatcher::dispatch(std::string name, command_args args, reply_fn reply) {
  const auto& commands = shared_->commands;
  std::size_t index = commands.size();
  // The scan does not stop at a match, so with repeated names the last one is used; an unknown
  // name returns false, and reply is never called.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].name() == name) index = i;
  }
  if (index == commands.size()) return false;
  // recorder is null when the context has no state, and then a fault is not recorded.
  auto recorder = shared_->ctx.state ? shared_->ctx.state->telemetry : nullptr;
  // A body that throws is a fault, not an answer: the call still answers, so
  // the page never waits for good, and the fault is recorded.
  asio::co_spawn(shared_->executor, run_call(shared_, index, std::move(args)),
                 [reply = std::move(reply), command = commands[index].name(), recorder](std::exception_ptr fault,
                                                                                       command_answer answer) {
                   if (fault) {
                     std::string what = "unknown fault";
                     try {
                       std::rethrow_exception(fault);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     if (recorder) {
                       recorder->record_event(telemetry::telemetry_level::error, "command.fault",
                                              {{"command", command}, {"error", what}});
                     }
                     // The failure replaces whatever answer came back, so the page receives a
                     // failed answer that names the command.
                     answer = {false, "the " + std::string(command) + " command failed unexpectedly"};
                   }
                   reply(std::move(answer));
                 });
  return true;
}

namespace {

asio::awaitable<command_answer> run_call(std::shared_ptr<dispatcher::shared> s, std::size_t index,
                                         command_args args) {
  const page_command& command = s->commands[index];
  std::optional<nlohmann::json> parsed;
  command_args_view view;
  // A bytes payload is only flagged. String args are parsed, and when parsing fails view.object
  // stays null for the command's start to judge.
  if (std::holds_alternative<bytes_payload>(args)) {
    view.bytes = true;
  } else {
    parsed = read_command_object(std::get<std::string>(args));
    if (parsed) view.object = &*parsed;
  }
  // start either refuses with text or returns the body to await; a failed body answers with its
  // error text, a successful one with its compact JSON.
  command_start p = command.start(s->ctx, view);
  if (auto* failure = std::get_if<std::string>(&p)) co_return command_answer{false, std::move(*failure)};
  auto body = std::move(std::get<asio::awaitable<body_result>>(p));
  body_result outcome = co_await std::move(body);
  if (!outcome) co_return command_answer{false, std::move(outcome.error())};
  co_return command_answer{true, compact_json(*outcome)};
}

}  // namespace

}  // namespace cvn::desktop
