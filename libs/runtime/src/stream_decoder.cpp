/*
 * Turns the engine's server-sent event stream into decoded tokens. sse_event_buffer splits raw
 * bytes into events, and parse_stream_chunk reads each event's data lines as one JSON chunk. It
 * records stop reasons and timings in decode_stream_state and the throughput record, then resolves
 * the first logprob entry of the first choice to a token id through the optional vocabulary. The
 * state carries across calls for one stream, so chunks must be fed in arrival order.
 */
#include "cvn/runtime/stream_decoder.hpp"

#include <cmath>
#include <vector>

#include "cvn/types/text.hpp"

namespace cvn::runtime {
namespace {

constexpr std::string_view done_marker = "[DONE]";
constexpr std::size_t max_error_message_chars = 300;

// The finish reasons of the engine's completion events.
constexpr std::string_view finish_length = "length";
constexpr std::string_view finish_stop = "stop";

// Formats bytes as a decimal list for error text; for example {1, 2, 3} becomes "[1, 2, 3]".
std::string bytes_list_text(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> sse_event_buffer::next_event() {
  const std::string_view view = std::string_view(buffer_).substr(start_);
  if (view.size() < 2) return std::nullopt;
  const auto lf = view.find("\n\n");
  const auto crlf = view.find("\r\n\r\n");
  std::size_t at = 0;
  std::size_t end_len = 0;
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::nullopt;
  // The separator found first wins: in "a\n\nb\r\n\r\n" the event is "a", cut with a two-byte
  // separator.
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    at = crlf;
    end_len = 4;
  } else {
    at = lf;
    end_len = 2;
  }
  std::string event(view.substr(0, at));
  start_ += at + end_len;
  // Drop the consumed prefix once it is at least half the buffer, so the
  // copy is amortised over the events read.
  if (start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return event;
}

std::optional<double> tokens_per_ms(std::uint64_t tokens, double ms) {
  // !(ms > 0.0) also rejects NaN. Zero tokens over a positive time give a rate of 0, not nullopt,
  // and 5 tokens in 2 ms give 2.5.
  if (!(ms > 0.0) || !std::isfinite(ms)) return std::nullopt;
  return static_cast<double>(tokens) / ms;
}

void write_sampling_members(nlohmann::json& body, const engine_sampling& s) {
  // All-default sampling (temperature 1, top_p 1, top_k 40, no seed) is sent as temperature 0
  // alone, with no other sampling members.
  if (s.temperature == 1.0F && s.top_p == 1.0F && s.top_k == 40 && !s.seed) {
    body["temperature"] = 0.0;
    return;
  }
  auto widened = [](float v) -> nlohmann::json {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  };
  body["temperature"] = widened(s.temperature);
  body["top_p"] = widened(s.top_p);
  body["top_k"] = s.top_k;
  if (s.seed) body["seed"] = *s.seed;
}

runtime_result<std::optional<std::uint32_t>> resolve_known_entry(const token_vocabulary& vocab,
                                                                 const logprob_entry& entry) {
  const std::string bytes = entry.bytes ? std::string(entry.bytes->begin(), entry.bytes->end()) : std::string();
  // The map holds the raw bytes the server reports (byte-level BPE texts
  // are decoded when it is built), so pieces compare in the server's form.
  const auto it = vocab.token_ids.find(bytes);
  if (it != vocab.token_ids.end()) {
    // A known piece whose server id differs from the pinned id is reported as a malformed stream
    // rather than resolved to either id.
    if (entry.id && *entry.id != it->second) {
      return unexpected(runtime_error::malformed("token id disagreement: server says " +
                                                 std::to_string(*entry.id) + ", pinned vocab says " +
                                                 std::to_string(it->second)));
    }
    return std::optional<std::uint32_t>(it->second);
  }
  // Bytes not in the map fall back to the server's id, which may itself be absent;
  // resolve_logprob_entry treats that absence as an error.
  return entry.id;
}

runtime_result<std::uint32_t> resolve_logprob_entry(const token_vocabulary* vocab, const logprob_entry& entry) {
  if (vocab == nullptr) {
    if (!entry.id) {
      return unexpected(runtime_error::malformed("streaming chunk carried no token id and no vocab is attached"));
    }
    return *entry.id;
  }
  if (!entry.id && !entry.bytes) {
    return unexpected(
        runtime_error::malformed("streaming chunk carried no token representation (id and bytes both absent)"));
  }
  auto got = resolve_known_entry(*vocab, entry);
  if (!got) return unexpected(std::move(got).error());
  if (!*got) {
    return unexpected(runtime_error::malformed("generated token (id None, bytes Some(" +
                                               bytes_list_text(entry.bytes.value_or(std::vector<std::uint8_t>{})) +
                                               ")) not in the pinned vocabulary"));
  }
  return **got;
}

chunk_outcome parse_stream_chunk(decode_stream_state& state, std::string_view event_text,
                                 const token_vocabulary* vocab, throughput_record& throughput) {
  std::vector<std::string_view> values;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = event_text.find('\n', pos);
    std::string_view line = event_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only "data:" lines count, and one space after the colon is dropped; other fields and comment
    // lines are ignored.
    if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      values.push_back(value);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // An event with no data lines yields nothing and does not end the stream.
  if (values.empty()) return {};
  // Only a lone "[DONE]" data line ends the stream, and it is never parsed as JSON.
  if (values.size() == 1 && values[0] == done_marker) return {std::nullopt, true};

  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += values[i];
  }
  auto chunk = read_stream_chunk(joined);
  if (!chunk) {
    return {stream_item(unexpected(runtime_error::malformed("streaming completion chunk: " + chunk.error().text()))),
            false};
  }
  // An in-band error becomes an api error with status 200. A missing or non-string code or message
  // keeps its default, the message is cut to 300 characters, and the stream is marked done.
  if (chunk->error) {
    const auto& e = *chunk->error;
    std::string code = "generation_error";
    std::string message = "engine reported a streaming error";
    if (e.is_object()) {
      if (auto c = e.find("code"); c != e.end() && c->is_string()) code = c->get<std::string>();
      if (auto m = e.find("message"); m != e.end() && m->is_string()) message = m->get<std::string>();
    }
    state.done = true;
    return {stream_item(unexpected(runtime_error::api(200, std::move(code),
                                                      cvn::truncate_chars(message, max_error_message_chars)))),
            false};
  }
  if (!chunk->choices.empty() && chunk->choices.front().finish_reason) {
    const auto& reason = *chunk->choices.front().finish_reason;
    // Other finish reasons leave state.stop as it was. Timings already held get the new stop
    // reason, so a finish arriving after the timings is still recorded.
    if (reason == finish_length) state.stop = engine_stop::token_limit;
    if (reason == finish_stop) state.stop = engine_stop::end_of_text;
    if (state.held_timings) state.held_timings->stop = state.stop;
  }
  // A timings block counts only when it has predicted_ms. Missing counts and prompt time default
  // to zero, and the prefill rate is set only for a nonzero prompt count over a positive time.
  if (chunk->timings && chunk->timings->predicted_ms) {
    const auto& t = *chunk->timings;
    state.finalised = true;
    const std::uint64_t prompt_n = t.prompt_n.value_or(0);
    const double prompt_ms = t.prompt_ms.value_or(0.0);
    const std::uint64_t predicted_n = t.predicted_n.value_or(0);
    const double predicted_ms = *t.predicted_ms;
    if (prompt_n != 0 && prompt_ms > 0.0) throughput.set_prefill(static_cast<double>(prompt_n) / prompt_ms);
    if (auto rate = tokens_per_ms(predicted_n, predicted_ms)) throughput.set_decode(*rate);
    state.held_timings = stream_done{prompt_n, prompt_ms, predicted_n, predicted_ms, state.stop};
  }
  // These checks come after the stop and timing bookkeeping, so chunks past the token limit or
  // after EOS still update the finish reason and throughput.
  if (state.stopped || state.emitted >= state.max_tokens || chunk->choices.empty()) return {};
  const auto& first = chunk->choices.front();
  if (!first.logprobs || first.logprobs->content.empty()) return {};
  auto id = resolve_logprob_entry(vocab, first.logprobs->content.front());
  if (!id) return {stream_item(unexpected(std::move(id).error())), false};
  // The end-of-sequence token stops the stream without being emitted or counted.
  if (state.eos && *id == *state.eos) {
    state.stopped = true;
    return {};
  }
  // Only the first logprob entry of the first choice becomes a token, paired with that choice's
  // text.
  ++state.emitted;
  return {stream_item(decode_stream_event(stream_token{*id, first.text})), false};
}

}  // namespace cvn::runtime
