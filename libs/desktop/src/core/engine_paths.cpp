/*
 * Finds the engine server program for the CPU and Vulkan back ends. It also opens the node event
 * log and reads the relay address file in a data directory. program_engine_dirs uses the folder of
 * the running program, read through /proc/self/exe, as both the resource folder and the executable
 * folder. Each resolver tries fixed candidate paths in order and takes the first that stat reports
 * as a regular file.
 */
#include "cvn/desktop/core/engine_paths.hpp"

#include <sys/stat.h>

#include <vector>

#include "cvn/desktop/core/relay_addr_text.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/node/event_log.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

// Exists and is a regular file once links are followed; a folder of that
// name, or an entry that cannot be examined, does not count.
bool accepted(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<fs::path> program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Fails when the link cannot be read, or when the target has no parent that differs from itself.
  // Both search folders are then empty.
  if (ec || !exe.has_parent_path() || exe.parent_path() == exe) return std::nullopt;
  return exe.parent_path();
}

engine_search_dirs program_engine_dirs() {
  const auto dir = program_dir();
  return {dir, dir};
}

fs::path resolve_cpu_engine_path(const engine_search_dirs& dirs) {
  std::vector<fs::path> candidates;
  if (dirs.resource_dir) candidates.push_back(*dirs.resource_dir / "engine" / engine_server_name);
  if (dirs.exe_dir) {
    candidates.push_back(*dirs.exe_dir / "engine" / engine_server_name);
    candidates.push_back(*dirs.exe_dir / engine_server_name);
    candidates.push_back(*dirs.exe_dir / "resources" / engine_server_name);
  }
  for (const auto& c : candidates) {
    if (accepted(c)) return c;
  }
  // When no candidate exists, the CPU path still falls back to exe_dir/engine/<name>, which may
  // not exist. The result is empty only when there is no executable folder.
  if (dirs.exe_dir) return *dirs.exe_dir / "engine" / engine_server_name;
  return {};
}

fs::path resolve_cpu_engine_path() { return resolve_cpu_engine_path(program_engine_dirs()); }

std::optional<fs::path> resolve_vulkan_engine_path(const engine_search_dirs& dirs) {
  // The resource folder is tried before the executable folder. Unlike the CPU search, there is no
  // fallback path when neither holds the file.
  for (const auto& dir : {dirs.resource_dir, dirs.exe_dir}) {
    if (!dir) continue;
    auto c = *dir / "engine-vulkan" / engine_server_name;
    if (accepted(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_vulkan_engine_path() {
  return resolve_vulkan_engine_path(program_engine_dirs());
}

std::shared_ptr<telemetry::telemetry> open_node_log(const fs::path& data_dir) {
  return node::open_event_log_or_memory(data_dir);
}

std::optional<std::string> read_relay_addr_file(const fs::path& data_dir) {
  auto text = read_file_whole(data_dir / relay_addr_file);
  if (!text) return std::nullopt;
  return relay_addr_from_text(*text);
}

}  // namespace cvn::desktop
