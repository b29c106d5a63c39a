/*
 * Reads the persisted settings file into `persisted_settings`, starting from defaults and
 * overlaying each recognised key. Parsing is strict about shape: invalid UTF-8, a non-object top
 * value, a key given twice, a value of the wrong type or a failed finish all make the file count
 * as absent. The loader then returns plain defaults. Unknown keys are skipped. Loading never
 * fails, because a missing or unreadable file also yields defaults.
 */
#include "cvn/desktop/persisted_config.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

// Bit positions of the nine keys, for the repeated-key check.
enum key_bit : std::uint32_t {
  k_tracker = 1u << 0,
  k_profile_id = 1u << 1,
  k_pairing = 1u << 2,
  k_carriage = 1u << 3,
  k_cross_check = 1u << 4,
  k_preset = 1u << 5,
  k_composed = 1u << 6,
  k_ack = 1u << 7,
  k_assistant = 1u << 8,
};

// One row per boolean key: its JSON name, its seen bit and the field it sets, so the six flags
// share one reading path.
struct bool_key {
  std::string_view name;
  key_bit bit;
  bool persisted_settings::*member;
};

constexpr std::array<bool_key, 6> bool_keys{{
    {"allow_swarm_pairing", k_pairing, &persisted_settings::allow_swarm_pairing},
    {"allow_content_carriage", k_carriage, &persisted_settings::allow_content_carriage},
    {"allow_cross_check", k_cross_check, &persisted_settings::allow_cross_check},
    {"composed_unlock", k_composed, &persisted_settings::composed_unlock},
    {"assistant_acknowledged", k_ack, &persisted_settings::assistant_acknowledged},
    {"assistant_enabled", k_assistant, &persisted_settings::assistant_enabled},
}};

// Reads the object into `out`; false when the file counts as absent.
bool read_settings(json_reader& r, persisted_settings& out) {
  if (!r.enter_object("struct PersistedConfig")) return false;
  std::uint32_t seen = 0;
  // True only the first time a bit is seen; for example a second "tracker" finds bit 0 already in
  // `seen`, and the whole read fails.
  auto first_time = [&seen](key_bit bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  bool first = true;
  for (;;) {
    // An error fails the read; an empty key ends the object.
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) break;
    const std::string name(**key);  // the view dies with the next read
    if (name == "tracker") {
      if (!first_time(k_tracker)) return false;
      auto v = r.read_string();
      if (!v) return false;
      out.tracker = std::move(*v);
    } else if (name == "profile_id") {
      if (!first_time(k_profile_id)) return false;
      // A null `profile_id` clears it; any other value must be a string.
      auto null = r.read_null();
      if (!null) return false;
      if (*null) {
        out.profile_id.reset();
      } else {
        auto v = r.read_string();
        if (!v) return false;
        out.profile_id = std::move(*v);
      }
    } else if (name == "execution_preset") {
      if (!first_time(k_preset)) return false;
      auto v = r.read_string();
      if (!v) return false;
      // An unrecognised preset name falls back to `fast` instead of failing the file.
      out.preset = parse_preset(*v).value_or(execution_preset::fast);
    } else {
      const bool_key* known = nullptr;
      for (const auto& k : bool_keys) {
        if (k.name == name) known = &k;
      }
      if (known) {
        if (!first_time(known->bit)) return false;
        auto v = r.read_bool();
        if (!v) return false;
        out.*(known->member) = *v;
      } else if (!r.skip_value()) {
        return false;
      }
    }
  }
  return static_cast<bool>(r.finish());
}

}  // namespace

std::optional<execution_preset> parse_preset(std::string_view text) noexcept {
  for (auto p : {execution_preset::fast, execution_preset::balanced, execution_preset::deep,
                 execution_preset::verified, execution_preset::maximum}) {
    // Matches the text against the name of each of the five presets in turn.
    if (preset_name(p) == text) return p;
  }
  return std::nullopt;
}

persisted_settings default_settings(std::string_view default_tracker) {
  persisted_settings s;
  s.tracker = std::string(default_tracker);
  return s;
}

std::optional<persisted_settings> parse_persisted_config(std::string_view text,
                                                         std::string_view default_tracker) {
  if (!is_valid_utf8(text)) return std::nullopt;
  persisted_settings s = default_settings(default_tracker);
  json_reader r(text);
  if (!read_settings(r, s)) return std::nullopt;
  // An empty or whitespace-only tracker read from the file is replaced by the default.
  if (trim_unicode_white_space(s.tracker).empty()) s.tracker = std::string(default_tracker);
  return s;
}

persisted_settings load_persisted_config(const std::filesystem::path& data_dir,
                                         std::string_view default_tracker) {
  std::ifstream in(data_dir / config_file, std::ios::binary);
  if (!in) return default_settings(default_tracker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return default_settings(default_tracker);
  // A file that fails to parse yields defaults too.
  return parse_persisted_config(text, default_tracker).value_or(default_settings(default_tracker));
}

}  // namespace cvn::desktop
