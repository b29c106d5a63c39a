#include "cvn/telemetry/redactor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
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
                  "[REDACTED:API_KEY],[REDACTED:API_KEY],[REDACTED:API_KEY],[REDACTED:API_KEY]"},
        // User information of a URL: the host stays.
        text_case{"userinfo_password", "GET https://alice:hunter2@hub.example:8443/v1 failed",
                  "GET https://[REDACTED:USERINFO]@hub.example:8443/v1 failed"},
        text_case{"userinfo_user_only", "http://token@127.0.0.1:9", "http://[REDACTED:USERINFO]@127.0.0.1:9"},
        text_case{"userinfo_up_to_last_at", "http://a@b:p@ss@host/x?y=z@w",
                  "http://[REDACTED:USERINFO]@host/x?y=z@w"},
        text_case{"userinfo_quoted", "tracker \"https://u:p@h\"", "tracker \"https://[REDACTED:USERINFO]@h\""},
        text_case{"userinfo_two_urls", "https://a:b@one and ftp://c@two",
                  "https://[REDACTED:USERINFO]@one and ftp://[REDACTED:USERINFO]@two"},
        text_case{"userinfo_wins_over_key", "https://sk-abcdefghij@host", "https://[REDACTED:USERINFO]@host"},
        text_case{"at_in_path_only", "https://host/user@example", "https://host/user@example"},
        text_case{"at_in_query_only", "https://host?mail=a@b", "https://host?mail=a@b"},
        text_case{"empty_userinfo", "https://@host", "https://@host"},
        text_case{"mail_address", "write to a@b.example", "write to a@b.example"}),
    [](const auto& p) { return std::string(p.param.name); });

// The rules as literally stated: take the first rule, in precedence order,
// that matches anywhere; redact the text before and after its leftmost match
// again, recursively. Slow and deep, but obviously right on short inputs.
namespace reference {

bool token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool hex_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<std::pair<std::size_t, std::size_t>> prefixed(const std::string& t, const std::string& prefix) {
  for (std::size_t at = t.find(prefix); at != std::string::npos; at = t.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < t.size() && token_char(t[end])) ++end;
    if (end - at - prefix.size() >= 8) return std::pair{at, end - at};
  }
  return std::nullopt;
}

// ASCII inputs only: white space is the ASCII part of the set.
std::optional<std::pair<std::size_t, std::size_t>> bearer(const std::string& t) {
  for (std::size_t at = t.find("Bearer "); at != std::string::npos; at = t.find("Bearer ", at + 1)) {
    std::size_t end = at + 7;
    while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
    if (end - at - 7 >= 8) return std::pair{at, end - at};
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> hexblob(const std::string& t) {
  for (std::size_t i = 0; i < t.size();) {
    if (!hex_char(t[i])) { ++i; continue; }
    std::size_t end = i;
    while (end < t.size() && hex_char(t[end])) ++end;
    if (end - i >= 32) return std::pair{i, end - i};
    i = end;
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> userinfo(const std::string& t) {
  for (std::size_t at = t.find("://"); at != std::string::npos; at = t.find("://", at + 1)) {
    const std::size_t start = at + 3;
    const std::size_t end = std::min(t.find_first_of("/?#\\\"'<> \t\n", start), t.size());
    const std::size_t last = t.substr(start, end - start).rfind('@');
    if (last != std::string::npos && last > 0) return std::pair{start, last};
  }
  return std::nullopt;
}

std::string redact(const std::string& t) {
  if (t.empty()) return t;
  std::optional<std::pair<std::size_t, std::size_t>> m;
  std::string label;
  if ((m = userinfo(t))) label = "USERINFO";
  else if ((m = prefixed(t, "hf_"))) label = "HF_TOKEN";
  else if ((m = prefixed(t, "sk-"))) label = "API_KEY";
  else if ((m = prefixed(t, "eyJ"))) label = "JWT";
  else if ((m = bearer(t))) label = "BEARER";
  else if ((m = hexblob(t))) label = "HEXBLOB";
  else return t;
  return redact(t.substr(0, m->first)) + "[REDACTED:" + label + "]" + redact(t.substr(m->first + m->second));
}

}  // namespace reference

TEST(RedactText, AgreesWithTheRecursiveRulesOnRandomText) {
  // Fragments that form, break and overlap the six kinds of secret.
  const std::vector<std::string> fragments = {
      "hf_", "sk-", "eyJ", "Bearer ", "Bearer", " ", "\t", ".", "-", "_", "a", "f", "0", "9", "g",
      "abcdef", "0123456789", "deadbeef", "xyz", "hf_abcd", "sk-1234", "eyJhb", "\n", "/", "Z",
      "://", "@", ":", "?", "https://u:p@h"};
  std::mt19937 rng(20261214);
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      t += fragments[std::uniform_int_distribution<std::size_t>(0, fragments.size() - 1)(rng)];
    }
    ASSERT_EQ(redact_text(t), reference::redact(t)) << t;
  }
}

TEST(MaskExactSecrets, MasksEveryOccurrenceOfTheHeldValues) {
  const std::vector<std::string> secrets = {"q7Zt9pLmW2xV", "q7Zt9pLmW2xV-extended", "short"};
  struct mask_case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<mask_case> cases = {
      {"none", "nothing here", "nothing here"},
      {"twice", "q7Zt9pLmW2xV/q7Zt9pLmW2xV", "[REDACTED:SECRET]/[REDACTED:SECRET]"},
      {"longer_first", "key=q7Zt9pLmW2xV-extended.", "key=[REDACTED:SECRET]."},
      {"inside_a_word", "xq7Zt9pLmW2xVy", "x[REDACTED:SECRET]y"},
      {"short_value_not_masked", "a short word", "a short word"},
      {"prefix_alone_kept", "q7Zt9pLmW2x", "q7Zt9pLmW2x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_exact_secrets(c.in, secrets), c.want);
  }
  // In a field: before the pattern rules and the cut, never for a denied
  // key's length.
  const redactor r;
  EXPECT_EQ(r.redact_field("error", "provider said: bad key q7Zt9pLmW2xV", secrets),
            "provider said: bad key [REDACTED:SECRET]");
  EXPECT_EQ(r.redact_field("error", std::string(250, 'z') + "q7Zt9pLmW2xV", secrets),
            std::string(250, 'z') + "[REDAC\u2026[TRUNCATED]");
  EXPECT_EQ(r.redact_field("api_key", "q7Zt9pLmW2xV", secrets), "[REDACTED:api_key len=12]");
}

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
