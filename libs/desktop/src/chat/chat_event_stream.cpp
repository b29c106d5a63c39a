/*
 * Incrementally parses a server-sent event stream of chat completion chunks. feed appends bytes to
 * a buffer, cuts out each event ending in a blank line, and hands it to handle_event, which keeps
 * only "data: " lines, skips "[DONE]" and passes each payload to handle_payload. A payload with an
 * error member stops the stream in the error state; otherwise the first choice's delta content is
 * reported to on_piece_ and appended to text_, and usage.completion_tokens is kept. Once the state
 * leaves reading, feed returns it without touching the input.
 */
#include "cvn/desktop/chat/chat_event_stream.hpp"

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view data_prefix = "data: ";
constexpr std::string_view done_payload = "[DONE]";

// The JSON object of a payload, or nothing when it is not one.
std::optional<json> payload_object(std::string_view payload) {
  // With keep_last, a chunk that repeats a key takes its last value instead of failing to parse.
  json_reader reader(payload, json_reader::default_max_depth, json_duplicates::keep_last);
  auto value = reader.read_value();
  // Unparseable or non-object payloads are dropped silently rather than ending the stream.
  if (!value || !reader.finish() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

}  // namespace

chat_event_stream::state chat_event_stream::feed(std::string_view bytes) {
  // Error and too_large are final states; later bytes are ignored.
  if (state_ != state::reading) return state_;
  buffer_.append(bytes);
  std::size_t begin = 0;
  for (;;) {
    // A pair may straddle the previous input's end: look again from its last byte.
    const std::size_t from = begin + (scanned_ > 0 ? scanned_ - 1 : 0);
    const std::size_t end = buffer_.find("\n\n", from);
    if (end == std::string::npos) {
      // Records how much of the tail after begin has been searched, so the next feed skips it.
      scanned_ = buffer_.size() - begin;
      break;
    }
    scanned_ = 0;
    // The event keeps its trailing pair of newlines, which handle_event meets as empty lines and
    // skips.
    handle_event(std::string_view(buffer_).substr(begin, end + 2 - begin));
    begin = end + 2;
    if (state_ != state::reading) {
      buffer_.clear();
      return state_;
    }
  }
  buffer_.erase(0, begin);
  // The limit applies only to the unfinished tail, so many small complete events never trip it.
  if (buffer_.size() > max_chat_event_bytes) {
    buffer_.clear();
    state_ = state::too_large;
  }
  return state_;
}

void chat_event_stream::handle_event(std::string_view event) {
  // Checking the state here stops further lines of the same event after an error payload.
  while (!event.empty() && state_ == state::reading) {
    const std::size_t nl = event.find('\n');
    std::string_view line = event.substr(0, nl);
    event = nl == std::string_view::npos ? std::string_view() : event.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(data_prefix)) continue;
    line.remove_prefix(data_prefix.size());
    if (line == done_payload) continue;
    handle_payload(line);
  }
}

void chat_event_stream::handle_payload(std::string_view payload) {
  const auto chunk = payload_object(payload);
  if (!chunk) return;
  if (const json* err = member(*chunk, "error")) {
    const json* code = err->is_object() ? member(*err, "code") : nullptr;
    const json* message = err->is_object() ? member(*err, "message") : nullptr;
    // A missing or non-string code falls back to stream_error_code, and a missing message becomes
    // empty.
    error_ = chat_stream_error{code && code->is_string() ? code->get<std::string>() : std::string(stream_error_code),
                               text_or_empty(message)};
    state_ = state::error;
    return;
  }
  // Only the first choice is read; other choices are ignored.
  if (const json* choices = member(*chunk, "choices"); choices && choices->is_array() && !choices->empty()) {
    const json& first = choices->front();
    const json* delta = first.is_object() ? member(first, "delta") : nullptr;
    const json* content = delta && delta->is_object() ? member(*delta, "content") : nullptr;
    if (content && content->is_string()) {
      const auto& piece = content->get_ref<const std::string&>();
      // Empty pieces are neither reported nor appended.
      if (!piece.empty()) {
        if (on_piece_) on_piece_(piece);
        text_ += piece;
      }
    }
  }
  if (const json* usage = member(*chunk, "usage"); usage && usage->is_object()) {
    // The reader keeps an integer as unsigned when it is not negative.
    if (const json* count = member(*usage, "completion_tokens"); count && count->is_number_unsigned()) {
      completion_tokens_ = count->get<std::uint64_t>();
    }
  }
}

}  // namespace cvn::desktop
