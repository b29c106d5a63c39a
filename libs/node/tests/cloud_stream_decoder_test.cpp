/*
 * Checks the decoder that turns a cloud server-sent-events body into executor events: text deltas,
 * a usage report, and then a done or an error. Each case is fed in two pieces, split at every
 * byte, and then closed with end_of_body. The output must therefore not depend on where the
 * network cut a line, a CR LF pair or a multi-byte character. Timings come from the request time
 * given to the constructor and the times passed to feed, and a line longer than
 * max_cloud_line_bytes with no end stops the stream.
 */
#include "cvn/node/cloud_stream_decoder.hpp"

#include <gtest/gtest.h>

namespace cvn::node {
namespace {

namespace ev = gateway::events;
using clock = cloud_stream_decoder::clock;
using namespace std::chrono_literals;

// Events in a comparable text form.
std::string show(const gateway::executor_event& e) {
  if (auto* t = std::get_if<ev::text_delta>(&e)) return "text(" + t->text + "," + std::to_string(t->index) + ")";
  // Both milliseconds fields are truncated to int, so the measured durations compare as whole
  // numbers.
  if (auto* u = std::get_if<ev::usage>(&e))
    return "usage(" + std::to_string(u->prompt_tokens) + "," + std::to_string(u->completion_tokens) + "," +
           std::to_string(static_cast<int>(u->prefill_ms)) + "," + std::to_string(static_cast<int>(u->decode_ms)) + ")";
  if (auto* d = std::get_if<ev::done>(&e)) return "done(" + std::string(gateway::finish_reason_text(d->reason)) + ")";
  if (auto* f = std::get_if<ev::error>(&e)) return "error(" + f->code + ")";
  return "accepted";
}

// Feeds `body` in two pieces split at `split`, all at `now`, and adds the
// end-of-body event.
std::vector<std::string> decode(const std::string& body, std::size_t split, clock::time_point sent,
                                clock::time_point now) {
  cloud_stream_decoder d(sent);
  std::vector<std::string> out;
  for (auto& e : d.feed(std::string_view(body).substr(0, split), now)) out.push_back(show(e));
  for (auto& e : d.feed(std::string_view(body).substr(split), now)) out.push_back(show(e));
  // end_of_body adds an event only when no done or error has ended the stream yet; after a done it
  // yields nothing.
  if (auto e = d.end_of_body()) out.push_back(show(*e));
  return out;
}

TEST(CloudStreamDecoder, DecodesTheSameAtEverySplit) {
  struct stream_case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
  };
  // In the first case the empty role-only delta gives nothing, CR LF ends a line like LF, the last
  // finish_reason names the done, and data after [DONE] is dropped. usage(7,2,5,0) takes its
  // counts from the usage chunk, with prefill 5 = now minus sent and decode 0 because every delta
  // came at the same now. Negative, fractional and string counts read as 0, and 99999999999 clamps
  // to 4294967295; usage with no delta seen reports prefill 0. A body cut inside a line, or an
  // empty body, ends with cloud_stream_ended.
  const std::vector<stream_case> cases = {
      {"deltas_length_and_usage",
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"},\"finish_reason\":\"length\"}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n"
       "data: [DONE]\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n",
       {"text(Hel,0)", "text(lo \xC3\xA9,0)", "usage(7,2,5,0)", "done(length)"}},
      {"done_without_usage_sends_measured_usage",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n"
       "data:  [DONE] \n",
       {"text(a,0)", "usage(0,0,5,0)", "done(stop)"}},
      {"ignored_lines",
       ": keep-alive\nevent: message\ndata:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\ndata: \n"
       "data: not json\ndata: [1,2]\nid: 3\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"y\"},\"finish_reason\":null}]}\ndata: [DONE]\n",
       {"text(y,0)", "usage(0,0,5,0)", "done(stop)"}},
      {"usage_values_taken_only_when_unsigned",
       "data: {\"usage\":null}\n"
       "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":99999999999}}\n"
       "data: {\"usage\":{\"prompt_tokens\":1.5,\"completion_tokens\":\"3\"}}\ndata: [DONE]\n",
       {"usage(0,0,0,0)", "usage(0,4294967295,0,0)", "usage(0,0,0,0)", "done(stop)"}},
      {"ends_without_done", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\ndata: [DO",
       {"text(x,0)", "error(cloud_stream_ended)"}},
      {"empty_body", "", {"error(cloud_stream_ended)"}},
      {"invalid_utf8_replaced", "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\ndata: [DONE]\n",
       {"text(a\xEF\xBF\xBD,0)", "usage(0,0,5,0)", "done(stop)"}},
  };
  const auto sent = clock::time_point{} + 1s;
  const auto now = sent + 5ms;
  for (const auto& c : cases) {
    // split runs up to body.size() inclusive, so at each end one of the two pieces is empty.
    for (std::size_t split = 0; split <= c.body.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
      ASSERT_EQ(decode(c.body, split, sent, now), c.events);
    }
  }
}

TEST(CloudStreamDecoder, MeasuresFromTheRequestAndTheFirstDelta) {
  const auto sent = clock::time_point{} + 1s;
  cloud_stream_decoder d(sent);
  EXPECT_EQ(show(d.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", sent + 40ms)[0]), "text(a,0)");
  d.feed("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n", sent + 100ms);
  auto evs = d.feed("data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n", sent + 150ms);
  ASSERT_EQ(evs.size(), 1u);
  // Prefill is the first delta minus the send time, 40 ms. Decode runs from the first delta at 40
  // ms to the last at 100 ms, so 60 ms, not to the usage line at 150 ms.
  EXPECT_EQ(show(evs[0]), "usage(3,2,40,60)");
  evs = d.feed("data: [DONE]\n", sent + 500ms);
  ASSERT_EQ(evs.size(), 1u);  // usage was sent already
  EXPECT_EQ(show(evs[0]), "done(stop)");
  EXPECT_TRUE(d.finished());
  // After the done has been sent, end_of_body has nothing more to add.
  EXPECT_FALSE(d.end_of_body());
}

TEST(CloudStreamDecoder, GivesUpOnALineWithoutEnd) {
  cloud_stream_decoder d(clock::now());
  // One byte past max_cloud_line_bytes with no newline ends the stream at once instead of
  // buffering further.
  auto evs = d.feed(std::string(max_cloud_line_bytes + 1, 'a'), clock::now());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(show(evs[0]), "error(cloud_stream_ended)");
  EXPECT_TRUE(d.finished());
}

}  // namespace
}  // namespace cvn::node
