#pragma once
// The settings file <data dir>/config.json as the program reads it at start.
// A file that is missing, unreadable, not UTF-8 or breaks a rule below counts
// as absent and gives every default; nothing is recorded about it and the
// file is never written here.
//
// Rules: the top level is one JSON object; the nine keys are matched exactly
// (case-sensitive); other keys are skipped (their values must still be JSON);
// one of the nine given twice, a value of the wrong kind (null included,
// except for `profile_id`), malformed JSON or anything but white space after
// the object rejects the whole file. An `execution_preset` text that names no
// preset gives "fast" without rejecting the file. A `tracker` that is empty
// or white space only gives the default; any other text is kept as written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::desktop {

inline constexpr std::string_view config_file = "config.json";

// The execution presets in their order, written and compared exactly.
enum class execution_preset { fast, balanced, deep, verified, maximum };

constexpr std::string_view preset_name(execution_preset p) noexcept {
  switch (p) {
    case execution_preset::fast: return "fast";
    case execution_preset::balanced: return "balanced";
    case execution_preset::deep: return "deep";
    case execution_preset::verified: return "verified";
    case execution_preset::maximum: return "maximum";
  }
  return "fast";
}

// The preset of exactly that text (case-sensitive), or none.
std::optional<execution_preset> parse_preset(std::string_view text) noexcept;

struct persisted_settings {
  std::string tracker;  // the hub's base address
  std::optional<std::string> profile_id;
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
  bool allow_cross_check = true;
  execution_preset preset = execution_preset::fast;
  bool composed_unlock = false;
  bool assistant_acknowledged = false;
  bool assistant_enabled = true;

  bool operator==(const persisted_settings&) const = default;
};

// Every default, with `default_tracker` as the hub address.
persisted_settings default_settings(std::string_view default_tracker);

// The settings of one file's text, or none when the file counts as absent.
std::optional<persisted_settings> parse_persisted_config(std::string_view text,
                                                         std::string_view default_tracker);

// Reads <data_dir>/config.json; defaults whenever it counts as absent.
// Blocks on the file system.
persisted_settings load_persisted_config(const std::filesystem::path& data_dir,
                                         std::string_view default_tracker);

}  // namespace cvn::desktop
