#include "cvn/desktop/update_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cvn/desktop/settings_file.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "update_test_support.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using test::file_entry;
using test::link_entry;
using test::zip_entry;

const std::string engine_bytes = "new engine build";

std::vector<zip_entry> good_release() {
  return {
      file_entry("corvandel", "#!new program", 0755),
      zip_entry{"engine/", "", 040755},
      file_entry("engine/llama-server", engine_bytes, 0755),
      file_entry("engine/libggml.so.0.23.0", "library"),
      link_entry("engine/libggml.so", "libggml.so.0.23.0"),
      file_entry("runtime-pins.json", test::pins_for(sha256_hex(engine_bytes))),
      file_entry("share/doc/readme.txt", "nested folders without their own entries"),
  };
}

struct fixture {
  testkit::temp_dir tmp;
  install_layout layout{tmp / "app", "corvandel"};
  fixture() {
    fs::create_directories(layout.install_dir / "engine");
    EXPECT_TRUE(replace_file_whole(layout.install_dir / "corvandel", "#!old program", 0755));
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()));
  }
};

mode_t perms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(UpdateInstall, StagesBesideAndExchanges) {
  fixture f;
  const std::string zip = test::make_zip(good_release());
  auto staged = stage_release(test::bytes_of(zip), f.layout);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->parent_path(), f.tmp.path());
  EXPECT_EQ(staged->filename().string().rfind(".app.update-", 0), 0u);
  EXPECT_EQ(*read_file_whole(*staged / "corvandel"), "#!new program");
  EXPECT_EQ(perms(*staged / "corvandel"), 0755u);
  EXPECT_EQ(perms(*staged / "runtime-pins.json"), 0644u);
  EXPECT_EQ(fs::read_symlink(*staged / "engine" / "libggml.so"), "libggml.so.0.23.0");
  EXPECT_EQ(*read_file_whole(*staged / "share" / "doc" / "readme.txt"), "nested folders without their own entries");
  EXPECT_EQ(*read_file_whole(f.layout.install_dir / "corvandel"), "#!old program");  // untouched so far

  ASSERT_TRUE(exchange_folders(*staged, f.layout.install_dir));
  EXPECT_EQ(*read_file_whole(f.layout.install_dir / "corvandel"), "#!new program");
  EXPECT_EQ(*read_file_whole(*staged / "corvandel"), "#!old program");
}

struct update_install_refusal {
  const char* name;
  std::vector<zip_entry> entries;
  std::string want;  // a part of the failure text
};

std::vector<zip_entry> update_install_with(std::vector<zip_entry> base, std::vector<zip_entry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<zip_entry> update_install_without(std::string_view name) {
  auto r = good_release();
  std::erase_if(r, [&](const zip_entry& e) { return e.name == name; });
  return r;
}

TEST(UpdateInstall, RefusedReleasesLeaveNothingBehind) {
  const std::vector<update_install_refusal> cases = {
      {"parent_in_name", update_install_with(good_release(), {file_entry("engine/../../evil", "x")}), "would land outside"},
      {"absolute_name", update_install_with(good_release(), {file_entry("/tmp/evil", "x")}), "would land outside"},
      {"empty_component", update_install_with(good_release(), {file_entry("engine//x", "x")}), "would land outside"},
      {"link_out_of_the_folder", update_install_with(good_release(), {link_entry("engine/out", "../../x")}), "points outside"},
      {"absolute_link", update_install_with(good_release(), {link_entry("engine/etc", "/etc")}), "points outside"},
      {"no_program", update_install_without("corvandel"), "no executable corvandel"},
      {"program_not_executable", update_install_with(update_install_without("corvandel"), {file_entry("corvandel", "x", 0644)}),
       "no executable corvandel"},
      {"no_pins", update_install_without("runtime-pins.json"), "no runtime-pins.json"},
      {"engine_differs_from_its_pins",
       update_install_with(update_install_without("runtime-pins.json"), {file_entry("runtime-pins.json", test::pins_for(sha256_hex("other")))}),
       "engine pin verification failed"},
      {"no_engine", update_install_without("engine/llama-server"), "engine pin verification failed"},
      {"vulkan_build_without_pins", update_install_with(good_release(), {file_entry("engine-vulkan/llama-server", "v", 0755)}),
       "no 'vulkan' variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    const std::string zip = test::make_zip(c.entries);
    auto staged = stage_release(test::bytes_of(zip), f.layout);
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().find(c.want), std::string::npos) << staged.error();
    EXPECT_EQ(f.entries(), 1u);  // only the install folder
    EXPECT_EQ(*read_file_whole(f.layout.install_dir / "corvandel"), "#!old program");
  }
}

TEST(UpdateInstall, NotAnArchive) {
  fixture f;
  auto staged = stage_release(test::bytes_of("PK but not really"), f.layout);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("not a ZIP archive"), std::string::npos);
  EXPECT_EQ(f.entries(), 1u);
}

TEST(UpdateInstall, ExchangeNeedsBothFolders) {
  testkit::temp_dir tmp;
  fs::create_directories(tmp / "a");
  auto r = exchange_folders(tmp / "a", tmp / "b");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(tmp / "a"));
}

TEST(UpdateInstall, OwnArgumentsAndLayout) {
  const auto args = own_arguments();
  ASSERT_FALSE(args.empty());
  const auto layout = running_install_layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(fs::path(args.front()).filename(), layout->program_name);
}

}  // namespace
}  // namespace cvn::desktop
