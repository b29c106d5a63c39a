#pragma once
// The page's conversation commands: ending the chat conversation, ending the
// assistant's conversation, the assistant's turn, and opening the hub's
// device approval page in the user's browser.
//
// `clear_chat` empties the transcript and, still under the chat part's lock,
// emits "chat-cleared" and records "chat.cleared". `assistant_reset` resets
// the assistant's conversation under hosting's switch, as a turn holds it,
// and the hosting part (the conversation's own lock is taken inside it,
// never the other way round) and emits
// "assistant-reset" after releasing it. Neither fails when the event cannot
// be delivered. `open_approval_page` takes no lock: it opens only addresses
// under the built-in hub's "/verify", handing the address to the desktop's
// default handler as one argument.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/page_arguments.hpp"

namespace cvn::desktop {

// What these commands need of the setup assistant's core, which lives in
// another part of the program. An empty member means the core is not part
// of this build.
struct assistant_core {
  // Forgets the backing's conversation (its stored turns and id) under the
  // conversation's own lock; never fails.
  std::function<void(assistant_backing&)> reset_conversation;
  // Runs one turn for `message`, emits its payload as "assistant-turn" and
  // gives the payload. Never fails: a missing reply is a payload too.
  std::function<asio::awaitable<nlohmann::json>(command_context, std::string message)> turn;
};

// The page's name and argument keys of these commands, in the order they are read.
namespace commands {
inline constexpr command_signature<> clear_chat{"clear_chat", {}};
inline constexpr command_signature<> assistant_reset{"assistant_reset", {}};
inline constexpr command_signature<std::string> assistant_turn{"assistant_turn", {"message"}};
inline constexpr command_signature<std::string> open_approval_page{"open_approval_page", {"url"}};
}  // namespace commands

asio::awaitable<body_result> clear_chat_command(command_context ctx);
asio::awaitable<body_result> assistant_reset_command(command_context ctx, assistant_core core);
asio::awaitable<body_result> assistant_turn_command(command_context ctx, std::string message, assistant_core core);
// Checks the address against the built-in hub address (never the `tracker`
// setting) and opens it through the shell on the blocking pool.
asio::awaitable<body_result> open_approval_page_command(command_context ctx, std::string url);

}  // namespace cvn::desktop
