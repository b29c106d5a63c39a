/*
 * Turns a server-sent-event byte stream of chat-completion chunks into gateway events: text
 * deltas, usage with timings, done with a finish reason, or a stream-ended error. feed buffers
 * partial lines and passes each complete line to on_line. Once finished_ is set, by "[DONE]" or by
 * an overlong line, further input is ignored. end_of_body reports a stream that stopped before
 * finishing. Timings are measured from the send time and the first and last deltas.
 */
#include "cvn/node/cloud_stream_decoder.hpp"

#include <limits>
#include "cvn/types/text.hpp"

#include "cvn/types/json_reader.hpp"

namespace cvn::node {
namespace {

namespace ev = gateway::events;

constexpr std::string_view data_prefix = "data: ";
constexpr std::string_view done_payload = "[DONE]";
constexpr std::string_view stream_ended_code = "cloud_stream_ended";

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    // A sequence cut off at the end of the text is invalid.
    bool ok = n > 0 && s.size() - i >= n;
    if (ok && n > 1) {
      ok = b(1) >= lo && b(1) <= hi;
      for (std::size_t k = 2; ok && k < n; ++k) ok = b(k) >= 0x80 && b(k) <= 0xBF;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A token count: a non-negative integer, capped at the u32 range; else 0.
std::uint32_t token_count(const nlohmann::json& usage, const char* key) {
  // A missing, negative or fractional value reads as 0.
  if (!usage.is_object()) return 0;
  const auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return 0;
  const auto v = it->get<std::uint64_t>();
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

}  // namespace

double cloud_stream_decoder::ms_between(std::optional<clock::time_point> from,
                                        std::optional<clock::time_point> to) const {
  if (!from || !to || *to < *from) return 0.0;
  return std::chrono::duration<double, std::milli>(*to - *from).count();
}

std::vector<gateway::executor_event> cloud_stream_decoder::feed(std::string_view bytes, clock::time_point now) {
  std::vector<gateway::executor_event> out;
  if (finished_) return out;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const auto lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
    // The view stays valid because buffer_ is not modified inside this loop.
    on_line(std::string_view(buffer_).substr(start, lf - start), now, out);
    start = lf + 1;
    if (finished_) {
      buffer_.clear();
      return out;
    }
  }
  // Only the incomplete tail is kept for the next feed.
  buffer_.erase(0, start);
  // An unterminated tail over max_cloud_line_bytes ends the stream with an error, bounding memory.
  if (buffer_.size() > max_cloud_line_bytes) {
    buffer_.clear();
    finished_ = true;
    out.emplace_back(ev::error{std::string(stream_ended_code), false, std::nullopt});
  }
  return out;
}

std::optional<gateway::executor_event> cloud_stream_decoder::end_of_body() const {
  if (finished_) return std::nullopt;
  return ev::error{std::string(stream_ended_code), false, std::nullopt};
}

void cloud_stream_decoder::on_line(std::string_view raw, clock::time_point now,
                                   std::vector<gateway::executor_event>& out) {
  std::string line = utf8_lossy(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Lines without the "data: " prefix, and a bare "data: ", are ignored.
  if (line.size() <= data_prefix.size() || !line.starts_with(data_prefix)) return;
  const std::string_view payload = std::string_view(line).substr(data_prefix.size());

  // Without an earlier usage chunk, a zero-token usage carrying the timings is sent before done.
  if (cvn::trim_ascii_space(payload) == done_payload) {
    if (!usage_sent_) {
      out.emplace_back(ev::usage{0, 0, ms_between(sent_at_, first_delta_), ms_between(first_delta_, now)});
    }
    out.emplace_back(ev::done{reason_});
    finished_ = true;
    return;
  }

  auto doc = parse_json(payload);
  if (!doc || !doc->is_object()) return;  // a provider's malformed line is skipped
  const nlohmann::json& j = *doc;

  std::optional<ev::text_delta> delta;
  const auto choices = j.find("choices");
  if (choices != j.end() && choices->is_array() && !choices->empty()) {
    const auto& first = (*choices)[0];
    if (first.is_object()) {
      const auto fr = first.find("finish_reason");
      if (fr != first.end() && fr->is_string())
        reason_ = fr->get_ref<const std::string&>() == "length" ? gateway::finish_reason::length
                                                                : gateway::finish_reason::stop;
      const auto d = first.find("delta");
      if (d != first.end() && d->is_object()) {
        const auto content = d->find("content");
        if (content != d->end() && content->is_string() && !content->get_ref<const std::string&>().empty())
          delta = ev::text_delta{content->get<std::string>(), 0};
      }
    }
  }
  if (delta) {
    // Set only once, at the first non-empty delta.
    if (!first_delta_) first_delta_ = now;
    last_delta_ = now;
    out.emplace_back(std::move(*delta));
  }
  const auto usage = j.find("usage");
  if (usage != j.end()) {
    // Marks usage as sent so "[DONE]" does not add a zero-token usage.
    usage_sent_ = true;
    out.emplace_back(ev::usage{token_count(*usage, "prompt_tokens"), token_count(*usage, "completion_tokens"),
                               ms_between(sent_at_, first_delta_), ms_between(first_delta_, last_delta_)});
  }
}

}  // namespace cvn::node
