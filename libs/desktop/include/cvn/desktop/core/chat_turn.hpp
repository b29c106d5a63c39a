#pragma once
// One message of a chat conversation: the entry of the stored transcript and
// of every message list that chat sends to a model.

#include <string>

namespace cvn::desktop {

struct chat_turn {
  std::string role;  // "user" or "assistant" in the transcript
  std::string content;
  bool operator==(const chat_turn&) const = default;
};

}  // namespace cvn::desktop
