#pragma once
// The reader of the node gateway's streamed chat answer, as the local chat
// turn reads it: server-sent events cut at two consecutive line feeds, each
// "data: " line one JSON chunk. It keeps the reply text, the completion
// count and the first stream error, and hands each non-empty text piece to
// its sink as soon as the event that carries it is complete.
//
// The rules, which the gateway's own writer meets and nothing more is
// assumed:
//   - only "\n\n" ends an event; "\r\n\r\n" does not (its line feeds are not
//     adjacent), and bytes after the last "\n\n" wait for more input;
//   - a line counts when it starts with the six bytes "data: "; one "\r" at
//     its end is dropped; the payload "[DONE]" is skipped (the stream ends
//     only when the answer does); a payload that is not a JSON object is
//     skipped;
//   - a chunk with an `error` member (of any kind) is the stream error: its
//     `code` and `message` when they are texts, else "stream_error" and "";
//     reading stops there, and the rest of the event is never looked at;
//   - otherwise the non-empty text `choices[0].delta.content` is a piece,
//     and a non-negative integer `usage.completion_tokens` replaces the
//     count (the last one wins; a negative or fractional one is ignored).
// One event may not outgrow max_chat_event_bytes: the gateway's chunks are
// a few hundred bytes, so a larger one means the answer is not what this
// reader is for, and it stops instead of buffering without end.
//
// A plain value used by one thread at a time; no I/O.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::desktop {

inline constexpr std::size_t max_chat_event_bytes = 1 << 20;

// The code of a stream error whose `error` member has no text `code`.
inline constexpr std::string_view stream_error_code = "stream_error";

struct chat_stream_error {
  std::string code;
  std::string message;
  friend bool operator==(const chat_stream_error&, const chat_stream_error&) = default;
};

class chat_event_stream {
 public:
  using piece_sink = std::function<void(std::string_view piece)>;

  enum class state {
    reading,    // more input is welcome
    error,      // a stream error was read: stop reading
    too_large,  // an event outgrew max_chat_event_bytes: stop reading
  };

  // `on_piece` gets each text piece before it is added to text().
  explicit chat_event_stream(piece_sink on_piece) : on_piece_(std::move(on_piece)) {}

  // Takes the next received bytes and handles every event they complete.
  // Once it has answered something other than `reading`, further input is
  // ignored.
  state feed(std::string_view bytes);

  state current_state() const noexcept { return state_; }
  const std::string& text() const noexcept { return text_; }
  std::uint64_t completion_tokens() const noexcept { return completion_tokens_; }
  const std::optional<chat_stream_error>& error() const noexcept { return error_; }

 private:
  void handle_event(std::string_view event);
  void handle_payload(std::string_view payload);

  piece_sink on_piece_;
  std::string buffer_;       // received bytes not yet cut into events
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n\n"
  std::string text_;
  std::uint64_t completion_tokens_ = 0;
  std::optional<chat_stream_error> error_;
  state state_ = state::reading;
};

}  // namespace cvn::desktop
