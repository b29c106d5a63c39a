/*
 * Checks parse_persisted_config, which turns the text of a settings file into a persisted_config
 * or refuses it as a whole. Every expected value starts from the defaults built for the same hub
 * base, so a case names only the fields its file changes.
 */
#include "cvn/desktop/core/settings_config.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

// Hub base passed both to the parser and to the defaults, so a blank tracker falls back to it.
constexpr std::string_view def = "https://hub.example";

struct accepted_case {
  const char* name;
  std::string text;
  persisted_config want;
};

// Builds the defaults and lets the case edit them, so an expected config differs from the defaults
// only where the lambda writes.
persisted_config persisted_config_with(std::function<void(persisted_config&)> change) {
  persisted_config s = default_persisted_config(def);
  change(s);
  return s;
}

TEST(PersistedConfig, ReadsAcceptedFiles) {
  // Accepted cases: an unknown or differently cased preset leaves the default preset, and a null
  // profile means none. A tracker of only spaces and tabs gives the default, while one with text
  // keeps its spaces. Unknown keys are skipped even when repeated, and white space around the
  // object is allowed.
  const std::vector<accepted_case> cases = {
      {"empty_object", "{}", default_persisted_config(def)},
      {"unknown_preset_only", R"({"execution_preset":"turbo"})", default_persisted_config(def)},
      {"preset_case_differs", R"({"execution_preset":"Deep"})", default_persisted_config(def)},
      {"every_key",
       R"({"tracker":"https://other.example","profile_id":"cvn1:ab","allow_swarm_pairing":false,
           "allow_content_carriage":false,"allow_cross_check":false,"execution_preset":"verified",
           "composed_unlock":true,"assistant_acknowledged":true,"assistant_enabled":false})",
       persisted_config_with([](auto& s) {
         s.tracker = "https://other.example";
         s.profile_id = "cvn1:ab";
         s.allow_swarm_pairing = s.allow_content_carriage = s.allow_cross_check = false;
         s.preset = execution_preset::verified;
         s.composed_unlock = s.assistant_acknowledged = true;
         s.assistant_enabled = false;
       })},
      {"null_profile", R"({"profile_id":null})", default_persisted_config(def)},
      {"blank_tracker", "{\"tracker\":\" \\t \"}", default_persisted_config(def)},
      {"spaced_tracker_kept", R"({"tracker":"  https://h.example  "})",
       persisted_config_with([](auto& s) { s.tracker = "  https://h.example  "; })},
      {"extra_key_and_its_duplicate", R"({"mine":[1,{"a":2}],"mine":3,"composed_unlock":true})",
       persisted_config_with([](auto& s) { s.composed_unlock = true; })},
      {"white_space_around", " \n{\"assistant_enabled\":false}\r\n ",
       persisted_config_with([](auto& s) { s.assistant_enabled = false; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_persisted_config(c.text, def);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PersistedConfig, RejectsTheWholeFile) {
  // A wrong type, a null tracker or flag, a repeated known key, a non-object top level, trailing
  // text, invalid UTF-8 or empty input each fails the whole parse, even when other keys in the
  // file are valid.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"tracker_null", R"({"tracker":null,"composed_unlock":true})"},
      {"flag_as_text", R"({"allow_swarm_pairing":"false","composed_unlock":true})"},
      {"flag_null", R"({"assistant_enabled":null})"},
      {"tracker_twice", R"({"tracker":"https://a.example","tracker":"https://b.example"})"},
      {"preset_not_text", R"({"execution_preset":1})"},
      {"profile_not_text", R"({"profile_id":5})"},
      {"array_top_level", "[]"},
      {"malformed", R"({"tracker":)"},
      {"trailing_value", R"({} {})"},
      {"not_utf8", "{\"tracker\":\"\xff\"}"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_persisted_config(text, def));
  }
}

}  // namespace
}  // namespace cvn::desktop
