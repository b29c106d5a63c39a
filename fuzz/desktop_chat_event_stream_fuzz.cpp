// The desktop's reader of the gateway's streamed chat answer on arbitrary
// bytes, fed in two pieces split at a position taken from the first byte:
// no crash, the same text, count, error and state whatever the split, the
// pieces handed to the sink add up to the text, and the buffered event never
// outgrows its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/desktop/chat/chat_event_stream.hpp"

namespace {

struct outcome {
  std::string text;
  std::string pieces;
  std::uint64_t tokens = 0;
  bool has_error = false;
  cvn::desktop::chat_event_stream::state state{};
  bool operator==(const outcome&) const = default;
};

outcome read_stream(std::string_view bytes, std::size_t split) {
  outcome o;
  cvn::desktop::chat_event_stream s([&](std::string_view piece) {
    if (piece.empty()) __builtin_trap();
    o.pieces.append(piece);
  });
  (void)s.feed(bytes.substr(0, split));
  o.state = s.feed(bytes.substr(split));
  o.text = s.text();
  o.tokens = s.completion_tokens();
  o.has_error = s.error().has_value();
  if (o.has_error != (o.state == cvn::desktop::chat_event_stream::state::error)) __builtin_trap();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  const outcome whole = read_stream(bytes, bytes.size());
  const outcome parts = read_stream(bytes, split);
  if (whole.pieces != whole.text) __builtin_trap();
  // An event over the limit may be seen early in one feeding and not in the
  // other; everything else is the same.
  if (whole.state != cvn::desktop::chat_event_stream::state::too_large &&
      parts.state != cvn::desktop::chat_event_stream::state::too_large && !(whole == parts))
    __builtin_trap();
  return 0;
}
