/*
 * Text helpers around the executor: debug renderings of optional values for log lines, display
 * text and codes for executor errors, and the chat-markup prompt the engine receives, together
 * with its exact byte count.
 */
#include "cvn/gateway/executor.hpp"

#include <cstdio>

namespace cvn::gateway {

std::string debug_option(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::string debug_option(const std::optional<std::uint32_t>& v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
}

std::string display_text(const executor_error& e) {
  switch (e.what) {
    case executor_error::kind::no_eligible_peer: return "no eligible peer for profile";
    case executor_error::kind::retryable:
      return "retryable executor failure (peer hint: " + debug_option(e.peer_hint) + ")";
    case executor_error::kind::fatal: return "fatal executor failure: " + e.message;
  }
  return "unknown executor failure";
}

// no_eligible_peer maps to "no_peer", the same code run_attempts reports. A fatal error uses its
// message as the code.
std::string executor_error_code(const executor_error& e) {
  switch (e.what) {
    case executor_error::kind::no_eligible_peer: return "no_peer";
    case executor_error::kind::retryable: return "executor_retryable";
    case executor_error::kind::fatal: return e.message;
  }
  return e.message;
}

namespace {
// The framing of one turn around its role and content, and the open turn
// of the answer.
constexpr std::string_view turn_open = "<|im_start|>";
constexpr std::string_view role_end = "\n";
constexpr std::string_view turn_close = "<|im_end|>\n";
constexpr std::string_view answer_open = "<|im_start|>assistant\n";
}  // namespace

// Reserves the exact final size, since chatml_prompt_bytes counts the same pieces.
std::string chatml_prompt(const std::vector<chat_message>& messages) {
  std::string out;
  out.reserve(chatml_prompt_bytes(messages));
  for (const auto& m : messages) {
    out += turn_open;
    out += m.role;
    out += role_end;
    out += m.content;
    out += turn_close;
  }
  out += answer_open;
  return out;
}

// Must add exactly the pieces chatml_prompt appends, because normalize_chat_request bounds the
// prompt by this count. Example: one "user" message "hi" gives 12+4+1+2+11, plus 22, for 52 bytes.
std::size_t chatml_prompt_bytes(const std::vector<chat_message>& messages) {
  std::size_t n = answer_open.size();
  for (const auto& m : messages) {
    n += turn_open.size() + m.role.size() + role_end.size() + m.content.size() + turn_close.size();
  }
  return n;
}

}  // namespace cvn::gateway
