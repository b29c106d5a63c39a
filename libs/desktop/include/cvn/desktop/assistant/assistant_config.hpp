#pragma once
// The setup assistant's limits: the optional, read-only settings file
// advisory.json in the data directory. One flat JSON object of dotted keys;
// nested objects and unknown members are ignored, an absent key keeps its
// default, and no lower bound applies (0 is a valid value for every number).
// Read when the assistant's backing is built: at start-up and whenever
// hosting starts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/result.hpp"

namespace cvn::desktop::assistant {

inline constexpr std::string_view assistant_config_file = "advisory.json";

struct assistant_config {
  bool enabled = true;                           // assistant.enabled: the master switch
  std::uint32_t max_calls_per_day = 300;         // model calls per UTC day
  std::uint32_t max_calls_per_hour = 60;         // model calls per UTC hour
  std::uint32_t max_turns_per_conversation = 40;
  std::uint64_t idle_reset_ms = 900'000;         // idle time that starts a new conversation
  std::uint32_t history_turns_sent = 12;         // earlier exchanges sent with a request
  std::uint64_t max_request_bytes = 49'152;      // largest request body
  std::uint32_t max_completion_tokens = 1024;    // completion tokens asked of the model
  std::uint64_t request_timeout_ms = 45'000;     // one gateway call
  friend bool operator==(const assistant_config&, const assistant_config&) = default;
};

enum class config_errc {
  unreadable = 1,   // the file exists but cannot be read
  invalid_json,     // not one JSON document
  not_flat_object,  // the document is not an object
  not_boolean,      // `key` must be a JSON boolean
  not_unsigned,     // `key` must be a non-negative integer without fraction or exponent
  overflows_u32,    // `key` is a 32-bit limit and its value is larger
};

struct assistant_config_error {
  config_errc code = config_errc::invalid_json;
  std::string key;              // the dotted key, for the three key errors
  std::string detail;           // unreadable: the system's text; invalid_json: the parser's
  std::filesystem::path path;   // set by load_assistant_config
};

// "top level must be a flat JSON object", "<key> must be a boolean",
// "<key> must be an unsigned integer", "<key> overflows u32" or
// "invalid JSON: <parser text>"; with a path, "<path>: advisory config: "
// before it, or "<path>: <system text>" for a file that cannot be read.
std::string display_text(const assistant_config_error& e);

// The key checks on a parsed document, in the order of the keys above; the
// first failure ends the parse.
result<assistant_config, assistant_config_error> parse_assistant_config(const nlohmann::json& doc);

// Reads <data_dir>/advisory.json: the defaults when it does not exist,
// otherwise the parsed and checked file. Blocking file I/O.
result<assistant_config, assistant_config_error> load_assistant_config(const std::filesystem::path& data_dir);

}  // namespace cvn::desktop::assistant
