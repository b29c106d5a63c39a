#pragma once
// Putting a verified release in place of the running program.
//
// A release is a ZIP of the whole program folder (the program, its engine
// folders and the engine pins document `runtime-pins.json`). It is unpacked
// into a staging folder beside the installed one, on the same file system,
// and checked there; the two folders are then exchanged in one atomic step
// (renameat2 with RENAME_EXCHANGE), so the install folder always holds one
// whole version. The new program is started once this one has exited.
//
// Blocking file-system and process calls, for the blocking pool. Nothing
// here touches the install folder before `exchange_folders`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/update_archive.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The pins document a release carries beside its program.
inline constexpr std::string_view release_pins_file = "runtime-pins.json";

// The list of a release's entries that an install leaves in the program
// folder (a JSON array of "/"-joined paths, folders included); what the
// program owns there. A release may not bring an entry of this name.
inline constexpr std::string_view release_files_list = ".corvandel-release.json";

struct install_layout {
  std::filesystem::path install_dir;   // the program folder
  std::filesystem::path program_name;  // the program's file name in it
};

// The running program's folder and name, from /proc/self/exe.
std::optional<install_layout> running_install_layout();

// Unpacks the release into a new folder ".<install folder name>.update-XXXXXX"
// beside the install folder and checks it: every entry lands inside the
// folder (no absolute name, no "..", no entry twice, links that resolve
// inside it through the links before and after them), the release stays
// within `limits`, the program file is there and executable, and the engine
// builds present (engine/, engine-vulkan/) match the release's pins
// document. The list of the release's entries is written first. Answers
// the staged folder; on any failure the folder is removed and the
// failure's text answered.
result<std::filesystem::path, std::string> stage_release(std::span<const std::uint8_t> zip,
                                                         const install_layout& layout,
                                                         const unpack_limits& limits = {});

// Exchanges two folders in one step; afterwards each name holds the other's
// content. Both must exist on one file system.
result<void, std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Starts `program` with `args` (argv[0] first) after this process has ended:
// a child in a session of its own closes every inherited descriptor beyond
// the standard three, waits until its parent is gone (at most 30 s), then
// executes the program with this environment. So the new program never
// meets this one's single-instance lock. Fails when the program is not an
// executable file or the child cannot be made.
result<void, std::string> start_after_exit(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

// This process's arguments, from /proc/self/cmdline.
std::vector<std::string> own_arguments();

// Removes a folder and everything in it; failures are ignored.
void remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace cvn::desktop
