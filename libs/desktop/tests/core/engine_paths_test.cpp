/*
 * Tests how the engine executable, the relay address file and the node log are found.
 * resolve_cpu_engine_path and resolve_vulkan_engine_path search an optional resource folder and
 * the program folder in a fixed order, and read_relay_addr_file picks one address line from a
 * file. open_node_log appends to a log file, or falls back to memory when it cannot. Each case
 * builds its own layout in a temporary folder, so lookups run against real files, folders and
 * links.
 */
#include "cvn/desktop/core/engine_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

struct engine_case {
  const char* name;
  std::vector<std::string> files;    // relative to the temporary folder
  std::vector<std::string> folders;
  bool with_resource_dir;
  std::string want_cpu;              // relative; the expected path whether or not it exists
  std::optional<std::string> want_vulkan;
};

// The resource folder is "res" and the program folder "exe".
TEST(EnginePaths, Candidates) {
  const std::vector<engine_case> cases = {
      {"resource_copy_wins", {"res/engine/llama-server", "exe/engine/llama-server"}, {}, true,
       "res/engine/llama-server", std::nullopt},
      {"beside_program", {"exe/engine/llama-server"}, {}, true, "exe/engine/llama-server", std::nullopt},
      {"loose_in_program_folder", {"exe/llama-server"}, {}, true, "exe/llama-server", std::nullopt},
      {"under_resources", {"exe/resources/llama-server"}, {}, true, "exe/resources/llama-server",
       std::nullopt},
      {"none_gives_the_expected_place", {}, {}, true, "exe/engine/llama-server", std::nullopt},
      {"folder_of_that_name_is_skipped", {"exe/llama-server"}, {"exe/engine/llama-server"}, true,
       "exe/llama-server", std::nullopt},
      {"vulkan_in_resource_folder", {"res/engine-vulkan/llama-server", "exe/engine-vulkan/llama-server"}, {},
       true, "exe/engine/llama-server", "res/engine-vulkan/llama-server"},
      {"vulkan_beside_program", {"exe/engine-vulkan/llama-server"}, {}, false, "exe/engine/llama-server",
       "exe/engine-vulkan/llama-server"},
      {"vulkan_under_resources_is_not_found", {"exe/resources/engine-vulkan/llama-server"}, {}, false,
       "exe/engine/llama-server", std::nullopt},
      {"vulkan_loose_is_not_found", {"exe/llama-server"}, {}, false, "exe/llama-server", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir tmp;
    for (const auto& f : c.files) touch(tmp / f);
    for (const auto& d : c.folders) fs::create_directories(tmp / d);
    // The program folder always exists, even in cases that put no files in it.
    fs::create_directories(tmp / "exe");
    engine_search_dirs dirs{c.with_resource_dir ? std::optional(tmp / "res") : std::nullopt, tmp / "exe"};
    EXPECT_EQ(resolve_cpu_engine_path(dirs), tmp / c.want_cpu);
    auto vulkan = resolve_vulkan_engine_path(dirs);
    EXPECT_EQ(vulkan, c.want_vulkan ? std::optional(tmp / *c.want_vulkan) : std::nullopt);
  }
}

TEST(EnginePaths, FollowsLinks) {
  testkit::temp_dir tmp;
  touch(tmp / "real" / "llama-server");
  fs::create_directories(tmp / "exe" / "engine");
  // A link to a real file counts as the engine, and the path returned is the link itself, not its
  // target.
  fs::create_symlink(tmp / "real" / "llama-server", tmp / "exe" / "engine" / "llama-server");
  // This link never resolves, so it is never the answer, not even after exe/engine stops
  // resolving.
  fs::create_symlink(tmp / "nowhere", tmp / "exe" / "llama-server");
  EXPECT_EQ(resolve_cpu_engine_path({std::nullopt, tmp / "exe"}), tmp / "exe" / "engine" / "llama-server");
  fs::remove(tmp / "real" / "llama-server");
  // A dangling link is no engine; the expected place is still answered.
  EXPECT_EQ(resolve_cpu_engine_path({std::nullopt, tmp / "exe"}), tmp / "exe" / "engine" / "llama-server");
}

TEST(EnginePaths, UnknownProgramFolderGivesNoRelativeCandidate) {
  // With neither folder known there is nothing to search, so the CPU path is empty and there is no
  // Vulkan path.
  EXPECT_EQ(resolve_cpu_engine_path({std::nullopt, std::nullopt}), fs::path());
  EXPECT_FALSE(resolve_vulkan_engine_path({std::nullopt, std::nullopt}));
}

TEST(EnginePaths, ProgramFolderIsTheRunningExecutables) {
  auto dir = program_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  // The running test binary is expected to be found in program_dir under its own file name, as
  // read from /proc/self/exe.
  EXPECT_TRUE(fs::exists(*dir / fs::read_symlink("/proc/self/exe").filename()));
}

struct relay_case {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  std::optional<std::string> want;
};

TEST(RelayAddrFile, Lines) {
  const std::vector<relay_case> cases = {
      {"comment_blank_then_address", "# my relay\n\n  /ip4/1.2.3.4/udp/4001/quic-v1  \r\n/ip4/9.9.9.9\n",
       "/ip4/1.2.3.4/udp/4001/quic-v1"},
      {"comment_once_trimmed", "  #/ip4/1.2.3.4/udp/1/quic-v1", std::nullopt},
      {"empty", "", std::nullopt},
      {"only_blank_lines", "\n \r\n\t\n", std::nullopt},
      {"no_final_line_feed", "/dns4/relay.example/udp/1", "/dns4/relay.example/udp/1"},
      {"unicode_white_space_trimmed", "\xE2\x80\x83/ip4/1.1.1.1\xC2\xA0\n", "/ip4/1.1.1.1"},
      {"not_utf8", "/ip4/1.1.1.1\xff\n", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir tmp;
    if (c.content) {
      ASSERT_TRUE(replace_file_whole(tmp / "relay.addr", *c.content));
    }
    EXPECT_EQ(read_relay_addr_file(tmp.path()), c.want);
  }
}

TEST(NodeLog, AppendsToTheFileOrFallsBackToMemory) {
  testkit::temp_dir tmp;
  open_node_log(tmp.path())->record_event(telemetry::telemetry_level::info, "updater.check");
  open_node_log(tmp.path())->record_event(telemetry::telemetry_level::info, "updater.check");
  // Two separate opens on the same folder append to one file, giving two lines.
  auto text = *read_file_whole(tmp / "logs" / "node.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  testkit::temp_dir other;
  // With a file where the logs folder should be, the log cannot be created, so a memory log is
  // returned, and the blocking file is left unchanged.
  ASSERT_TRUE(replace_file_whole(other / "logs", "a file, not a folder"));
  auto memory = open_node_log(other.path());
  ASSERT_NE(memory, nullptr);
  memory->record_event(telemetry::telemetry_level::info, "updater.check");
  EXPECT_EQ(*read_file_whole(other / "logs"), "a file, not a folder");
}

}  // namespace
}  // namespace cvn::desktop
