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
// The bodies are a table of functions (command_bodies) that the parts of the
// program owning each command fill in. A command whose body is not set
// answers a failure saying so. A body that throws still answers its call.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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

// One body per command, in the table's order, with its arguments decoded.
// An optional unsigned or number is absent when the key is missing or null.
struct command_bodies {
  command_body<> get_status;
  command_body<bool> set_pairing_allowed;                 // allowed
  command_body<std::string> set_execution_preset;         // preset
  command_body<bool> set_content_carriage;                // allowed
  command_body<> accept_privacy;
  command_body<> list_models;
  command_body<> census;
  command_body<> resource_sample;
  command_body<> download_model;
  command_body<bool> set_hosting;                         // on
  command_body<std::string, std::string> set_cloud_key;   // provider, key
  command_body<std::string> set_tracker;                  // url
  command_body<> clear_cloud_key;
  command_body<std::string> select_model;                 // profileId
  command_body<> lookup_peers;
  command_body<> family_probe;
  command_body<std::string, std::optional<std::uint32_t>, std::optional<double>> send_chat;  // message, maxTokens, temperature
  command_body<> clear_chat;
  command_body<std::string> assistant_turn;               // message
  command_body<> assistant_reset;
  command_body<> assistant_acknowledge;
  command_body<bool> set_assistant_enabled;               // enabled
  command_body<std::string> open_approval_page;           // url
  command_body<std::string> hf_search_models;             // query
  command_body<std::string> hf_list_ggufs;                // repo
  command_body<nlohmann::json> request_model;             // payload (null passes as null)
  command_body<> analyze_hardware;
};

inline constexpr std::size_t command_count = 27;

// The registered names, in registration order.
extern const std::array<std::string_view, command_count> command_names;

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
  dispatcher(command_context ctx, command_bodies bodies, asio::any_io_executor executor);

  // Starts the named command and returns true, or returns false (and never
  // calls `reply`) when no command has that exact name. `reply` is called
  // once, on an executor thread.
  bool dispatch(std::string name, command_args args, reply_fn reply);

  struct shared;  // the context, the bodies and the executor; kept alive by running calls

 private:
  std::shared_ptr<shared> shared_;
};

}  // namespace cvn::desktop
