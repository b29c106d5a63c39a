/*
 * Tests how the cloud provider key is stored and read back. set_cloud_key checks the provider and
 * the trimmed key, then writes a protected record that opens only with the same per-user secret
 * file and machine id. load_cloud_key reads protected or plain JSON records and seals plain ones
 * when it can, and clear_cloud_key deletes the record. Each test builds its own fixture, and its
 * temporary folder holds the data directory, the secret path and the machine id file, so no test
 * touches the real user's files.
 */
#include "cvn/desktop/core/cloud_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

// A data directory, a per-user secret folder outside it and a machine id of
// the test's own.
struct cloud_key_fixture {
  testkit::temp_dir tmp;
  fs::path data = tmp / "data";
  // The secret file sits outside the data directory, in a config-style folder under the same
  // temporary root, and the machine id is read from a file the fixture writes itself.
  key_protection protection{tmp / "config" / "corvandel" / "cloud-key.secret", {tmp / "machine-id"}};

  cloud_key_fixture() {
    fs::create_directories(data);
    // Writing the machine id before any set or load lets protection find one; tests that need it
    // missing point machine_id_files at a path that does not exist.
    EXPECT_TRUE(replace_file_whole(tmp / "machine-id", "0123456789abcdef0123456789abcdef\n"));
  }
  fs::path key_file() const { return data / "cloud_key.json"; }
  std::optional<cloud_key_record> load() const { return load_cloud_key(data, protection); }
  result<void, cloud_key_error> set(std::string_view provider, std::string_view key) const {
    return set_cloud_key(data, provider, key, protection);
  }
};

// Only the permission bits are kept (mask 07777), so 0600 compares equal whatever the file type
// bits are; a failed stat is reported but still returns bits from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CloudKey, StoresProtectedAndReadsBack) {
  cloud_key_fixture f;
  const std::string key = "sk-live-0123456789abcdef";
  // Leading spaces and a trailing tab and newline are trimmed away, so the record holds just the
  // key.
  ASSERT_TRUE(f.set("deepseek", "  " + key + "\t\n"));
  EXPECT_EQ(f.load(), (cloud_key_record{"deepseek", key}));  // stored trimmed
  EXPECT_EQ(mode_of(f.key_file()), 0600u);
  EXPECT_EQ(mode_of(f.protection.secret_file), 0600u);
  EXPECT_EQ(mode_of(f.protection.secret_file.parent_path()), 0700u);

  // No file anywhere under the test's folders holds the key's bytes.
  for (const auto& e : fs::recursive_directory_iterator(f.tmp.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file_whole(e.path())->find(key), std::string::npos) << e.path();
  }
  EXPECT_TRUE(is_protected(*read_file_whole(f.key_file())));

  // A second set replaces the record.
  ASSERT_TRUE(f.set("openrouter", "other"));
  EXPECT_EQ(f.load(), (cloud_key_record{"openrouter", "other"}));
}

// The 400 limit is counted in characters: 400 two-byte sequences make 800 bytes and are still
// accepted and read back unchanged.
TEST(CloudKey, KeyLengthCountsCharactersNotBytes) {
  cloud_key_fixture f;
  const std::string four_hundred = repeat("\xC3\xA9", 400);  // 800 bytes
  ASSERT_TRUE(f.set("openrouter", four_hundred));
  EXPECT_EQ(f.load()->api_key, four_hundred);
}

struct cloud_key_refusal {
  const char* name;
  std::string provider;
  std::string key;
  const char* want;
};

// Every refusal must leave both the key file and the secret file absent, so the argument checks
// run before anything is created.
TEST(CloudKey, RefusedArgumentsTouchNoFile) {
  const std::vector<cloud_key_refusal> cases = {
      {"capitalised_provider", "Deepseek", "k", "provider must be deepseek or openrouter"},
      {"provider_with_space", "deepseek ", "k", "provider must be deepseek or openrouter"},
      {"unknown_provider", "openai", "k", "provider must be deepseek or openrouter"},
      {"provider_checked_first", "x", "", "provider must be deepseek or openrouter"},
      {"empty_key", "deepseek", "", "key must be 1..=400 characters"},
      {"blank_key", "deepseek", "   ", "key must be 1..=400 characters"},
      {"unicode_blank_key", "deepseek", "\xE2\x80\x83", "key must be 1..=400 characters"},
      {"key_of_401", "deepseek", " " + std::string(401, 'k') + " ", "key must be 1..=400 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_key_fixture f;
    auto r = f.set(c.provider, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_text(r.error()), c.want);
    EXPECT_FALSE(fs::exists(f.key_file()));
    EXPECT_FALSE(fs::exists(f.protection.secret_file));
  }
}

TEST(CloudKey, PlainFileFromAnOlderVersionIsRead) {
  cloud_key_fixture f;
  // A plain JSON record with surrounding white space in the file is accepted.
  ASSERT_TRUE(replace_file_whole(f.key_file(), R"( {"provider":"deepseek","api_key":" sk "} )"));
  EXPECT_EQ(f.load(), (cloud_key_record{"deepseek", " sk "}));  // as stored, not trimmed
}

// The first read seals a plain file in place: afterwards no file holds the
// key in the clear and the record reads back the same. Without the
// protection's secret folder or machine id the record is still read and the
// file waits for a read that can seal it.
TEST(CloudKey, PlainFileIsSealedOnFirstRead) {
  const std::string key = "q7Zt9pLmW2xV-plain";
  const std::string plain = R"({"provider":"openrouter","api_key":")" + key + R"("})";
  cloud_key_fixture f;
  ASSERT_TRUE(replace_file_whole(f.key_file(), plain, 0644));
  ASSERT_EQ(f.load(), (cloud_key_record{"openrouter", key}));
  const auto stored = read_file_whole(f.key_file());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(is_protected(*stored));
  EXPECT_EQ(mode_of(f.key_file()), 0600u);
  for (const auto& e : fs::recursive_directory_iterator(f.tmp.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file_whole(e.path())->find(key), std::string::npos) << e.path();
  }
  EXPECT_EQ(f.load(), (cloud_key_record{"openrouter", key}));

  // With machine_id_files pointing at a missing file, a plain record is still returned but cannot
  // be sealed, so the file stays byte for byte as written.
  cloud_key_fixture unsealable;
  unsealable.protection.machine_id_files = {unsealable.tmp / "absent"};
  ASSERT_TRUE(replace_file_whole(unsealable.key_file(), plain));
  EXPECT_EQ(unsealable.load(), (cloud_key_record{"openrouter", key}));
  EXPECT_EQ(*read_file_whole(unsealable.key_file()), plain);
  // Passing no protection at all also reads the plain record and also leaves it unsealed.
  EXPECT_EQ(load_cloud_key(unsealable.data, std::nullopt), (cloud_key_record{"openrouter", key}));
  EXPECT_EQ(*read_file_whole(unsealable.key_file()), plain);
}

// Each of these texts makes load return nothing rather than an error: a missing or non-string
// api_key, a duplicated key, trailing text, a JSON array, an empty file and a protected header
// with an undecodable body.
TEST(CloudKey, UnusableFilesCountAsNoKey) {
  const std::vector<std::string> cases = {
      R"({"provider":"deepseek"})",
      R"({"provider":"deepseek","api_key":7})",
      R"({"provider":"deepseek","api_key":"a","api_key":"b"})",
      R"({"provider":"deepseek","api_key":"a"} x)",
      R"(["deepseek","a"])",
      "",
      "cvn-protected/1\nnot base64\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    cloud_key_fixture f;
    ASSERT_TRUE(replace_file_whole(f.key_file(), text));
    EXPECT_FALSE(f.load());
  }
}

TEST(CloudKey, ProtectedFileOpensOnlyForThisMachineAndSecret) {
  cloud_key_fixture f;
  ASSERT_TRUE(f.set("deepseek", "sk-1"));
  ASSERT_TRUE(f.load());

  // Changing only the machine id file, only the secret file, or one stored byte each makes the
  // record unreadable, so all three take part in opening it.
  auto other_machine = f.protection;
  other_machine.machine_id_files = {f.tmp / "other-machine-id"};
  ASSERT_TRUE(replace_file_whole(f.tmp / "other-machine-id", "fedcba9876543210fedcba9876543210\n"));
  EXPECT_FALSE(load_cloud_key(f.data, other_machine));

  other_machine.machine_id_files = {f.tmp / "absent"};
  EXPECT_FALSE(load_cloud_key(f.data, other_machine));

  auto other_user = f.protection;
  other_user.secret_file = f.tmp / "other-user" / "cloud-key.secret";
  EXPECT_FALSE(load_cloud_key(f.data, other_user));
  EXPECT_FALSE(fs::exists(other_user.secret_file));  // reading never creates a secret

  auto stored = *read_file_whole(f.key_file());
  // Flipping one bit 20 bytes past the protected marker alters the sealed body, and load then
  // refuses the record.
  stored[protected_marker.size() + 20] ^= 1;
  ASSERT_TRUE(replace_file_whole(f.key_file(), stored));
  EXPECT_FALSE(f.load());
}

TEST(CloudKey, WithoutMachineIdNothingIsWritten) {
  cloud_key_fixture f;
  f.protection.machine_id_files = {f.tmp / "absent"};
  auto r = f.set("deepseek", "sk");
  ASSERT_FALSE(r);
  // The error names the machine id, and no record is written when it cannot be read.
  EXPECT_EQ(display_text(r.error()), "the machine id cannot be read (/etc/machine-id)");
  EXPECT_FALSE(fs::exists(f.key_file()));
}

TEST(CloudKey, ClearDeletesAndToleratesNoFile) {
  cloud_key_fixture f;
  // Clearing when no record exists must not fail, and a cleared record loads as nothing.
  clear_cloud_key(f.data);
  ASSERT_TRUE(f.set("deepseek", "sk"));
  clear_cloud_key(f.data);
  EXPECT_FALSE(fs::exists(f.key_file()));
  EXPECT_FALSE(f.load());
}

TEST(CloudKey, SecretLivesInTheUsersConfigFolder) {
  // env turns a map into a lookup function that answers nullopt for unset names, standing in for
  // the process environment.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(default_key_protection(env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}))->secret_file,
            "/x/cfg/corvandel/cloud-key.secret");
  // A relative XDG_CONFIG_HOME is ignored, and HOME/.config is used instead.
  EXPECT_EQ(default_key_protection(env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}))->secret_file,
            "/h/.config/corvandel/cloud-key.secret");
  // With neither variable set there is no secret location, so no protection is returned.
  EXPECT_FALSE(default_key_protection(env({})));
}

}  // namespace
}  // namespace cvn::desktop
