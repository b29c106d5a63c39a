#pragma once
// Putting a verified release in place of the running program.
//
// A release is a ZIP of the whole program folder (the program, its engine
// folders and the engine pins document `runtime-pins.json`). It is unpacked
// into a staging folder beside the installed one, on the same file system,
// and checked there. The program owns only the entries of its releases: the
// staging folder records the release's entries in `release_files_list`,
// and every other entry of the install folder (a user's file beside the
// program, the rest of a folder such as ~/Downloads the program was
// unpacked into) is linked into the staging folder under its own name
// before the two folders are exchanged in one atomic step (renameat2 with
// RENAME_EXCHANGE). So the install folder always holds one whole version
// and everything that is not the program's.
//
// A staging folder, whether left by a finished, failed or interrupted
// install, is emptied by `sweep_staging_folder`: what a release owns and
// what the install folder also holds (the same file) goes; anything else
// moves into the install folder, or stays where it is when it cannot.
// Nothing else is ever deleted. A folder the sweep works in is made
// writable for its owner first (a folder of the user's may be read-only)
// and gets its mode back where it stays.
//
// Blocking file-system and process calls, for the blocking pool. Nothing
// here changes the install folder before `exchange_folders` but adding
// entries a sweep carries back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/updates/update_archive.hpp"
#include "cvn/desktop/updates/update_error.hpp"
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
// inside it through all the release's links), names and the number of
// paths stay within max_entry_name_bytes and max_release_entries (checked
// before anything is written), the release stays within `limits`, the
// program file is there and executable, and the engine
// builds present (engine/, engine-vulkan/) match the release's pins
// document. The list of the release's entries is written first. Answers
// the staged folder; on any failure the folder is removed and the failure
// answered.
result<std::filesystem::path, update_error> stage_release(std::span<const std::uint8_t> zip,
                                                          const install_layout& layout,
                                                          const unpack_limits& limits = {});

// Links every entry of the install folder that the program does not own
// into the staged folder under the same name, making the folders it sits
// in. The program owns what the installed version's list names or, where
// the installed version has no list, what the staged release's list names.
// Fails, before the install folder is changed, when such an entry sits
// where the release puts a file or a folder (the exchange would leave it
// behind with the old version) or cannot be linked (another file system, no
// permission).
result<void, update_error> adopt_foreign_entries(const std::filesystem::path& staged,
                                                 const std::filesystem::path& install_dir);

// Empties a staging folder beside `install_dir` as the header says and
// removes it when nothing is left. Whether it is gone.
bool sweep_staging_folder(const std::filesystem::path& staging, const std::filesystem::path& install_dir) noexcept;

// Sweeps every staging folder of `layout`'s install folder that an earlier
// install left beside it.
void sweep_leftover_stagings(const install_layout& layout) noexcept;

// Exchanges two folders in one step; afterwards each name holds the other's
// content. Both must exist on one file system.
result<void, update_error> exchange_folders(const std::filesystem::path& a,
                                            const std::filesystem::path& b);

// Starts `program` with `args` (argv[0] first) after this process has ended:
// a child in a session of its own closes every inherited descriptor beyond
// the standard three, waits until its parent is gone (at most 30 s), then
// executes the program with this environment. So the new program never
// meets this one's single-instance lock. Fails when the program is not an
// executable file or the child cannot be made.
result<void, update_error> start_after_exit(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

// This process's arguments, from /proc/self/cmdline.
std::vector<std::string> own_arguments();

// Removes a folder and everything in it; failures are ignored.
void remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace cvn::desktop
