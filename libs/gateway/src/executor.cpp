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

std::string executor_error_code(const executor_error& e) {
  switch (e.what) {
    case executor_error::kind::no_eligible_peer: return "no_peer";
    case executor_error::kind::retryable: return "executor_retryable";
    case executor_error::kind::fatal: return e.message;
  }
  return e.message;
}

std::string chatml_prompt(const std::vector<chat_message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "<|im_start|>";
    out += m.role;
    out += '\n';
    out += m.content;
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  return out;
}

}  // namespace cvn::gateway
