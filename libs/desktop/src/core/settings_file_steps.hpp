#pragma once
// The system calls of a whole-file replacement that a test may replace to
// make one step fail; the program always uses the real ones.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "cvn/types/result.hpp"

namespace cvn::desktop::detail {

struct replace_steps {
  // renameat(2)'s shape: 0 on success, -1 with errno set on failure.
  int (*rename)(const char* from, const char* to) = nullptr;  // null: rename(2)
};

result<void, std::error_code> replace_file_whole(const std::filesystem::path& path,
                                                 std::string_view content, mode_t mode,
                                                 const replace_steps& steps);

}  // namespace cvn::desktop::detail
