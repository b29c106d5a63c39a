#include "cvn/telemetry/redactor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvn::telemetry {
namespace {

using namespace std::string_literals;

struct field_case {
  const char* name;
  std::string key;
  std::string value;
  std::string want;
};

class RedactField : public ::testing::TestWithParam<field_case> {};

TEST_P(RedactField, WritesTheExpectedValue) {
  const redactor r;
  EXPECT_EQ(r.redact_field(GetParam().key, GetParam().value), GetParam().want);
}

const std::string hex64(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Fields, RedactField,
    ::testing::Values(
        // Denied names, matched after ASCII lower-casing; the length is in
        // characters of the untrimmed value and the value is never cut.
        field_case{"denied_lower", "prompt", "hello", "[REDACTED:prompt len=5]"},
        field_case{"denied_title", "Prompt", "hi", "[REDACTED:prompt len=2]"},
        field_case{"denied_upper", "PROMPT", " a ", "[REDACTED:prompt len=3]"},
        field_case{"denied_authorization", "Authorization", "Bearer abcde", "[REDACTED:authorization len=12]"},
        field_case{"denied_multibyte_len", "content", "\xc3\xa9\xc3\xa9\xc3\xa9", "[REDACTED:content len=3]"},
        field_case{"denied_empty", "secret", "", "[REDACTED:secret len=0]"},
        field_case{"denied_long_not_cut", "messages", std::string(1000, 'm'), "[REDACTED:messages len=1000]"},
        field_case{"non_ascii_key_not_denied", "pr\xc3\x93mpt", "x", "x"},
        field_case{"non_ascii_letter_kept", "PR\xc3\x93MPT", "hf_abcdefgh", "[REDACTED:HF_TOKEN]"},
        field_case{"plain_key_x", "peer", "x", "x"},
        // Token arrays.
        field_case{"token_array", "ids", "[1, 2, 3]", "[REDACTED:TOKEN_ARRAY]"},
        field_case{"token_array_single", "ids", "[42]", "[REDACTED:TOKEN_ARRAY]"},
        field_case{"token_array_padded", "ids", " [ 7 ] ", "[REDACTED:TOKEN_ARRAY]"},
        field_case{"token_array_unicode_space", "ids", "\xc2\xa0[1,\xe3\x80\x80" "2]", "[REDACTED:TOKEN_ARRAY]"},
        field_case{"empty_brackets", "ids", "[]", "[]"},
        field_case{"blank_brackets", "ids", "[ ]", "[ ]"},
        field_case{"empty_piece", "ids", "[1,,2]", "[1,,2]"},
        field_case{"trailing_comma", "ids", "[1,2,]", "[1,2,]"},
        field_case{"negative", "ids", "[-1]", "[-1]"},
        field_case{"fraction", "ids", "[1.5]", "[1.5]"},
        // The cut to 256 characters applies after masking.
        field_case{"exactly_limit", "v", std::string(256, 'z'), std::string(256, 'z')},
        field_case{"over_limit", "v", std::string(257, 'z'), std::string(256, 'z') + "\u2026[TRUNCATED]"},
        field_case{"masked_then_fits", "v", std::string(230, 'z') + " " + hex64,
                   std::string(230, 'z') + " [REDACTED:HEXBLOB]"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RedactField, CountsCharactersNotBytesWhenCutting) {
  std::string value;
  for (int i = 0; i < 300; ++i) value += "\xc3\xa9";  // é, two bytes each
  const auto got = redactor().redact_field("v", value);
  std::string want;
  for (int i = 0; i < 256; ++i) want += "\xc3\xa9";
  want += "\u2026[TRUNCATED]";
  EXPECT_EQ(got, want);
}

TEST(RedactField, DenyListHoldsExactlyTheTwentyFiveNames) {
  const auto denied = build_redaction_denylist();
  EXPECT_EQ(denied.size(), 25u);
  for (const char* name :
       {"prompt", "prompts", "completion", "completions", "messages", "message", "content",
        "conversation", "history", "response", "delta", "token", "tokens_text", "secret",
        "api_key", "apikey", "hf_token", "access_token", "authorization", "bearer", "password",
        "private_key", "signature_seed", "prompt_tokens", "pin_commitment"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(denied.contains(name));
    EXPECT_EQ(redactor().redact_field(name, "x").rfind("[REDACTED:", 0), 0u);
  }
}

TEST(RedactField, EmptyDenyListDeniesNothing) {
  const redactor r({}, 256);
  EXPECT_EQ(r.redact_field("prompt", "hello"), "hello");
}

struct text_case {
  const char* name;
  std::string in;
  std::string want;
};

class RedactText : public ::testing::TestWithParam<text_case> {};

TEST_P(RedactText, MasksSecrets) { EXPECT_EQ(redact_text(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Texts, RedactText,
    ::testing::Values(
        text_case{"empty", "", ""},
        text_case{"plain", "nothing to see here", "nothing to see here"},
        text_case{"hf_seven", "hf_abcdefg", "hf_abcdefg"},
        text_case{"hf_eight", "hf_abcdefgh", "[REDACTED:HF_TOKEN]"},
        text_case{"hf_whole_run", "x hf_" + std::string(100, 'Q') + "-_9!tail", "x [REDACTED:HF_TOKEN]!tail"},
        text_case{"hf_inside_word", "tokenhf_abcdefgh.", "token[REDACTED:HF_TOKEN]."},
        text_case{"hf_short_then_long", "hf_abc hf_abcdefghij", "hf_abc [REDACTED:HF_TOKEN]"},
        text_case{"two_api_keys", "sk-aaaaaaaa and sk-bbbbbbbbbb", "[REDACTED:API_KEY] and [REDACTED:API_KEY]"},
        text_case{"api_key_before_hf", "sk-aaaaaaaa hf_bbbbbbbb", "[REDACTED:API_KEY] [REDACTED:HF_TOKEN]"},
        text_case{"prefix_case_sensitive", "HF_abcdefgh SK-abcdefgh", "HF_abcdefgh SK-abcdefgh"},
        text_case{"bearer_hf", "Bearer hf_abcdefghijk", "Bearer [REDACTED:HF_TOKEN]"},
        text_case{"bearer_seven", "Bearer abcdefg", "Bearer abcdefg"},
        text_case{"bearer_eight", "auth: Bearer abc.def/g next", "auth: [REDACTED:BEARER] next"},
        text_case{"bearer_non_ascii", "Bearer \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x80\x83rest",
                  "[REDACTED:BEARER]\xe2\x80\x83rest"},
        text_case{"bearer_lowercase", "bearer abcdefghij", "bearer abcdefghij"},
        text_case{"jwt_segments", "eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl",
                  "[REDACTED:JWT].[REDACTED:JWT].c2lnbmF0dXJl"},
        text_case{"hex_31", std::string(31, 'f'), std::string(31, 'f')},
        text_case{"hex_32", std::string(32, 'F'), "[REDACTED:HEXBLOB]"},
        text_case{"digest", "sha256:" + std::string(64, '0'), "sha256:[REDACTED:HEXBLOB]"},
        text_case{"hex_in_word", "z" + std::string(32, 'a') + "g", "z[REDACTED:HEXBLOB]g"},
        text_case{"hex_run_broken", "deadbeefdeadbeefdeadbeefdeadbee-f", "deadbeefdeadbeefdeadbeefdeadbee-f"},
        // The HF rule wins although the hex blob stands further left.
        text_case{"precedence_over_left", std::string(40, 'a') + " hf_abcdefgh",
                  "[REDACTED:HEXBLOB] [REDACTED:HF_TOKEN]"},
        text_case{"many_matches", "sk-aaaaaaaa,sk-aaaaaaaa,sk-aaaaaaaa,sk-aaaaaaaa",
                  "[REDACTED:API_KEY],[REDACTED:API_KEY],[REDACTED:API_KEY],[REDACTED:API_KEY]"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RedactText, HandlesManySecretsWithoutDeepRecursion) {
  std::string in;
  for (int i = 0; i < 20000; ++i) in += "sk-12345678 ";
  const auto out = redact_text(in);
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "[REDACTED:API_KEY] ";
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace cvn::telemetry
