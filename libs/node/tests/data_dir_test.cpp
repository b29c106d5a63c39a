/*
 * Tests where the node keeps its data and how an older flat layout is moved into it.
 * resolve_data_dir prefers LOCALAPPDATA/Corvandel/Data, then HOME/.corvandel, then a relative
 * .corvandel, and choosing alone creates nothing. When the LOCALAPPDATA Corvandel folder holds an
 * identity seed file or a state store, and Data has no store yet, resolving moves a fixed list of
 * files and folders into Corvandel/Data. That folder is created readable by the owner only, and
 * create_data_dir gives missing parents the same mode.
 */
#include "cvn/node/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so a test can place a file at any depth in one call.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DataDir, FollowsTheEnvironment) {
  testkit::temp_dir tmp;
  const auto lad = (tmp / "lad").string();
  const auto home = (tmp / "home").string();
  struct env_case {
    const char* name;
    data_dir_env env;
    fs::path want;
  };
  const std::vector<env_case> cases = {
      {"local_app_data_wins", {lad, home}, fs::path(lad) / "Corvandel" / "Data"},
      {"local_app_data_alone", {lad, std::nullopt}, fs::path(lad) / "Corvandel" / "Data"},
      {"home", {std::nullopt, home}, fs::path(home) / ".corvandel"},
      {"neither", {}, fs::path(".corvandel")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_data_dir(c.env), c.want);
  }
  // Resolving alone creates nothing.
  EXPECT_FALSE(fs::exists(tmp / "lad"));
  EXPECT_FALSE(fs::exists(tmp / "home"));
}

TEST(DataDir, ReadsTheProcessEnvironment) {
  testkit::temp_dir tmp;
  // The current value is saved and put back before the expectation, so later tests see the
  // environment unchanged.
  const char* saved_lad = std::getenv("LOCALAPPDATA");
  const std::optional<std::string> saved = saved_lad ? std::optional<std::string>(saved_lad) : std::nullopt;
  ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
  const auto got = resolve_data_dir();
  if (saved) ::setenv("LOCALAPPDATA", saved->c_str(), 1); else ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(got, tmp / "Corvandel" / "Data");
}

class FlatLayoutMove : public ::testing::Test {
 protected:
  fs::path old_dir() const { return tmp_ / "Corvandel"; }
  fs::path data_dir() const { return tmp_ / "Corvandel" / "Data"; }
  // With only LOCALAPPDATA set to the temp folder, the old flat layout is tmp/Corvandel and the
  // data folder sits inside it at tmp/Corvandel/Data.
  fs::path resolve() { return resolve_data_dir({tmp_.path().string(), std::nullopt}); }
  testkit::temp_dir tmp_;
};

TEST_F(FlatLayoutMove, MovesTheKnownEntriesOnce) {
  for (const char* name : {"identity.seed", "state.sqlite", "state.sqlite-wal", "state.sqlite-shm",
                           "config.json", "session.token", "lease.id", "cloud_key.json", "advisory.json",
                           "relay.addr", "hosting.autostart"}) {
    write_file(old_dir() / name, std::string("old ") + name);
  }
  write_file(old_dir() / "logs" / "node.jsonl", "log");
  write_file(old_dir() / "models" / "m" / "a.gguf", "model");
  // A config already in Data is replaced by the moved one, as the check on config.json below
  // shows.
  write_file(data_dir() / "config.json", "newer config");

  EXPECT_EQ(resolve(), data_dir());

  for (const char* name : {"identity.seed", "state.sqlite", "state.sqlite-wal", "state.sqlite-shm",
                           "config.json", "session.token", "lease.id"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(data_dir() / name), std::string("old ") + name);
    EXPECT_FALSE(fs::exists(old_dir() / name));
  }
  EXPECT_EQ(read_file(data_dir() / "logs" / "node.jsonl"), "log");
  EXPECT_EQ(read_file(data_dir() / "models" / "m" / "a.gguf"), "model");
  // These names are outside the moved list, so they stay in the old folder and never appear in
  // Data.
  for (const char* name : {"cloud_key.json", "advisory.json", "relay.addr", "hosting.autostart"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(old_dir() / name));
    EXPECT_FALSE(fs::exists(data_dir() / name));
  }

  // A second run finds the seed in place and moves nothing more.
  write_file(old_dir() / "identity.seed", "another");
  // The seed is now in Data, so the stray seed written after the first move stays where it is.
  resolve();
  EXPECT_EQ(read_file(data_dir() / "identity.seed"), "old identity.seed");
  EXPECT_TRUE(fs::exists(old_dir() / "identity.seed"));
}

TEST_F(FlatLayoutMove, CreatesTheDataFolderOwnerOnly) {
  write_file(old_dir() / "state.sqlite", "db");
  resolve();
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FlatLayoutMove, MovesNothingWhenTheDataDirectoryIsInUse) {
  write_file(old_dir() / "identity.seed", "old seed");
  write_file(data_dir() / "state.sqlite", "db");
  // A store already in Data counts as the directory being in use, so nothing moves even with a
  // seed waiting.
  resolve();
  EXPECT_TRUE(fs::exists(old_dir() / "identity.seed"));
  EXPECT_FALSE(fs::exists(data_dir() / "identity.seed"));
}

TEST_F(FlatLayoutMove, MovesNothingWithoutASeedOrStore) {
  write_file(old_dir() / "config.json", "{}");
  write_file(old_dir() / "logs" / "node.jsonl", "log");
  resolve();
  // With neither a seed nor a store there is no move, and Data is not even created.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_TRUE(fs::exists(old_dir() / "logs" / "node.jsonl"));
}

TEST_F(FlatLayoutMove, StartsFromTheStoreWhenTheSeedIsAFolder) {
  fs::create_directories(old_dir() / "identity.seed");
  write_file(old_dir() / "state.sqlite", "db");
  // A folder named identity.seed does not count as a seed, but the store still starts the move;
  // the folder itself is not carried over.
  resolve();
  EXPECT_EQ(read_file(data_dir() / "state.sqlite"), "db");
  EXPECT_TRUE(fs::is_directory(old_dir() / "identity.seed"));
  EXPECT_FALSE(fs::exists(data_dir() / "identity.seed"));
}

TEST_F(FlatLayoutMove, LeavesFoldersTheDataDirectoryAlreadyHas) {
  write_file(old_dir() / "identity.seed", "seed");
  write_file(old_dir() / "logs" / "old.jsonl", "old");
  write_file(data_dir() / "logs" / "node.jsonl", "new");
  // logs already exists in Data, so the old logs folder is neither merged into it nor removed.
  resolve();
  EXPECT_TRUE(fs::exists(old_dir() / "logs" / "old.jsonl"));
  EXPECT_FALSE(fs::exists(data_dir() / "logs" / "old.jsonl"));
  EXPECT_EQ(read_file(data_dir() / "logs" / "node.jsonl"), "new");
}

TEST(DataDir, CreatesMissingParentsOwnerOnly) {
  testkit::temp_dir tmp;
  const auto dir = tmp / "a" / "b" / "c";
  // A false result means the folders were made, and every level below tmp must come out mode 0700.
  EXPECT_FALSE(create_data_dir(dir));
  for (const auto& p : {tmp / "a", tmp / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_FALSE(create_data_dir(dir));  // existing: fine
  write_file(tmp / "file", "x");
  // A regular file in the path makes creation fail, which shows as a true result.
  EXPECT_TRUE(create_data_dir(tmp / "file" / "sub"));
}

}  // namespace
}  // namespace cvn::node
