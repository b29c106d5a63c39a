/*
 * Command bodies for the chat and assistant conversation and for opening the approval page.
 * Clearing chat holds the chat lock while it empties the history and tells the shell. Resetting
 * the assistant takes hosting's switch and then the hosting part. Opening a page checks the
 * address and calls the shell on the blocking pool.
 */
#include "cvn/desktop/settings/conversation_commands.hpp"

#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

void emit_if_shown(const command_context& ctx, std::string_view event) {
  // Without a shell no event is sent, and the command still succeeds.
  if (ctx.shell) emit(*ctx.shell, event, nullptr);
}

struct open_call {
  std::shared_ptr<shell_host> shell;
  std::string url;
  result<void, link_error> operator()() const {
    // No shell means there is no window to open the page in.
    if (!shell) return unexpected(link_error{link_errc::no_window, {}});
    return shell->open_url(url);
  }
};

}  // namespace

asio::awaitable<body_result> clear_chat_command(command_context ctx) {
  auto inner = co_await ctx.state->chat.lock();
  inner->chat_history.clear();
  emit_if_shown(ctx, event_chat_cleared);
  ctx.state->telemetry->record_event(telemetry::telemetry_level::info, "chat.cleared");
  co_return json{{"chat_turns", 0}, {"cleared", true}};
}

asio::awaitable<body_result> assistant_reset_command(command_context ctx, assistant_core core) {
  {
    // Under hosting's switch, as a turn is: never in the middle of one.
    auto turn = co_await ctx.state->hosting_switch.lock();
    auto inner = co_await ctx.state->hosting.lock();
    if (inner->assistant && core.reset_conversation) core.reset_conversation(*inner->assistant);
  }
  emit_if_shown(ctx, event_assistant_reset);
  co_return json{{"reset", true}};
}

asio::awaitable<body_result> assistant_turn_command(command_context ctx, std::string message, assistant_core core) {
  // Builds whose core lacks a turn function answer with this error instead of calling it.
  if (!core.turn) co_return unexpected(std::string("the assistant_turn command is not available in this build"));
  auto turn = core.turn(std::move(ctx), std::move(message));
  json payload = co_await std::move(turn);
  co_return payload;
}

asio::awaitable<body_result> open_approval_page_command(command_context ctx, std::string url) {
  // The address must pass `approval_page_url` against the built-in hub address before anything is
  // opened, and it is the checked form that gets opened.
  auto checked = approval_page_url(url, builtin_hub_url());
  if (!checked) co_return unexpected(display_text(checked.error()));
  open_call call{ctx.shell, std::move(*checked)};
  auto opened = co_await run_blocking(*ctx.blocking, std::move(call));
  if (!opened) co_return unexpected(display_text(opened.error()));
  co_return json(nullptr);
}

}  // namespace cvn::desktop
