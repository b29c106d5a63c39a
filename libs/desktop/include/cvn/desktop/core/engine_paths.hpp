#pragma once
// Small routines several commands and tasks share: where the two builds of
// the engine server are, the desktop's event log, and the relay address file.
//
// The engine server ships beside the program: `engine/llama-server` (CPU
// build) and `engine-vulkan/llama-server` (Vulkan build) in the program's
// folder, the folder of /proc/self/exe. That folder is also the resource
// folder. No candidate is ever taken relative to the working directory.
//
// Every call searches again (an engine folder added while the program runs
// is seen at the next call) and blocks on a few stat calls. None of these
// routines records an event or reports an error: each failure turns into the
// fallback its comment names.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cvn/telemetry/telemetry.hpp"

namespace cvn::desktop {

inline constexpr std::string_view engine_server_name = "llama-server";
inline constexpr std::string_view relay_addr_file = "relay.addr";

// Where the engine builds are looked for, in this order.
struct engine_search_dirs {
  std::optional<std::filesystem::path> resource_dir;  // the installed program's resources
  std::optional<std::filesystem::path> exe_dir;       // the folder of the running program
};

// The folder of the running program, or nothing when /proc/self/exe cannot
// be read or has no parent.
std::optional<std::filesystem::path> program_dir();

// Both directories are the program's folder.
engine_search_dirs program_engine_dirs();

// The first existing regular file (links followed) of: engine/llama-server in
// the resource folder, engine/llama-server in the program folder,
// llama-server loose in the program folder, resources/llama-server in the
// program folder. When none exists: engine/llama-server in the program
// folder, which callers show as the expected place; the empty path when the
// program folder is unknown.
std::filesystem::path resolve_cpu_engine_path(const engine_search_dirs& dirs);
std::filesystem::path resolve_cpu_engine_path();

// engine-vulkan/llama-server in the resource folder, then in the program
// folder; nothing when neither is an existing regular file. No other place
// is searched.
std::optional<std::filesystem::path> resolve_vulkan_engine_path(const engine_search_dirs& dirs);
std::optional<std::filesystem::path> resolve_vulkan_engine_path();

// The desktop's recorder on logs/node.jsonl in the data directory (folder
// created, file appended, never truncated); a memory-only recorder that
// nobody reads when either cannot be made.
std::shared_ptr<telemetry::telemetry> open_node_log(const std::filesystem::path& data_dir);

// The relay address of relay.addr in the data directory (see
// relay_addr_text.hpp). Nothing when the file is missing or unreadable too.
std::optional<std::string> read_relay_addr_file(const std::filesystem::path& data_dir);

}  // namespace cvn::desktop
