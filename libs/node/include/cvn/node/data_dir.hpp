#pragma once
// The per-user folder that holds everything the program keeps between runs:
// identity.seed, state.sqlite, config.json, cloud_key.json, advisory.json,
// session.token, lease.id, relay.addr, hosting.autostart,
// family-prompt-tokens.txt, logs/node.jsonl and models/.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cvn::node {

inline constexpr std::string_view state_store_file = "state.sqlite";
inline constexpr std::string_view logs_folder = "logs";
inline constexpr std::string_view event_log_file = "node.jsonl";
inline constexpr std::string_view models_folder = "models";

// The two variables that place the data directory, as the process sees
// them (an empty value is present).
struct data_dir_env {
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
  std::optional<std::string> home;            // HOME
};

data_dir_env read_data_dir_env();

// LOCALAPPDATA/Corvandel/Data when LOCALAPPDATA is set (after moving the
// entries of the older flat layout in LOCALAPPDATA/Corvandel into it once),
// else HOME/.corvandel, else the relative ".corvandel". Never fails; creates
// nothing except the data folder when a move runs. Blocks on the file
// system; called once at start while the single-instance lock is held.
std::filesystem::path resolve_data_dir(const data_dir_env& env);
std::filesystem::path resolve_data_dir();

// Creates `dir` and any missing parents with mode 0700 (owner only: the
// folder holds the identity seed and key files). An existing folder is left
// as it is.
std::error_code create_data_dir(const std::filesystem::path& dir);

}  // namespace cvn::node
