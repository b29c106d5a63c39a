/*
 * Checks loading and saving of config.json in a settings folder. load_persisted_config either
 * accepts the file or returns the defaults plus a config_rejection holding the original bytes and
 * a reason. save_persisted_config writes the config back in a sorted, indented form and keeps
 * other members of an existing object file. On its first call with a pending rejection, save
 * copies the refused file once to config.json.rejected and clears the rejection; a failed save
 * leaves the rejection pending.
 */
#include "cvn/desktop/core/settings_config.hpp"

#include <gtest/gtest.h>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/core/settings_json.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Built-in hub base for these tests; defaults() uses it, and a refused or blank tracker ends up as
// this text.
constexpr std::string_view settings_config_hub = "https://hub.test";

persisted_config defaults() { return default_persisted_config(settings_config_hub); }

// A failed ASSERT in a void helper ends only this helper, and the calling test carries on.
void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(replace_file_whole(p, text)); }
// An absent file reads as "<missing>", so a missing file shows up as a plain mismatch in the
// comparisons.
std::string read(const fs::path& p) { return read_file_whole(p).value_or("<missing>"); }

TEST(SettingsConfig, NoFileGivesTheDefaults) {
  testkit::temp_dir tmp;
  auto loaded = load_persisted_config(tmp.path(), settings_config_hub);
  EXPECT_FALSE(loaded.rejected);
  const auto& c = loaded.config;
  EXPECT_EQ(c.tracker, settings_config_hub);
  EXPECT_FALSE(c.profile_id);
  EXPECT_TRUE(c.allow_swarm_pairing);
  EXPECT_TRUE(c.allow_content_carriage);
  EXPECT_TRUE(c.allow_cross_check);
  EXPECT_EQ(c.preset, execution_preset::fast);
  EXPECT_FALSE(c.composed_unlock);
  EXPECT_FALSE(c.assistant_acknowledged);
  EXPECT_TRUE(c.assistant_enabled);
  EXPECT_FALSE(fs::exists(tmp / "config.json"));  // reading creates nothing
}

struct settings_config_accepted_case {
  const char* name;
  std::string text;
  persisted_config want;
};

// The auto parameter makes this a template, so any lambda taking a persisted_config& fits.
persisted_config settings_config_with(auto change) {
  auto c = defaults();
  change(c);
  return c;
}

TEST(SettingsConfig, AcceptedFiles) {
  // The every_member aggregate lists fields in declaration order: tracker, profile, the three
  // allow flags, preset, composed_unlock, assistant_acknowledged, assistant_enabled. Non-breaking
  // and em spaces also count as blank tracker text.
  const std::vector<settings_config_accepted_case> cases = {
      {"every_member",
       R"({"tracker":"https://other.example","profile_id":"cvn1:ab","allow_swarm_pairing":false,
           "allow_content_carriage":false,"allow_cross_check":false,"execution_preset":"maximum",
           "composed_unlock":true,"assistant_acknowledged":true,"assistant_enabled":false})",
       {"https://other.example", "cvn1:ab", false, false, false, execution_preset::maximum, true, true, false}},
      {"preset_differing_in_case_is_fast_and_the_rest_is_read",
       R"({"execution_preset":"Deep","composed_unlock":true})",
       settings_config_with([](auto& c) { c.composed_unlock = true; })},
      {"preset_naming_nothing_is_fast", R"({"execution_preset":"warp"})", defaults()},
      {"blank_tracker_is_the_builtin_one", R"({"tracker":"   ","assistant_enabled":false})",
       settings_config_with([](auto& c) { c.assistant_enabled = false; })},
      {"unicode_blank_tracker", "{\"tracker\":\"\\u00a0\\u2003\"}", defaults()},
      {"tracker_is_not_trimmed", R"({"tracker":" https://x "})", settings_config_with([](auto& c) { c.tracker = " https://x "; })},
      {"null_profile_is_none", R"({"profile_id":null})", defaults()},
      {"other_members_skipped", R"({"zzz":[1,{"a":null}],"allow_cross_check":false})",
       settings_config_with([](auto& c) { c.allow_cross_check = false; })},
      {"white_space_around", " \t\r\n{}\n ", defaults()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_persisted_config(c.text, settings_config_hub);
    // On failure the parser's error text is printed with the trace.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

struct refused_case {
  const char* name;
  std::string text;
};

// Each of these makes the whole file count as absent at start: every field
// takes its default, also those the file gave validly.
TEST(SettingsConfig, RefusedFilesGiveDefaultsAndAreHandedBack) {
  // A null or text flag, a number or null tracker, a number preset, a repeated member, any
  // non-object top level, trailing text, a byte order mark, invalid UTF-8, non-JSON and empty text
  // all refuse the file.
  const std::vector<refused_case> cases = {
      {"null_flag", R"({"tracker":"https://mine.example","allow_swarm_pairing":null})"},
      {"string_flag", R"({"tracker":"https://mine.example","allow_swarm_pairing":"yes"})"},
      {"cross_check_string", R"({"allow_cross_check":"false"})"},
      {"number_tracker", R"({"tracker":7})"},
      {"null_tracker", R"({"tracker":null})"},
      {"number_preset", R"({"execution_preset":1})"},
      {"member_twice", R"({"composed_unlock":true,"composed_unlock":true})"},
      {"empty_array", "[]"},
      {"array_form", R"(["https://mine.example"])"},
      {"null", "null"},
      {"text_after", R"({} {})"},
      {"byte_order_mark", "\xEF\xBB\xBF{}"},
      {"not_utf8", "{\"tracker\":\"\xff\"}"},
      {"not_json", "tracker = x"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so no earlier file or rejected copy leaks in.
    testkit::temp_dir tmp;
    write(tmp / "config.json", c.text);
    auto loaded = load_persisted_config(tmp.path(), settings_config_hub);
    EXPECT_EQ(loaded.config, defaults());
    ASSERT_TRUE(loaded.rejected);
    // The rejection holds the file's bytes exactly, so they can later be kept as the .rejected
    // copy.
    EXPECT_EQ(loaded.rejected->content, c.text);
    EXPECT_FALSE(loaded.rejected->reason.empty());
  }
}

TEST(SettingsConfig, SaveWritesTheGoldenPrettyForm) {
  testkit::temp_dir tmp;
  std::optional<config_rejection> none;
  ASSERT_TRUE(save_persisted_config(tmp.path(), defaults(), none));
  // Members appear in byte order with a two-space indent and no trailing newline. The defaults
  // give eight members, allow_cross_check not among them, and a missing profile is written as
  // null.
  EXPECT_EQ(read(tmp / "config.json"),
            "{\n"
            "  \"allow_content_carriage\": true,\n"
            "  \"allow_swarm_pairing\": true,\n"
            "  \"assistant_acknowledged\": false,\n"
            "  \"assistant_enabled\": true,\n"
            "  \"composed_unlock\": false,\n"
            "  \"execution_preset\": \"fast\",\n"
            "  \"profile_id\": null,\n"
            "  \"tracker\": \"https://hub.test\"\n"
            "}");
  // With nothing pending, save creates no rejected copy.
  EXPECT_FALSE(fs::exists(tmp / "config.json.rejected"));
}

TEST(SettingsConfig, SaveKeepsOtherMembersAndCrossCheckInByteOrder) {
  testkit::temp_dir tmp;
  // The old file holds a number in exponent form, a repeated unknown member, an escaped non-ASCII
  // character, nested containers and a cross-check value of false.
  write(tmp / "config.json",
        R"({"zeta":[1,-2,1.5,{"b":"\u00e9\n","a":[]},{}],"allow_cross_check":false,"Upper":1e2,)"
        R"("tracker":"https://old.example","extra":true,"extra":"last wins"})");
  auto c = defaults();
  c.profile_id = "cvn1:00";
  c.preset = execution_preset::verified;
  std::optional<config_rejection> none;
  ASSERT_TRUE(save_persisted_config(tmp.path(), c, none));
  // Upper sorts first because upper-case letters come before lower-case in byte order. 1e2 is
  // rewritten as 100.0 and the escape as raw UTF-8, and the last extra wins. Tracker, preset and
  // profile come from the config, while allow_cross_check keeps the file's false.
  EXPECT_EQ(read(tmp / "config.json"),
            "{\n"
            "  \"Upper\": 100.0,\n"
            "  \"allow_content_carriage\": true,\n"
            "  \"allow_cross_check\": false,\n"
            "  \"allow_swarm_pairing\": true,\n"
            "  \"assistant_acknowledged\": false,\n"
            "  \"assistant_enabled\": true,\n"
            "  \"composed_unlock\": false,\n"
            "  \"execution_preset\": \"verified\",\n"
            "  \"extra\": \"last wins\",\n"
            "  \"profile_id\": \"cvn1:00\",\n"
            "  \"tracker\": \"https://hub.test\",\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    {\n"
            "      \"a\": [],\n"
            "      \"b\": \"\xc3\xa9\\n\"\n"
            "    },\n"
            "    {}\n"
            "  ]\n"
            "}");
  // Reading back yields the saved config with allow_cross_check false, a value only the file
  // supplied.
  auto back = load_persisted_config(tmp.path(), settings_config_hub);
  EXPECT_FALSE(back.rejected);
  EXPECT_FALSE(back.config.allow_cross_check);
  EXPECT_EQ(back.config, [&] {
    auto want = c;
    want.allow_cross_check = false;
    return want;
  }());
}

TEST(SettingsConfig, SaveOverNonObjectWritesTheEightMembersOnly) {
  // None of these old files parses as an object, so nothing in them survives and the saved text
  // holds the eight members alone.
  for (std::string old : {"[]"s, "null"s, "{} trailing"s, "\xEF\xBB\xBF{\"keep\":1}"s}) {
    SCOPED_TRACE(old);
    testkit::temp_dir tmp;
    write(tmp / "config.json", old);
    std::optional<config_rejection> none;
    ASSERT_TRUE(save_persisted_config(tmp.path(), defaults(), none));
    auto text = read(tmp / "config.json");
    EXPECT_EQ(text.find("keep"), std::string::npos);
    EXPECT_EQ(parse_json(text)->size(), 8u);
  }
}

TEST(SettingsConfig, CrossCheckStringIsRefusedAtEveryStartAndNeverRepaired) {
  testkit::temp_dir tmp;
  write(tmp / "config.json", R"({"allow_cross_check":"off"})");
  // Both runs refuse the file, because save leaves the file's "off" in place and the next load
  // meets it again.
  for (int run = 0; run < 2; ++run) {
    auto loaded = load_persisted_config(tmp.path(), settings_config_hub);
    ASSERT_TRUE(loaded.rejected);
    auto c = loaded.config;
    c.composed_unlock = true;
    ASSERT_TRUE(save_persisted_config(tmp.path(), c, loaded.rejected));
    EXPECT_EQ((*parse_json(read(tmp / "config.json")))["allow_cross_check"], "off");
  }
}

TEST(SettingsConfig, RejectedFileIsKeptOnceBeforeTheFirstSave) {
  testkit::temp_dir tmp;
  const std::string original = R"({"tracker":"https://mine.example","allow_swarm_pairing":null})";
  write(tmp / "config.json", original);
  auto loaded = load_persisted_config(tmp.path(), settings_config_hub);
  ASSERT_TRUE(loaded.rejected);

  auto c = loaded.config;
  c.assistant_acknowledged = true;
  // The first save with a pending rejection copies the original bytes to config.json.rejected and
  // clears loaded.rejected, which it takes by reference.
  ASSERT_TRUE(save_persisted_config(tmp.path(), c, loaded.rejected));
  EXPECT_FALSE(loaded.rejected);
  EXPECT_EQ(read(tmp / "config.json.rejected"), original);
  // The refused file's tracker was dropped with the rest, so the saved tracker is the default.
  EXPECT_EQ((*parse_json(read(tmp / "config.json")))["tracker"], settings_config_hub);

  // Later saves, and a later run whose file is refused again, leave the
  // first kept copy alone.
  ASSERT_TRUE(save_persisted_config(tmp.path(), c, loaded.rejected));
  // A new refused file, since 0 is not a flag.
  write(tmp / "config.json", R"({"composed_unlock":0})");
  auto again = load_persisted_config(tmp.path(), settings_config_hub);
  ASSERT_TRUE(again.rejected);
  ASSERT_TRUE(save_persisted_config(tmp.path(), again.config, again.rejected));
  // The rejected copy is created only when absent, so the second refusal's bytes are not kept.
  EXPECT_EQ(read(tmp / "config.json.rejected"), original);
}

TEST(SettingsConfig, FailedSaveReturnsTheIoTextAndKeepsThePendingRejection) {
  testkit::temp_dir tmp;
  std::optional<config_rejection> pending = config_rejection{"why", "bytes"};
  // The folder does not exist, so the write fails with the OS error text. pending stays set so a
  // later save can still keep the copy.
  auto r = save_persisted_config(tmp / "absent", defaults(), pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(display_text(r.error()), "No such file or directory (os error 2)");
  EXPECT_TRUE(pending);
}

// The pretty form grows settings_config_with the square of the nesting, so a file nested
// deeper than the reader's budget is refused at start (and kept once) rather
// than written back.
TEST(SettingsConfig, FileNestedTooDeepIsRefusedAndKept) {
  testkit::temp_dir tmp;
  // One object with 100000 nested arrays, far past the reader's depth limit.
  constexpr std::size_t depth = 100000;
  const std::string original = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  write(tmp / "config.json", original);
  auto loaded = load_persisted_config(tmp.path(), settings_config_hub);
  ASSERT_TRUE(loaded.rejected);
  EXPECT_EQ(loaded.rejected->reason, "recursion limit exceeded at line 1 column 0");
  ASSERT_TRUE(save_persisted_config(tmp.path(), loaded.config, loaded.rejected));
  EXPECT_EQ(read(tmp / "config.json.rejected"), original);
  // The deep member could not be read, so the save writes the eight members alone.
  EXPECT_EQ(parse_json(read(tmp / "config.json"))->size(), 8u);

  // 126 levels inside the object still fit and survive a save.
  write(tmp / "config.json", "{\"deep\":" + std::string(126, '[') + std::string(126, ']') + "}");
  // 127 levels in all, the object plus 126 arrays, are accepted.
  ASSERT_FALSE(load_persisted_config(tmp.path(), settings_config_hub).rejected);
  std::optional<config_rejection> none;
  ASSERT_TRUE(save_persisted_config(tmp.path(), defaults(), none));
  // The read-back passes 200 as parse_json's depth limit; the nine members are the eight plus
  // deep.
  EXPECT_EQ(parse_json(read(tmp / "config.json"), 200)->size(), 9u);
}

// Empty containers print on one line, strings keep their JSON escapes, and each nesting level
// indents two more spaces.
TEST(SettingsJson, ScalarsAndEmptyContainers) {
  EXPECT_EQ(pretty_json(nlohmann::json::object()), "{}");
  EXPECT_EQ(pretty_json(nlohmann::json::array()), "[]");
  EXPECT_EQ(pretty_json(nlohmann::json("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(pretty_json(nlohmann::json::parse("[[[]]]")), "[\n  [\n    []\n  ]\n]");
}

}  // namespace
}  // namespace cvn::desktop
