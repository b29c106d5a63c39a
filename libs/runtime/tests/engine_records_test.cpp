/*
 * Tests the readers that turn the engine's JSON answers to tokenize, detokenize, model list,
 * completion and stream-chunk requests into typed records, and served_context_tokens, which picks
 * the per-request context out of a model list. One table shows which n_ctx values count as a
 * context; one test lists the shapes each reader accepts, with optional fields absent or null; a
 * last table pairs malformed answers with the error code and a piece of the message the reader
 * must give. The readers ignore unknown fields, accept trailing whitespace and refuse any other
 * text after the document.
 */
#include "cvn/runtime/engine_records.hpp"

#include <gtest/gtest.h>

namespace cvn::runtime {
namespace {

// The room one request has, as the server's model list reports it; any
// other shape says nothing.
TEST(EngineRecords, ServedContextIsTheFirstModelsContext) {
  struct row {
    const char* name;
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // Only the first entry of data counts: its meta.n_ctx must be a whole number from 1 to
  // 4294967295 (2^32 − 1), so 0, −1, 2048.5, 4294967296 and the string "2048" all give nothing,
  // and the 9 in the second entry and n_ctx_train are never used, even when the first entry is not
  // an object.
  const std::vector<row> rows = {
      {"reported", R"({"data":[{"id":"m","meta":{"n_ctx":2048,"n_ctx_train":4096}},{"meta":{"n_ctx":9}}]})", 2048},
      {"largest", R"({"data":[{"meta":{"n_ctx":4294967295}}]})", 4294967295u},
      {"no_models", R"({"data":[]})", std::nullopt},
      {"no_meta", R"({"data":[{"id":"m"}]})", std::nullopt},
      {"zero", R"({"data":[{"meta":{"n_ctx":0}}]})", std::nullopt},
      {"negative", R"({"data":[{"meta":{"n_ctx":-1}}]})", std::nullopt},
      {"fraction", R"({"data":[{"meta":{"n_ctx":2048.5}}]})", std::nullopt},
      {"beyond_32_bits", R"({"data":[{"meta":{"n_ctx":4294967296}}]})", std::nullopt},
      {"text", R"({"data":[{"meta":{"n_ctx":"2048"}}]})", std::nullopt},
      {"first_not_an_object", R"({"data":[7,{"meta":{"n_ctx":2048}}]})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto models = read_models_response(r.text);
    // Every row parses as a model list; the odd shapes only make served_context_tokens return
    // nothing.
    ASSERT_TRUE(models) << models.error().text();
    EXPECT_EQ(served_context_tokens(*models), r.want);
  }
}

TEST(EngineRecords, ReadsAcceptedAnswers) {
  // The unknown field extra with a nested null is skipped without error.
  auto tok = read_tokenize_response(R"({"tokens":[1,2,3],"extra":{"x":[null]}})");
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(tok->tokens, (std::vector<std::uint32_t>{1, 2, 3}));
  // The largest 32-bit id, 4294967295, still fits in a token.
  EXPECT_EQ(read_tokenize_response(R"({"tokens":[4294967295]})")->tokens.at(0), 4294967295u);

  EXPECT_TRUE(read_models_response(R"({"data":[]})")->data.empty());
  // An absent data field reads as an empty list, while a null data is refused further down.
  EXPECT_TRUE(read_models_response(R"({})")->data.empty());
  // Entries of data are kept even when not objects, so the count is 2 here.
  EXPECT_EQ(read_models_response(R"({"data":[{"id":"m"},7]})")->data.size(), 2u);

  auto plain = read_completions_response(R"({"choices":[{"text":"hi"}]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->choices.at(0).text, "hi");
  EXPECT_FALSE(plain->choices.at(0).logprobs);
  EXPECT_FALSE(plain->usage_);

  auto u = read_completions_response(R"({"choices":[],"usage":{"prompt_tokens":5}})");
  ASSERT_TRUE(u && u->usage_);
  EXPECT_EQ(u->usage_->prompt_tokens, 5u);
  // usage may lack completion_tokens, which then reads as 0; an explicit null usage counts as no
  // usage.
  EXPECT_EQ(u->usage_->completion_tokens, 0u);
  EXPECT_FALSE(read_completions_response(R"({"choices":[],"usage":null})")->usage_);

  auto lp = read_completions_response(
      R"({"choices":[{"text":"a","logprobs":{"content":[{"token":"a","logprob":-0.5},{"id":7,"bytes":[104,105]}]}}]})");
  ASSERT_TRUE(lp) << lp.error().text();
  const auto& entries = lp->choices.at(0).logprobs->content;
  ASSERT_EQ(entries.size(), 2u);
  // In each logprob entry id and bytes are optional, so the first entry has neither and the second
  // has both.
  EXPECT_FALSE(entries[0].id);
  EXPECT_FALSE(entries[0].bytes);
  EXPECT_EQ(entries[1].id, 7u);
  EXPECT_EQ(*entries[1].bytes, (std::vector<std::uint8_t>{104, 105}));

  auto chunk = read_stream_chunk(
      R"({"choices":[{"text":"x","finish_reason":null}],"timings":{"prompt_n":3,"prompt_ms":12}})");
  ASSERT_TRUE(chunk) << chunk.error().text();
  // A null finish_reason reads the same as an absent one, and each timings field is optional on
  // its own.
  EXPECT_FALSE(chunk->choices.at(0).finish_reason);
  EXPECT_EQ(chunk->timings->prompt_ms, 12.0);
  EXPECT_FALSE(chunk->timings->predicted_n);
  EXPECT_FALSE(chunk->timings->predicted_ms);
  EXPECT_FALSE(chunk->error);

  // error may be a string or an object, and either marks the chunk as an error, which may then
  // have no choices; only null counts as no error.
  auto err_text = read_stream_chunk(R"({"error":"boom"})");
  ASSERT_TRUE(err_text && err_text->error);
  EXPECT_TRUE(err_text->choices.empty());
  auto err_obj = read_stream_chunk(R"({"error":{"code":500,"message":"x"}})");
  ASSERT_TRUE(err_obj && err_obj->error);
  EXPECT_FALSE(read_stream_chunk(R"({"error":null})")->error);
  // Whitespace after the document is accepted, unlike the text after it in the trailing_text case.
  EXPECT_EQ(read_detokenize_response("{\"content\":\"ok\"}  \n")->content, "ok");
}

TEST(EngineRecords, RefusesMalformedAnswers) {
  struct refusal {
    const char* name;
    // A plain function pointer, which the captureless lambdas below convert to, so one table can
    // hold all five readers.
    cvn::result<void, cvn::json_error> (*read)(std::string_view);
    const char* text;
    json_errc want;
    const char* says;  // a piece of the reader's text
  };
  // Each wrapper drops the parsed value and keeps only the error, giving every reader the same
  // result type.
  auto tokenize = [](std::string_view t) -> cvn::result<void, cvn::json_error> {
    auto r = read_tokenize_response(t);
    if (!r) return unexpected(r.error());
    return {};
  };
  auto detok = [](std::string_view t) -> cvn::result<void, cvn::json_error> {
    auto r = read_detokenize_response(t);
    if (!r) return unexpected(r.error());
    return {};
  };
  auto models = [](std::string_view t) -> cvn::result<void, cvn::json_error> {
    auto r = read_models_response(t);
    if (!r) return unexpected(r.error());
    return {};
  };
  auto completions = [](std::string_view t) -> cvn::result<void, cvn::json_error> {
    auto r = read_completions_response(t);
    if (!r) return unexpected(r.error());
    return {};
  };
  auto chunk = [](std::string_view t) -> cvn::result<void, cvn::json_error> {
    auto r = read_stream_chunk(t);
    if (!r) return unexpected(r.error());
    return {};
  };
  // Integers out of range give invalid_value and fractions invalid_type; a top-level array stops
  // the reader at its second element with trailing_characters; an empty says matches any text,
  // since find of an empty string returns 0.
  const refusal cases[] = {
      {"token_2_pow_32", tokenize, R"({"tokens":[4294967296]})", json_errc::invalid_value, "u32"},
      {"token_negative", tokenize, R"({"tokens":[-1]})", json_errc::invalid_value, "u32"},
      {"token_fraction", tokenize, R"({"tokens":[1.5]})", json_errc::invalid_type, "u32"},
      {"tokens_missing", tokenize, R"({})", json_errc::missing_field, "tokens"},
      {"tokens_twice", tokenize, R"({"tokens":[],"tokens":[]})", json_errc::duplicate_field, "tokens"},
      {"not_an_object", tokenize, R"([[1],2])", json_errc::trailing_characters, ""},
      {"bare_string", tokenize, R"("x")", json_errc::invalid_type, "struct TokenizeResponse"},
      {"trailing_text", tokenize, R"({"tokens":[]} x)", json_errc::trailing_characters, ""},
      {"content_null", detok, R"({"content":null})", json_errc::invalid_type, "a string"},
      {"data_null", models, R"({"data":null})", json_errc::invalid_type, "a sequence"},
      {"choice_without_text", completions, R"({"choices":[{"logprobs":null}]})", json_errc::missing_field, "text"},
      {"prompt_tokens_null", completions, R"({"choices":[],"usage":{"prompt_tokens":null}})",
       json_errc::invalid_type, "u64"},
      {"byte_256", completions, R"({"choices":[{"text":"","logprobs":{"content":[{"bytes":[256]}]}}]})",
       json_errc::invalid_value, "u8"},
      {"id_twice", completions, R"({"choices":[{"text":"","logprobs":{"content":[{"id":1,"id":1}]}}]})",
       json_errc::duplicate_field, "id"},
      {"stream_text_null", chunk, R"({"choices":[{"text":null}]})", json_errc::invalid_type, "a string"},
      {"predicted_n_fraction", chunk, R"({"timings":{"predicted_n":1.5}})", json_errc::invalid_type, "u64"},
      {"chunk_not_object", chunk, R"(7)", json_errc::invalid_type, "struct StreamChunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.want) << got.error().text();
    EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace cvn::runtime
