#pragma once
// The streamed answer of a cloud provider (server-sent events carrying
// OpenAI-style chat.completion.chunk objects) turned into executor events.
// Incremental: body bytes go in as they arrive, in pieces of any size, and
// the events each piece completes come out. Pure: the caller passes the
// instants, so tests need no clock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/gateway/executor.hpp"

namespace cvn::node {

// Longest line kept while waiting for its line feed; a provider that sends
// more without one is not speaking server-sent events.
constexpr std::size_t max_cloud_line_bytes = 4 * 1024 * 1024;

class cloud_stream_decoder {
 public:
  using clock = std::chrono::steady_clock;

  // `sent_at`: when the request was sent; the timings count from it.
  explicit cloud_stream_decoder(clock::time_point sent_at) : sent_at_(sent_at) {}

  // Takes the next body bytes; returns the events they complete. After the
  // "[DONE]" payload (or an overlong line) the decoder is finished and takes
  // nothing more.
  std::vector<gateway::executor_event> feed(std::string_view bytes, clock::time_point now);

  // The body ended (or broke off) before "[DONE]": the closing error event.
  // Nothing once finished.
  std::optional<gateway::executor_event> end_of_body() const;

  bool finished() const noexcept { return finished_; }

 private:
  void on_line(std::string_view line, clock::time_point now, std::vector<gateway::executor_event>& out);
  double ms_between(std::optional<clock::time_point> from, std::optional<clock::time_point> to) const;

  clock::time_point sent_at_;
  std::string buffer_;
  std::optional<clock::time_point> first_delta_;
  std::optional<clock::time_point> last_delta_;
  gateway::finish_reason reason_ = gateway::finish_reason::stop;
  bool usage_sent_ = false;
  bool finished_ = false;
};

}  // namespace cvn::node
