/*
 * Checks the whole-file helpers behind the settings. replace_file_whole writes through a temporary
 * file and a rename step, create_file_whole writes only when the file is absent, and
 * read_file_whole returns the content or a std::errc. The detail overload takes the mode and a
 * replace_steps table, so a single step can be made to fail.
 */
#include "cvn/desktop/core/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "core/settings_file_steps.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

// Counts the entries in a folder; a count of one after replacing shows that no temporary file was
// left.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Keeps only the permission, setuid, setgid and sticky bits, which is the part compared with 0600.
mode_t settings_file_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SettingsFile, ReplacesWholeWithTheGivenMode) {
  testkit::temp_dir tmp;
  const auto path = tmp / "config.json";
  ASSERT_TRUE(replace_file_whole(path, "first, longer content"));
  ASSERT_TRUE(replace_file_whole(path, "second"));
  // The shorter second write leaves no tail of the first.
  EXPECT_EQ(*read_file_whole(path), "second");
  EXPECT_EQ(settings_file_mode_of(path), 0600u);
  EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left
}

TEST(SettingsFile, FailingRenameLeavesTheOldFileAndNoTemporary) {
  testkit::temp_dir tmp;
  const auto path = tmp / "config.json";
  ASSERT_TRUE(replace_file_whole(path, "old"));
  detail::replace_steps steps;
  // The injected rename sets errno to EIO and fails, so the error text is the OS message with its
  // number, 5.
  steps.rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  auto r = detail::replace_file_whole(path, "new", 0600, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_error_text(r.error()), "Input/output error (os error 5)");
  // The old content stays, and the temporary file was removed.
  EXPECT_EQ(*read_file_whole(path), "old");
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(SettingsFile, FailingTemporaryWriteLeavesNothing) {
  testkit::temp_dir tmp;
  // The parent folder is missing, so the temporary file cannot be made and nothing is created.
  auto r = replace_file_whole(tmp / "missing-folder" / "config.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_error_text(r.error()), "No such file or directory (os error 2)");
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(SettingsFile, CreateNeverReplaces) {
  testkit::temp_dir tmp;
  const auto path = tmp / "config.json.rejected";
  // The inner bool is true when the file was created and false when an existing file was left as
  // it is.
  auto first = create_file_whole(path, "kept");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_file_whole(path, "later");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(*read_file_whole(path), "kept");
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(SettingsFile, ReadingAFolderOrNothingFails) {
  testkit::temp_dir tmp;
  EXPECT_EQ(read_file_whole(tmp.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file_whole(tmp / "absent").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace cvn::desktop
