#pragma once
// The records an inference request carries inside its peer message: the
// chat messages and the sampling settings. Their wire forms are written and
// read by the peer message codec.

#include <cstdint>
#include <optional>
#include <string>

namespace cvn {

// One message of a chat: who speaks and what is said. Neither text is
// checked or mapped here; the serving and requester sides decide the roles.
struct chat_message {
  std::string role;
  std::string content;

  friend bool operator==(const chat_message&, const chat_message&) = default;
};

// Generation settings of a request. No range is imposed on temperature or
// top_p; senders keep them finite (a non-finite value is written as null,
// which every reader refuses).
struct sampling {
  double temperature = 0;
  double top_p = 0;
  std::uint32_t top_k = 0;
  std::optional<std::uint64_t> seed;  // absent and null both mean none

  friend bool operator==(const sampling&, const sampling&) = default;
};

}  // namespace cvn
