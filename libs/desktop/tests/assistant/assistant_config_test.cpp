/*
 * Tests loading the assistant settings from advisory.json in a folder, and parse_assistant_config
 * on JSON that is already parsed. Settings are flat dotted keys such as "assistant.enabled". A
 * missing file or folder gives the defaults, and a wrong type, a number out of range, bad JSON or
 * an unreadable path is refused with an error. The error names the file and a single fault.
 */
#include "cvn/desktop/assistant/assistant_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop::assistant {
namespace {

namespace fs = std::filesystem;

// Binary mode writes the text byte for byte, with no line-end translation.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A missing file is not an error. Every field keeps its default, for example 300 calls a day and a
// 45000 ms request timeout.
TEST(AssistantConfig, MissingFileGivesEveryDefault) {
  testkit::temp_dir dir;
  auto c = load_assistant_config(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, assistant_config{});
  EXPECT_EQ(c->max_calls_per_day, 300u);
  EXPECT_EQ(c->request_timeout_ms, 45000u);
  // Also when the folder itself is missing.
  EXPECT_TRUE(load_assistant_config(dir / "no" / "such"));
}

// Limits are accepted at both ends: 0, the u32 maximum 4294967295 for the hourly cap, and the u64
// maximum for idle_reset_ms. The nested "assistant" object and the unrelated keys are skipped, so
// the flat "assistant.enabled": false still holds.
TEST(AssistantConfig, ReadsEveryKey) {
  testkit::temp_dir dir;
  write(dir / "advisory.json",
        R"({"assistant.enabled":false,"assistant.max_calls_per_day":0,"assistant.max_calls_per_hour":4294967295,)"
        R"("assistant.max_turns_per_conversation":7,"assistant.idle_reset_ms":18446744073709551615,)"
        R"("assistant.history_turns_sent":2,"assistant.max_request_bytes":1000,"assistant.max_completion_tokens":64,)"
        R"("assistant.request_timeout_ms":5,"assistant":{"enabled":true},"other":[1,{"x":null}]})");
  auto c = load_assistant_config(dir.path());
  ASSERT_TRUE(c) << display_text(c.error());
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->max_calls_per_day, 0u);
  EXPECT_EQ(c->max_calls_per_hour, 4294967295u);
  EXPECT_EQ(c->max_turns_per_conversation, 7u);
  EXPECT_EQ(c->idle_reset_ms, 18446744073709551615u);
  EXPECT_EQ(c->history_turns_sent, 2u);
  EXPECT_EQ(c->max_request_bytes, 1000u);
  EXPECT_EQ(c->max_completion_tokens, 64u);
  EXPECT_EQ(c->request_timeout_ms, 5u);
}

// Only the dotted top-level keys count. A nested object with the same meaning leaves every default
// in place.
TEST(AssistantConfig, NestedAssistantObjectChangesNothing) {
  auto c = parse_assistant_config(nlohmann::json::parse(R"({"assistant":{"enabled":false}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, assistant_config{});
}

// Each message is the file path, then ": advisory config: ", then one fault. In the last case the
// bad timeout comes first in the file, yet the enabled key is reported, so the check order is not
// the file's order. A value just past u32 is reported as an overflow. Values written as 5.0 or
// 1e3, and any value past u64, are reported as not an unsigned integer.
TEST(AssistantConfig, RefusalsNameTheFirstFault) {
  struct refusal {
    const char* name;
    std::string text;
    std::string want;  // after "<path>: advisory config: "
  };
  for (const auto& c : std::vector<refusal>{
           {"empty_array", "[]", "top level must be a flat JSON object"},
           {"enabled_as_text", R"({"assistant.enabled":"false"})", "assistant.enabled must be a boolean"},
           {"enabled_as_number", R"({"assistant.enabled":1})", "assistant.enabled must be a boolean"},
           {"u32_overflow", R"({"assistant.max_calls_per_hour":4294967296})",
            "assistant.max_calls_per_hour overflows u32"},
           {"fraction", R"({"assistant.idle_reset_ms":1.5})", "assistant.idle_reset_ms must be an unsigned integer"},
           {"negative", R"({"assistant.idle_reset_ms":-1})", "assistant.idle_reset_ms must be an unsigned integer"},
           {"whole_float", R"({"assistant.max_request_bytes":5.0})",
            "assistant.max_request_bytes must be an unsigned integer"},
           {"exponent", R"({"assistant.max_request_bytes":1e3})",
            "assistant.max_request_bytes must be an unsigned integer"},
           {"beyond_u64", R"({"assistant.max_request_bytes":18446744073709551616})",
            "assistant.max_request_bytes must be an unsigned integer"},
           {"null", R"({"assistant.history_turns_sent":null})",
            "assistant.history_turns_sent must be an unsigned integer"},
           {"only_the_first_error", R"({"assistant.request_timeout_ms":"soon","assistant.enabled":"yes"})",
            "assistant.enabled must be a boolean"},
       }) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir dir;
    write(dir / "advisory.json", c.text);
    auto r = load_assistant_config(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(display_text(r.error()), (dir / "advisory.json").string() + ": advisory config: " + c.want);
  }
}

TEST(AssistantConfig, UnparseableOrUnreadableFile) {
  testkit::temp_dir dir;
  write(dir / "advisory.json", "");
  auto empty = load_assistant_config(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, config_errc::invalid_json);
  const std::string prefix = (dir / "advisory.json").string() + ": advisory config: invalid JSON: ";
  EXPECT_TRUE(display_text(empty.error()).starts_with(prefix)) << display_text(empty.error());
  EXPECT_NE(display_text(empty.error()).find("line 1"), std::string::npos);

  testkit::temp_dir other;
  fs::create_directory(other / "advisory.json");
  auto directory = load_assistant_config(other.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, config_errc::unreadable);
  EXPECT_EQ(display_text(directory.error()), (other / "advisory.json").string() + ": Is a directory");
}

}  // namespace
}  // namespace cvn::desktop::assistant
