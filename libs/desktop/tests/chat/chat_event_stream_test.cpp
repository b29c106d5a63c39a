/*
 * Tests chat_event_stream, which reads the gateway's server-sent-event bytes through feed, hands
 * each non-empty content delta to its callback, and keeps the joined text, the last valid
 * completion-token count and any error. Each table case is fed whole, split at every offset, and
 * then one byte at a time, so the results must not depend on where chunks break. Limit tests check
 * two things: an event past max_chat_event_bytes moves the stream to too_large and it stays there
 * on later input, and a deeply nested payload is skipped without stopping the stream.
 */
#include "cvn/desktop/chat/chat_event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::desktop {
namespace {

using namespace std::string_literals;

// A text chunk, a usage chunk and an error chunk as the gateway writes them.
std::string piece(std::string_view text) {
  // The text is pasted in without JSON escaping, so callers pass only text with no quotes or
  // backslashes; piece("") gives a delta whose content is the empty string.
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(text) + "\"},\"index\":0}]}\n\n";
}
std::string usage(std::string_view count) {
  // The count goes in raw as a JSON number, which lets cases write "-3", "2.5" or "1e2" to build
  // counts that are not unsigned integers.
  return "data: {\"choices\":[],\"usage\":{\"completion_tokens\":" + std::string(count) + "}}\n\n";
}

// One table row holds the raw bytes to feed and what the stream must report after them; name also
// becomes the gtest instance name, so it holds only letters, digits and underscores.
struct stream_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> pieces;  // in order
  // Expected final completion_tokens(); it is 0 when the bytes carry no usable usage count.
  std::uint64_t completion_tokens = 0;
  // Set only for cases whose bytes carry an error member; its presence also makes the expected
  // last state error.
  std::optional<chat_stream_error> error;
};

// What one run of the stream produced, gathered so that each cut can be compared field by field.
struct outcome {
  std::vector<std::string> pieces;
  std::string text;
  std::uint64_t completion_tokens = 0;
  std::optional<chat_stream_error> error;
  // State returned by the last feed call only; each earlier return is overwritten.
  chat_event_stream::state last = chat_event_stream::state::reading;
};

// Feeds the bytes in slices that end at each offset in cuts, then feeds the rest, so cuts must be
// ascending and within bytes.size(), or cut - at wraps. With 10 bytes, cuts {4} feed [0,4) and
// then [4,10); a cut at 0 first feeds an empty slice.
outcome read_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  outcome out;
  // The callback gets a string_view, so each piece is copied into an owning string to outlive the
  // call.
  chat_event_stream s([&](std::string_view p) { out.pieces.emplace_back(p); });
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    out.last = s.feed(std::string_view(bytes).substr(at, cut - at));
    at = cut;
  }
  // The final feed covers everything after the last cut, which is nothing when the last cut equals
  // the size.
  out.last = s.feed(std::string_view(bytes).substr(at));
  out.text = s.text();
  out.completion_tokens = s.completion_tokens();
  out.error = s.error();
  return out;
}

// The expected outcomes pin the framing rules. An event ends only at a bare "\n\n", so "\r\n\r\n"
// never closes one, while "\r\n" inside an event still ends a data line. [DONE], comments, other
// fields, "data:" without a blank, and payloads that are not JSON objects are skipped. A count
// that is not a non-negative integer is ignored, and the last valid one wins. An error member
// stops reading at its event, and a missing code or message becomes "stream_error" and "".
const std::vector<stream_case> cases = {
    {"pieces_and_usage", piece("Hel") + piece("lo") + usage("2") + "data: [DONE]\n\n", {"Hel", "lo"}, 2, {}},
    {"crlf_never_completes_an_event", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n", {}, 0, {}},
    {"crlf_line_ends_inside_an_event",
     "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n\n",
     {"a", "b"}, 0, {}},
    {"no_blank_after_colon_is_ignored", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n" + piece("y"), {"y"}, 0,
     {}},
    {"done_is_skipped_and_reading_goes_on", "data: [DONE]\n\n" + piece("after"), {"after"}, 0, {}},
    {"final_event_without_blank_line_is_not_handled", piece("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n",
     {"a"}, 0, {}},
    {"two_data_lines_in_one_event",
     "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
     {"a", "b"}, 0, {}},
    {"empty_piece_sends_nothing", piece("") + piece("x"), {"x"}, 0, {}},
    {"blanks_are_kept_in_pieces", piece(" a") + piece("b "), {" a", "b "}, 0, {}},
    {"unparsable_and_non_object_payloads_are_skipped",
     "data: {nope\n\ndata: [1,2]\n\ndata: \"x\"\n\n: comment\nevent: x\n\n" + piece("ok"), {"ok"}, 0, {}},
    {"negative_and_fractional_counts_are_ignored", usage("7") + usage("-3") + usage("2.5") + usage("1e2"), {}, 7, {}},
    {"last_count_wins", usage("7") + usage("9"), {}, 9, {}},
    {"content_and_usage_in_one_chunk",
     "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}],\"usage\":{\"completion_tokens\":1}}\n\n", {"z"}, 1, {}},
    {"error_object_stops_reading",
     piece("dropped") + "data: {\"error\":{\"code\":\"engine_failed\",\"message\":\"boom\"}}\ndata: " +
         "{\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n\n" + piece("never"),
     {"dropped"}, 0, chat_stream_error{"engine_failed", "boom"}},
    {"error_text_gives_stream_error", "data: {\"error\":\"broken\"}\n\n", {}, 0, chat_stream_error{"stream_error", ""}},
    {"error_without_texts", "data: {\"error\":{\"code\":5,\"message\":null}}\n\n", {}, 0,
     chat_stream_error{"stream_error", ""}},
    {"null_error_member_counts", "data: {\"error\":null}\n\n", {}, 0, chat_stream_error{"stream_error", ""}},
    {"odd_choice_shapes_are_skipped",
     "data: {\"choices\":{}}\n\ndata: {\"choices\":[]}\n\ndata: {\"choices\":[1]}\n\n"
     "data: {\"choices\":[{\"delta\":\"x\"}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":7}}]}\n\n",
     {}, 0, {}},
    {"multibyte_text", piece("\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"), {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
     0, {}},
};

// Parameterised over cases; the fixture adds nothing beyond GetParam.
class ChatEventStream : public ::testing::TestWithParam<stream_case> {};

// Every case read whole and cut once at every offset, as bytes may arrive.
TEST_P(ChatEventStream, ReadsTheSameAtEveryCut) {
  const stream_case& c = GetParam();
  std::string joined;
  // Expected text() is the pieces concatenated in order, so "Hel" and "lo" give "Hello".
  for (const auto& p : c.pieces) joined += p;
  // Cut runs up to bytes.size() inclusive, so both an empty first feed and an empty last feed are
  // tried.
  for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const outcome got = read_in_pieces(c.bytes, {cut});
    EXPECT_EQ(got.pieces, c.pieces);
    EXPECT_EQ(got.text, joined);
    EXPECT_EQ(got.completion_tokens, c.completion_tokens);
    EXPECT_EQ(got.error, c.error);
    // Only the last feed's state is checked: error once an error event was seen, reading
    // otherwise, including after [DONE].
    EXPECT_EQ(got.last, c.error ? chat_event_stream::state::error : chat_event_stream::state::reading);
  }
  std::vector<std::size_t> every;
  // Offsets 1..size-1 make every slice exactly one byte, size feeds in all; only pieces and error
  // are rechecked this way.
  for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
  const outcome bytewise = read_in_pieces(c.bytes, every);
  EXPECT_EQ(bytewise.pieces, c.pieces);
  EXPECT_EQ(bytewise.error, c.error);
}

// The lambda names each instance after its case, so a failure shows which stream broke.
INSTANTIATE_TEST_SUITE_P(Streams, ChatEventStream, ::testing::ValuesIn(cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChatEventStreamLimits, StopsAtAnEventLargerThanTheLimitAndIgnoresLaterInput) {
  std::vector<std::string> pieces;
  chat_event_stream s([&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_EQ(s.feed(piece("a")), chat_event_stream::state::reading);
  const std::string big(max_chat_event_bytes, 'x');
  // The open event reaches max_chat_event_bytes + 6 bytes before any blank line, and the stream
  // must report too_large at once rather than wait for the event to end.
  EXPECT_EQ(s.feed("data: " + big), chat_event_stream::state::too_large);
  // Once too_large, later input is not parsed: the blank line and the "b" event produce no piece.
  EXPECT_EQ(s.feed("\n\n" + piece("b")), chat_event_stream::state::too_large);
  EXPECT_EQ(pieces, std::vector<std::string>{"a"});

  // An event just under the limit is read.
  chat_event_stream under({});
  // The JSON wrapping adds 39 bytes before the text and 7 after it. With max - 60 letters, the
  // payload is max - 14 bytes, which is under the limit.
  const std::string payload = "data: {\"choices\":[{\"delta\":{\"content\":\"" +
                              std::string(max_chat_event_bytes - 60, 'y') + "\"}}]}\n\n";
  ASSERT_LT(payload.size(), max_chat_event_bytes);
  // Everything but the final newline leaves the event unfinished, so the stream must still be
  // reading; the last "\n" completes the blank line.
  EXPECT_EQ(under.feed(payload.substr(0, payload.size() - 1)), chat_event_stream::state::reading);
  EXPECT_EQ(under.feed("\n"), chat_event_stream::state::reading);
  EXPECT_EQ(under.text().size(), max_chat_event_bytes - 60);
}

TEST(ChatEventStreamLimits, DeeplyNestedPayloadIsSkipped) {
  chat_event_stream s({});
  // The 100000 opening brackets make one unparsable payload, and the stream must skip it and still
  // deliver the next event in the same feed.
  EXPECT_EQ(s.feed("data: " + std::string(100000, '[') + "\n\n" + piece("ok")), chat_event_stream::state::reading);
  EXPECT_EQ(s.text(), "ok");
}

}  // namespace
}  // namespace cvn::desktop
