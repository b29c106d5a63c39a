#pragma once
// Reading and replacing the small files the program keeps in the data
// directory (config.json, cloud_key.json and their kin). A rewritten file is
// replaced whole: the new content goes to a temporary file in the same
// folder, is synced, and is renamed over the old name, after which the folder
// is synced too. A reader therefore sees either the old file or the new one,
// never a mix, and a write that fails or stops half-way (full disk, crash,
// power loss) leaves the previous file as it was.
//
// Blocking file-system calls; run them where blocking is allowed. The
// functions keep no state and take no lock: callers that share a file
// serialise their operations on it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The whole content of a regular file (links followed).
result<std::string, std::error_code> read_file_whole(const std::filesystem::path& path);

// Replaces `path` with a file holding exactly `content`, created with
// `mode`. On failure the old file, if any, is untouched and no temporary
// file is left behind.
result<void, std::error_code> replace_file_whole(const std::filesystem::path& path,
                                                 std::string_view content, mode_t mode = 0600);

// Creates `path` holding exactly `content` only when nothing of that name
// exists yet, with the same care; an existing entry is never replaced.
// Answers true when the file was created, false when one was already there.
result<bool, std::error_code> create_file_whole(const std::filesystem::path& path,
                                                std::string_view content, mode_t mode = 0600);

// How the platform words an I/O failure: the system's text, then
// " (os error N)", for example "Permission denied (os error 13)". An error
// of another category gives its message alone.
std::string io_error_text(std::error_code ec);

}  // namespace cvn::desktop
