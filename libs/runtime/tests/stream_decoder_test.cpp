/*
 * Exercises the streaming decode path. sse_event_buffer cuts bytes into events, and
 * parse_stream_chunk turns each event into an optional item or an end marker while updating a
 * shared decode_stream_state and throughput_record. resolve_logprob_entry checks a token's id and
 * bytes against an optional vocabulary. run_events drives buffer and parser together, so tests see
 * how tokens, limits, timings and errors carry across events.
 */
#include "cvn/runtime/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "cvn/types/json_writer.hpp"

namespace cvn::runtime {
namespace {

using namespace std::string_literals;

// Builds one data event whose single logprob entry has the given id, plus a bytes member only when
// bytes_json is non-empty; the choice text is always t.
std::string token_event(std::uint32_t id, const std::string& bytes_json = "") {
  std::string entry = "{\"id\":" + std::to_string(id);
  if (!bytes_json.empty()) entry += ",\"bytes\":" + bytes_json;
  entry += "}";
  return "data: {\"choices\":[{\"text\":\"t\",\"logprobs\":{\"content\":[" + entry + "]}}]}";
}

// Feeds `body` in two pieces split at `split` and runs every event through
// the parser, collecting items until the end marker.
struct run_result {
  std::vector<stream_item> items;
  bool ended = false;
};
// Returns as soon as the first end marker is seen, so later events are never parsed; a body
// without one reports ended false. A split at body.size() makes the second piece empty.
run_result run_events(const std::string& body, std::size_t split, decode_stream_state& st,
                      const token_vocabulary* vocab, throughput_record& tp) {
  run_result out;
  sse_event_buffer buf;
  for (const auto& piece : {body.substr(0, split), body.substr(split)}) {
    buf.append(piece);
    while (auto ev = buf.next_event()) {
      auto o = parse_stream_chunk(st, *ev, vocab, tp);
      if (o.end_marker) {
        out.ended = true;
        return out;
      }
      if (o.item) out.items.push_back(std::move(*o.item));
    }
  }
  return out;
}

TEST(SseEventBuffer, FindsEventsSplitAtEveryOffset) {
  const std::string body = "data: a\r\n\r\ndata: b\n\n: note\n\ndata: c\r\n\r\npartial";
  // Every offset, 0 and body.size() included, is tried, so an event or its line end is often cut
  // in half and the buffer must hold partial input across append calls.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    sse_event_buffer buf;
    std::vector<std::string> got;
    buf.append(body.substr(0, split));
    while (auto e = buf.next_event()) got.push_back(*e);
    buf.append(body.substr(split));
    while (auto e = buf.next_event()) got.push_back(*e);
    EXPECT_EQ(got, (std::vector<std::string>{"data: a", "data: b", ": note", "data: c"}));
    // The 7 pending bytes are the trailing partial, which has no blank line after it and so is
    // never returned.
    EXPECT_EQ(buf.pending(), 7u);
  }
  // The earlier of the two ends wins: "\n\n" inside "x\n\n\r\n\r\n".
  sse_event_buffer buf;
  buf.append("x\n\n\r\n\r\n");
  EXPECT_EQ(buf.next_event(), "x");
}

TEST(ParseStreamChunk, ReadsEventForms) {
  struct row {
    const char* name;
    std::string event;
    bool end;
    bool item;
    bool error;
  };
  // Only an exact [DONE] value ends the stream. A trailing space, a second data line or an empty
  // value is parsed as a JSON chunk, which fails with an error item. Comments, non-data fields and
  // an empty choices array produce nothing.
  const row rows[] = {
      {"done_without_space", "data:[DONE]", true, false, false},
      {"done_with_space", "data: [DONE]", true, false, false},
      {"done_with_trailing_space_is_a_chunk", "data: [DONE] ", false, true, true},
      {"done_with_crlf_line", "data: [DONE]\r", true, false, false},
      {"comment_only", ": keep-alive", false, false, false},
      {"other_fields_ignored", "event: x\nid: 3", false, false, false},
      {"empty_value_fails_as_chunk", "data:", false, true, true},
      {"two_data_lines_join", "data: {\"choices\":\ndata: []}", false, false, false},
      {"token", token_event(5), false, true, false},
      {"done_among_two_lines_is_a_chunk", "data: [DONE]\ndata: [DONE]", false, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    decode_stream_state st;
    st.max_tokens = 10;
    throughput_record tp;
    auto o = parse_stream_chunk(st, r.event, nullptr, tp);
    EXPECT_EQ(o.end_marker, r.end);
    ASSERT_EQ(o.item.has_value(), r.item);
    if (r.item) {
      EXPECT_EQ(!o.item->has_value(), r.error);
      if (r.error) {
        EXPECT_TRUE(o.item->error().text.starts_with("streaming completion chunk: "));
      }
    }
  }
}

TEST(ParseStreamChunk, StopsAtEndOfGenerationAndMaxTokensButKeepsTimings) {
  token_vocabulary vocab;
  vocab.eos_token_id = 2;
  // Token 2 is the end-of-generation id, so token 6 after it is never emitted, yet the later
  // timings chunk is still read. Prompt 4 in 2 ms gives a prefill rate of 2.0 per ms; predicted 3
  // in 6 ms gives a decode rate of 0.5.
  const std::string body = token_event(5) + "\n\n" + token_event(2) + "\n\n" + token_event(6) +
                           "\n\ndata: {\"choices\":[],\"timings\":{\"prompt_n\":4,\"prompt_ms\":2,"
                           "\"predicted_n\":3,\"predicted_ms\":6}}\n\ndata: [DONE]\n\n";
  for (std::size_t split = 0; split <= body.size(); split += 7) {
    decode_stream_state st;
    st.max_tokens = 10;
    st.eos = vocab.eos_token_id;
    throughput_record tp;
    auto r = run_events(body, split, st, &vocab, tp);
    ASSERT_TRUE(r.ended);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(std::get<stream_token>(*r.items[0]).id, 5u);
    EXPECT_EQ(st.held_timings, (stream_done{4, 2.0, 3, 6.0, std::nullopt}));
    EXPECT_EQ(tp.get().prefill_tokens_per_ms, 2.0);
    EXPECT_EQ(tp.get().decode_tokens_per_ms, 0.5);
  }

  decode_stream_state st;
  st.max_tokens = 2;
  throughput_record tp;
  // With max_tokens 2, the third token is dropped and emitted stops at 2. With no [DONE], the run
  // simply runs out of input.
  auto r = run_events(token_event(1) + "\n\n" + token_event(2) + "\n\n" + token_event(3) + "\n\n", 0, st, nullptr, tp);
  EXPECT_EQ(r.items.size(), 2u);
  EXPECT_EQ(st.emitted, 2u);
}

// The engine sends no entry for a token that ends inside a character; the
// next event's text and entry bytes hold the whole character. The token
// carries that text as the engine wrote it, and the end carries the
// engine's finish reason.
TEST(ParseStreamChunk, CarriesTheEnginesTextAndFinishReason) {
  // The single entry for id 102 carries the three bytes both as a JSON number array and as the
  // choice text, and the token is expected to carry that text.
  const std::string held_back =
      "data: {\"choices\":[{\"text\":\"\xE9\xA3\xA9\",\"logprobs\":{\"content\":[{\"id\":102,"
      "\"bytes\":[233,163,169]}]}}]}\n\n";
  struct row {
    const char* name;
    std::string last;  // the event before "[DONE]"
    std::optional<engine_stop> stop;
  };
  const std::string timings = R"("timings":{"prompt_n":1,"prompt_ms":1,"predicted_n":19,"predicted_ms":2})";
  // The finish reason and timings may share a chunk or arrive separately in either order; both end
  // up in held_timings. The reason length maps to token_limit, stop maps to end_of_text, and any
  // other reason leaves the stop empty.
  for (const auto& r : std::vector<row>{
           {"length", R"(data: {"choices":[{"text":"","finish_reason":"length"}],)" + timings + "}",
            engine_stop::token_limit},
           {"stop", R"(data: {"choices":[{"text":"","finish_reason":"stop"}],)" + timings + "}",
            engine_stop::end_of_text},
           {"unknown_reason", R"(data: {"choices":[{"text":"","finish_reason":"abort"}],)" + timings + "}",
            std::nullopt},
           {"reason_before_timings",
            R"(data: {"choices":[{"text":"","finish_reason":"length"}]})" "\n\n" "data: {" + timings + "}",
            engine_stop::token_limit},
           {"timings_before_reason",
            "data: {" + timings + "}\n\n" R"(data: {"choices":[{"text":"","finish_reason":"stop"}]})",
            engine_stop::end_of_text},
       }) {
    SCOPED_TRACE(r.name);
    decode_stream_state st;
    st.max_tokens = 19;
    throughput_record tp;
    auto got = run_events(held_back + r.last + "\n\ndata: [DONE]\n\n", 0, st, nullptr, tp);
    ASSERT_TRUE(got.ended);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(std::get<stream_token>(*got.items[0]), (stream_token{102, "\xE9\xA3\xA9"}));
    EXPECT_EQ(st.held_timings, (stream_done{1, 1.0, 19, 2.0, r.stop}));
  }
}

TEST(ParseStreamChunk, ErrorChunkEndsTheStream) {
  struct row {
    const char* name;
    std::string error_json;
    const char* code;
    std::string message;
  };
  // A numeric code falls back to generation_error while a string code is kept. A non-object error
  // gets a default message, and a message is cut to its first 300 characters, as the 400-character
  // input shows.
  const row rows[] = {
      {"numeric_code", R"({"code":500,"message":"x"})", "generation_error", "x"},
      {"string_code", R"({"code":"slot_busy","message":"busy"})", "slot_busy", "busy"},
      {"bare_string", R"("boom")", "generation_error", "engine reported a streaming error"},
      {"long_message", "{\"message\":\"" + std::string(400, 'm') + "\"}", "generation_error", std::string(300, 'm')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    decode_stream_state st;
    st.max_tokens = 5;
    throughput_record tp;
    auto o = parse_stream_chunk(st, "data: {\"error\":" + r.error_json + "}", nullptr, tp);
    ASSERT_TRUE(o.item && !o.item->has_value());
    // Errors inside the stream come back as api errors with status 200, whatever code the engine
    // sent, and they also set done on the state.
    EXPECT_EQ(o.item->error(), runtime_error::api(200, r.code, r.message));
    EXPECT_TRUE(st.done);
  }
}

TEST(ResolveLogprobEntry, AcceptsMatchesAndRefusesDisagreements) {
  // A byte-level BPE vocabulary stores "é" as U+00C3 U+00A9 and " the" as
  // "Ġthe"; built from GGUF metadata the map holds the raw bytes that the
  // server reports.
  cvn::gguf_metadata md;
  md["tokenizer.ggml.model"] = std::string("gpt2");
  // Ids follow array order: a is 0, the accented piece 1, the spaced piece 2, hi 3 and x 4.
  // build_gguf_vocabulary decodes each piece to raw bytes before mapping.
  md["tokenizer.ggml.tokens"] =
      cvn::gguf_string_array{{"a", "\xC3\x83\xC2\xA9"s, "\xC4\xA0the"s, "hi", "x"}};
  auto built = cvn::build_gguf_vocabulary(md);
  ASSERT_TRUE(built);
  const token_vocabulary vocab = *built;
  struct row {
    const char* name;
    std::optional<std::uint32_t> id;
    const char* bytes;  // nullptr: absent
    bool with_vocab;
    std::optional<std::uint32_t> want;
    std::string error;
  };
  // Known bytes must agree with any server id. Unknown bytes fall back to the server id and fail
  // only without one. With no vocabulary the server id is used as is, and its absence is an error
  // even when bytes are present.
  const row rows[] = {
      {"accented_piece_agrees", 1u, "\xC3\xA9", true, 1u, ""},
      {"spaced_piece_agrees", 2u, " the", true, 2u, ""},
      {"bytes_only", std::nullopt, "hi", true, 3u, ""},
      {"unknown_bytes_keep_server_id", 9u, "z", true, 9u, ""},
      {"disagreement", 4u, "hi", true, std::nullopt, "token id disagreement: server says 4, pinned vocab says 3"},
      {"unknown_bytes_without_id", std::nullopt, "hi!", true, std::nullopt,
       "generated token (id None, bytes Some([104, 105, 33])) not in the pinned vocabulary"},
      {"nothing_with_vocab", std::nullopt, nullptr, true, std::nullopt,
       "streaming chunk carried no token representation (id and bytes both absent)"},
      {"no_vocab_uses_server_id", 8u, nullptr, false, 8u, ""},
      {"no_vocab_no_id", std::nullopt, "\x01", false, std::nullopt,
       "streaming chunk carried no token id and no vocab is attached"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    logprob_entry entry;
    entry.id = r.id;
    if (r.bytes != nullptr) entry.bytes.emplace(r.bytes, r.bytes + std::strlen(r.bytes));
    auto got = resolve_logprob_entry(r.with_vocab ? &vocab : nullptr, entry);
    if (r.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), runtime_error::malformed(r.error));
    }
  }

  // A vocabulary mapping the bytes to 7 while the server says 8.
  token_vocabulary seven;
  seven.token_ids["ab"] = 7;
  auto d = resolve_logprob_entry(&seven, {8u, std::vector<std::uint8_t>{'a', 'b'}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "token id disagreement: server says 8, pinned vocab says 7");
}

TEST(WriteSamplingMembers, WritesGreedyOrFullSettings) {
  struct row {
    const char* name;
    engine_sampling s;
    const char* want;
  };
  // Fields are seed, temperature, top_p and top_k. Only the exact defaults (no seed, 1, 1, 40)
  // collapse to greedy temperature 0.0. Any change, such as top_k 41 or a seed, writes every
  // member, with the seed first.
  const row rows[] = {
      {"defaults_mean_greedy", {std::nullopt, 1.0F, 1.0F, 40}, R"({"temperature":0.0})"},
      {"top_k_41", {std::nullopt, 1.0F, 1.0F, 41}, R"({"temperature":1.0,"top_k":41,"top_p":1.0})"},
      {"seeded", {3u, 1.0F, 1.0F, 40}, R"({"seed":3,"temperature":1.0,"top_k":40,"top_p":1.0})"},
      {"widened_float", {std::nullopt, 0.7F, 0.9F, 10},
       R"({"temperature":0.699999988079071,"top_k":10,"top_p":0.8999999761581421})"},
      {"nan_is_null", {std::nullopt, std::nanf(""), 1.0F, 40}, R"({"temperature":null,"top_k":40,"top_p":1.0})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    nlohmann::json body = nlohmann::json::object();
    write_sampling_members(body, r.s);
    // Floats are widened to double before writing, so 0.7F appears as 0.699999988079071, and a NaN
    // temperature is written as null.
    EXPECT_EQ(cvn::compact_json(body), r.want);
  }
}

}  // namespace
}  // namespace cvn::runtime
