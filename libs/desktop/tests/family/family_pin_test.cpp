/*
 * Checks that a list of token ids renders as decimal ids joined by single spaces with a trailing
 * newline, and that each list hashes to a fixed hex digest. It also checks that writing the pin
 * file replaces it whole, that a failed write reports the OS error, and that a failure leaves no
 * extra file in the folder.
 */
#include "cvn/desktop/family/family_pin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using ids = std::vector<std::uint32_t>;

// Reads in binary mode so the comparison sees the exact bytes written, including the newline.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory iteration order is unspecified, so the lists compare the same on any
// filesystem.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FamilyPin, RendersAndHashesTheIds) {
  struct row {
    const char* name;
    ids in;
    std::string text;
    std::string hash;
  };
  // The empty list still renders as a lone newline, and the largest 32-bit id renders in full as
  // ten digits.
  const std::vector<row> rows = {
      {"three", {1, 22, 333}, "1 22 333\n", "0d85de099a3ea0d76c03ececaf95be3e532f89ecfe60073dc8dc1d4cc0fa6aa1"},
      {"empty", {}, "\n", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one_is_01000000", {1}, "1\n", "67abdd721024f0ff4e0b3f4c2fc13bc5bad42d0b7851d456d88d203d15aaa450"},
      {"256_is_00010000", {256}, "256\n", "bf5e8ffa51a9e748985800c1d3d7f1a2a6ae7435136593ca8d9637e3f87c699c"},
      {"largest", {4294967295u}, "4294967295\n", "ad95131bc0b799c0b1af477fb14fcf26a6a9f76079e48bf090acb7e8367bfd0e"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(family_pin_text(r.in), r.text);
    EXPECT_EQ(family_pin_hash(r.in), r.hash);
  }
}

TEST(FamilyPin, ReplacesTheFileWholeAndLeavesNothingBehindOnFailure) {
  testkit::temp_dir dir;
  const fs::path pin = dir / std::string(family_pin_file_name);
  // A leftover temporary file of an earlier run does not get in the way.
  std::ofstream(dir / "family-prompt-tokens.part") << "stale";
  // The first write must succeed even though a file with the temporary-looking name already
  // exists.
  ASSERT_TRUE(write_family_pin_file(pin, ids{1, 22, 333}));
  EXPECT_EQ(read_all(pin), "1 22 333\n");
  // Rewriting with an empty list replaces the earlier content instead of appending to it.
  ASSERT_TRUE(write_family_pin_file(pin, ids{}));
  EXPECT_EQ(read_all(pin), "\n");
  // After both writes the folder holds only the stale file and the pin, so neither write left
  // another file behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"family-prompt-tokens.part", "family-prompt-tokens.txt"}));

  // No folder to write in: the platform's text, nothing created.
  auto missing = write_family_pin_file(dir / "absent" / "pin.txt", ids{7});
  ASSERT_FALSE(missing);
  // The error text carries the OS message followed by its numeric code in parentheses.
  EXPECT_EQ(io_error_text(missing.error()), "No such file or directory (os error 2)");

  // The move fails (a folder holds the name): the folder stays, and no
  // temporary file is left beside it.
  const fs::path blocked = dir / "blocked";
  // The directory at the pin's name holds "inner", so it is not empty and cannot be replaced by
  // the final move.
  fs::create_directories(blocked / std::string(family_pin_file_name) / "inner");
  auto moved = write_family_pin_file(blocked / std::string(family_pin_file_name), ids{7});
  ASSERT_FALSE(moved);
  // Only the "(os error " form is checked, not the code itself; the streamed text shows the full
  // message if this fails.
  EXPECT_NE(io_error_text(moved.error()).find("(os error "), std::string::npos) << io_error_text(moved.error());
  EXPECT_EQ(names_in(blocked), std::vector<std::string>{"family-prompt-tokens.txt"});
  EXPECT_TRUE(fs::is_directory(blocked / std::string(family_pin_file_name) / "inner"));
}

}  // namespace
}  // namespace cvn::desktop
