#pragma once
// config.json: the settings the user changes on the page, kept from one run
// to the next (`persisted_config`).
//
// Reading (`load_persisted_config`) is strict and never fails: a missing
// file gives the defaults, and so does a file that breaks any rule (not one
// JSON object, a value of the wrong type, null for a flag, a member named
// twice, anything after the object, a byte-order mark, bytes that are not
// UTF-8, arrays and objects nested deeper than 127 levels anywhere). Nothing
// of a refused file is used. Members of other names are skipped.
//
// Writing (`save_persisted_config`) starts from the object the file holds,
// so members of other names and `allow_cross_check`, which the program reads
// but never writes, survive; it sets the eight members the program owns and
// replaces the file whole in the pretty form of settings_json.hpp. A file
// that is no usable object (not one JSON object, not UTF-8, nested too deep)
// is not started from: its content is dropped.
//
// A refused file would be overwritten by the next save with defaults and the
// user's changes, losing the settings it held that were valid. So a load
// that refuses an existing file hands its bytes back, and the first save
// after it keeps them once as config.json.rejected (never replacing an
// earlier one) before it writes.
//
// Blocking file I/O. Callers serialise every save by holding the settings
// part's lock across it (the one load runs at start, before the state
// exists); the functions take no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view config_file = "config.json";
inline constexpr std::string_view rejected_config_file = "config.json.rejected";

// The hub base address built into the program (the build setting
// CVN_HUB_URL), without a trailing "/". The one place the program reads it
// from: the default of the `tracker` setting, the host of the update endpoint
// and the only address the link opener serves.
std::string_view builtin_hub_url() noexcept;

struct persisted_config {
  std::string tracker;                      // the hub base address, never empty
  std::optional<std::string> profile_id;    // the selected model profile
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
  bool allow_cross_check = true;            // read, never written by the program
  execution_preset preset = execution_preset::fast;
  bool composed_unlock = false;
  bool assistant_acknowledged = false;
  bool assistant_enabled = true;

  friend bool operator==(const persisted_config&, const persisted_config&) = default;
};

// Every field at its default, `tracker` = `builtin_hub`.
persisted_config default_persisted_config(std::string_view builtin_hub);

// A config.json that existed but was refused.
struct config_rejection {
  std::string reason;   // the reader's description, e.g. "invalid type: null, expected a boolean at line 2 column 26"
  std::string content;  // the refused file's bytes, as read
};

struct loaded_config {
  persisted_config config;                  // the file's settings, or the defaults
  std::optional<config_rejection> rejected;  // set when an existing file was refused
};

// Reads settings from the text of a config.json. A blank `tracker` (empty or
// only Unicode white space) becomes `builtin_hub`; an `execution_preset` that
// names no preset exactly becomes "fast". Pure.
result<persisted_config, json_error> parse_persisted_config(std::string_view text,
                                                           std::string_view builtin_hub);

// Reads config.json from `data_dir`. A file that is missing or cannot be read
// gives the defaults without a rejection (there is nothing to keep).
loaded_config load_persisted_config(const std::filesystem::path& data_dir,
                                    std::string_view builtin_hub);
loaded_config load_persisted_config(const std::filesystem::path& data_dir);

// Writes `config` to config.json in `data_dir`. When `pending_rejection`
// holds a refused file, its bytes are first kept as config.json.rejected
// (unless that file exists already) and the rejection is cleared; a failure
// to keep them fails the save before config.json is touched.
enum class config_save_errc {
  keep_rejected = 1,  // config.json.rejected could not be created (`io`)
  write,              // config.json could not be replaced (`io`)
};

struct config_save_error {
  config_save_errc code = config_save_errc::write;
  std::error_code io;
};

// The platform's text of the I/O error (io_error_text), whichever file it was.
std::string display_text(const config_save_error& e);

result<void, config_save_error> save_persisted_config(
    const std::filesystem::path& data_dir, const persisted_config& config,
    std::optional<config_rejection>& pending_rejection);

}  // namespace cvn::desktop
