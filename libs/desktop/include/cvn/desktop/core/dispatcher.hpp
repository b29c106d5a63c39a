#pragma once
// The one command dispatcher of the program. The window's script bridge, the
// headless driver and the browser tests all hand it command calls: a name and
// the argument object as JSON text (or a bytes payload). It answers each call
// exactly once with JSON text (object members sorted by name at every depth)
// or a failure text that the page shows unchanged.
//
// dispatch() only matches the name and starts the command as a coroutine on
// the executor; it never reads the arguments and never runs a body on the
// caller's thread, so the window thread is never held up by a command. The
// arguments are decoded inside the command's task, in the table's order; the
// first bad one ends the call with its "invalid args" text and the body does
// not run. Any number of calls run at once and answer in any order.
//
// The commands are a table (command_table): each entry is one command's
// signature (name, argument keys and kinds, declared in its feature's header
// beside its body) paired with that body, and the program lists them in one
// place (program_commands). The count and the names come from the table. A
// command whose body is not set answers a failure saying so. A body that
// throws still answers its call.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/command_arguments.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/shell_host.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

struct hosting_environment;
class hub_service;

// What a body gets besides its JSON arguments: the shared state, the shell
// (the application handle and the calling window alike: events sent through
// it reach the page), the blocking pool for file, SQLite and HTTP work, and
// what hosting needs of the program (hosting_environment.hpp; null: the
// program's own), and the hub the program uses (hub_service.hpp; null: the
// one built into the program).
struct command_context {
  std::shared_ptr<desktop_state> state;
  std::shared_ptr<shell_host> shell;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<const hosting_environment> hosting_env = nullptr;
  std::shared_ptr<const hub_service> hub = nullptr;
};

// A body's outcome: a JSON value (null for the commands that answer nothing)
// or the failure text for the page.
using body_result = result<nlohmann::json, std::string>;

template <class... Args>
using command_body = std::function<asio::awaitable<body_result>(command_context, Args...)>;

// "the <name> command is not available in this build": the answer of a
// command whose body is not set.
std::string command_not_built_text(std::string_view command);

// What starting a command gives: the failure text (a bad argument, no body)
// or the body's coroutine, made but not started.
using command_start = std::variant<std::string, asio::awaitable<body_result>>;

// One page command: its signature and its body. The arguments are decoded
// in the signature's order, the first bad one ending the call; an optional
// unsigned or number is absent when the key is missing or null.
class page_command {
 public:
  template <class... A>
  page_command(const command_signature<A...>& sig, std::type_identity_t<command_body<A...>> body)
      : name_(sig.name), body_(std::move(body)), start_(&start_typed<A...>), clear_(&clear_typed<A...>) {
    keys_.assign(sig.keys.begin(), sig.keys.end());
  }

  std::string_view name() const noexcept { return name_; }

  // Decodes `args` and makes the body's coroutine, or gives the failure text.
  command_start start(const command_context& ctx, const command_args_view& args) const {
    return start_(*this, ctx, args);
  }

  // The body, when the command's arguments are exactly A...; null otherwise.
  template <class... A>
  command_body<A...>* body() noexcept {
    return std::any_cast<command_body<A...>>(&body_);
  }

  // Leaves the command without a body (it then answers command_not_built_text).
  void clear_body() { clear_(body_); }

 private:
  template <class... A>
  static command_start start_typed(const page_command& c, const command_context& ctx, const command_args_view& args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> command_start {
      command_signature<A...> sig{c.name_, {c.keys_[I]...}};
      auto values = read_command_args(sig, args);
      if (!values) return display_text(values.error());
      const auto& body = std::any_cast<const command_body<A...>&>(c.body_);
      if (!body) return command_not_built_text(c.name_);
      return body(ctx, std::move(std::get<I>(*values))...);
    }(std::index_sequence_for<A...>{});
  }
  template <class... A>
  static void clear_typed(std::any& body) {
    std::any_cast<command_body<A...>&>(body) = nullptr;
  }

  std::string_view name_;
  std::vector<std::string_view> keys_;
  std::any body_;
  command_start (*start_)(const page_command&, const command_context&, const command_args_view&);
  void (*clear_)(std::any&);
};

// Every command of the program, in registration order.
using command_table = std::vector<page_command>;

// The table's names, in its order.
std::vector<std::string_view> command_names(const command_table& table);

// The command of `table` named `name`, or null.
page_command* find_command(command_table& table, std::string_view name);

// Sets the body of `sig`'s command in `table`; false when the table has no
// command of that name and those arguments.
template <class... A>
bool set_command_body(command_table& table, const command_signature<A...>& sig,
                      std::type_identity_t<command_body<A...>> body) {
  page_command* c = find_command(table, sig.name);
  command_body<A...>* slot = c ? c->body<A...>() : nullptr;
  if (!slot) return false;
  *slot = std::move(body);
  return true;
}

// The call's argument: the JSON text of the argument object, or raw bytes.
struct bytes_payload {};
using command_args = std::variant<std::string, bytes_payload>;

struct command_answer {
  bool ok = false;
  std::string text;  // ok: compact JSON text; otherwise the failure text
  bool operator==(const command_answer&) const = default;
};

using reply_fn = std::function<void(command_answer)>;

// The shell's refusal of a name no command has.
std::string command_not_found_text(std::string_view name);

class dispatcher {
 public:
  // `ctx` is handed to every body; `executor` runs the command tasks.
  dispatcher(command_context ctx, command_table commands, asio::any_io_executor executor);

  // Starts the named command and returns true, or returns false (and never
  // calls `reply`) when no command has that exact name. `reply` is called
  // once, on an executor thread.
  bool dispatch(std::string name, command_args args, reply_fn reply);

  struct shared;  // the context, the table and the executor; kept alive by running calls

 private:
  std::shared_ptr<shared> shared_;
};

}  // namespace cvn::desktop
