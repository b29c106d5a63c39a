#pragma once
// What a command may ask of the shell that shows the page: send an event to
// the page and open a link with the desktop's default handler. The window
// implements it; the headless driver and the tests bring their own.
// Any thread may call both.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/link_policy.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The five events the page listens to.
inline constexpr std::string_view event_chat_delta = "chat-delta";
inline constexpr std::string_view event_chat_cleared = "chat-cleared";
inline constexpr std::string_view event_assistant_turn = "assistant-turn";
inline constexpr std::string_view event_assistant_reset = "assistant-reset";
inline constexpr std::string_view event_download = "download";

class shell_host {
 public:
  virtual ~shell_host() = default;

  // Hands one event to the page: its name and its payload as compact JSON
  // text with sorted keys. Never fails towards the caller: an event that
  // cannot be delivered is dropped.
  virtual void emit_event(std::string_view event, std::string payload_json) = 0;

  // Opens a URL in the desktop's default handler, when the link opener's
  // scope allows it (link_opener). May block briefly; the command that
  // asked turns a failure into the page's text.
  virtual result<void, link_error> open_url(const std::string& url) = 0;
};

// Writes `payload` as compact JSON (sorted keys, non-finite numbers as null)
// and emits it.
void emit(shell_host& shell, std::string_view event, const nlohmann::json& payload);

}  // namespace cvn::desktop
