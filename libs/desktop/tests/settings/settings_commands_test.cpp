/*
 * Exercises the settings commands on a command_fixture whose data folder holds config.json,
 * state.sqlite and the cloud key files. The tests check what each command refuses and in which
 * order its checks run (hosting before the URL, input before the state lock), what ends up in
 * memory, what is written to disk and which events are recorded. Helpers read config.json back,
 * filter recorded events by name and read consent rows straight from SQLite.
 */
#include "cvn/desktop/settings/settings_commands.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "command_fixture.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/settings_file.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::command_fixture;

// Parses the whole config.json in the fixture's folder; each caller uses it only after a save has
// written the file.
json config_of(const command_fixture& f) { return json::parse(*read_file_whole(f.dir / "config.json")); }

// Keeps the recorded events whose event member equals name, in the order they were recorded.
std::vector<json> events_named(command_fixture& f, std::string_view name) {
  std::vector<json> out;
  for (auto& e : f.events()) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

TEST(SettingsCommands, PairingAndCarriageAreRefusedWhileHosting) {
  struct refusal {
    const char* name;
    std::function<asio::awaitable<body_result>(command_context)> call;
    std::string text;
  };
  const std::vector<refusal> cases = {
      {"pairing_off", [](command_context c) { return set_pairing_allowed_command(c, false); },
       "stop hosting before changing swarm pairing"},
      {"pairing_on", [](command_context c) { return set_pairing_allowed_command(c, true); },
       "stop hosting before changing swarm pairing"},
      {"carriage_off", [](command_context c) { return set_content_carriage_command(c, false); },
       "stop hosting before changing conversation carriage (applies at the next hosting start)"},
      {"carriage_on", [](command_context c) { return set_content_carriage_command(c, true); },
       "stop hosting before changing conversation carriage (applies at the next hosting start)"},
      {"tracker_even_malformed", [](command_context c) { return set_tracker_command(c, "ftp://x"); },
       "stop hosting before changing the tracker"},
  };
  // A hosting record is present, so every case in the table is refused.
  command_fixture f([](desktop_inner& s) { s.hosting = test::opaque_handle<hosting_record>(); });
  // A config file with a key the program does not own, to show that refusals leave the file
  // unchanged byte for byte.
  const std::string before = R"({"allow_swarm_pairing": true, "mine": 1})";
  ASSERT_TRUE(replace_file_whole(f.dir / "config.json", before));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.run(c.call(f.ctx()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.text);
  }
  EXPECT_EQ(*read_file_whole(f.dir / "config.json"), before);
  EXPECT_TRUE(f.log->lines().empty());
  auto inner = f.lock();
  EXPECT_TRUE(inner->allow_swarm_pairing);
  EXPECT_TRUE(inner->allow_content_carriage);
  EXPECT_EQ(inner->tracker, "https://hub.example");
}

TEST(SettingsCommands, EachChangeIsRecordedAndSavesEverySetting) {
  command_fixture f;
  ASSERT_TRUE(replace_file_whole(f.dir / "config.json", R"({"mine": [1], "allow_cross_check": false})"));

  // The value it already has still records and rewrites.
  ASSERT_TRUE(f.run(set_pairing_allowed_command(f.ctx(), true)));
  // A save merges: all of the program's own settings are written, including the unchanged tracker,
  // while unknown keys such as mine stay.
  json saved = config_of(f);
  EXPECT_EQ(saved["allow_swarm_pairing"], true);
  EXPECT_EQ(saved["mine"], json::array({1}));
  EXPECT_EQ(saved["allow_cross_check"], false);  // never written by the program, so kept
  EXPECT_EQ(saved["tracker"], "https://hub.example");

  ASSERT_TRUE(f.run(set_content_carriage_command(f.ctx(), false)));
  EXPECT_EQ(config_of(f)["allow_content_carriage"], false);
  EXPECT_EQ(config_of(f)["allow_swarm_pairing"], true);

  // Settings events carry their values as strings, with one event for each change.
  const auto pairing = events_named(f, "settings.pairing");
  ASSERT_EQ(pairing.size(), 1u);
  EXPECT_EQ(pairing[0]["level"], "info");
  EXPECT_EQ(pairing[0]["allowed"], "true");
  const auto carriage = events_named(f, "settings.content_carriage");
  ASSERT_EQ(carriage.size(), 1u);
  EXPECT_EQ(carriage[0]["allowed"], "false");

  {
    auto inner = f.lock();
    // Hosting begins only now, after the pairing and carriage changes that it would block.
    inner->hosting = test::opaque_handle<hosting_record>();
  }
  // The preset and the assistant settings may change while hosting.
  auto preset = f.run(set_execution_preset_command(f.ctx(), "verified"));
  ASSERT_TRUE(preset) << preset.error();
  EXPECT_EQ(*preset, json(nullptr));
  EXPECT_EQ(config_of(f)["execution_preset"], "verified");
  const auto preset_events = events_named(f, "settings.preset");
  ASSERT_EQ(preset_events.size(), 1u);
  EXPECT_EQ(preset_events[0]["preset"], "verified");

  // Both assistant commands answer null and are accepted while hosting.
  ASSERT_EQ(f.run(assistant_acknowledge_command(f.ctx())).value(), json(nullptr));
  ASSERT_EQ(f.run(set_assistant_enabled_command(f.ctx(), false)).value(), json(nullptr));
  saved = config_of(f);
  EXPECT_EQ(saved["assistant_acknowledged"], true);
  EXPECT_EQ(saved["assistant_enabled"], false);
  EXPECT_EQ(events_named(f, "settings.preset").size(), 1u);  // the assistant settings record nothing
  auto inner = f.lock();
  EXPECT_EQ(inner->preset, execution_preset::verified);
  EXPECT_TRUE(inner->assistant_acknowledged);
  EXPECT_FALSE(inner->assistant_enabled);
}

TEST(SettingsCommands, UnknownPresetIsRefusedWithoutTheLock) {
  command_fixture f;
  // The name is matched exactly, with no case folding or trimming, and the refusal quotes it with
  // quotes, backslashes, tabs and newlines escaped, as the empty and space-led names show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fast", R"(unknown execution preset "Fast")"},
      {"", R"(unknown execution preset "")"},
      {R"(a"b)", R"(unknown execution preset "a\"b")"},
      {"back\\slash", R"(unknown execution preset "back\\slash")"},
      {"tab\tline\n", R"(unknown execution preset "tab\tline\n")"},
      {" fast", R"(unknown execution preset " fast")"},
  };
  // Held by the test throughout: a refusal never waits for it.
  auto held = f.lock();
  for (const auto& [preset, text] : cases) {
    SCOPED_TRACE(preset);
    auto got = f.run(set_execution_preset_command(f.ctx(), preset));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), text);
  }
  // The preset stays at its fast default: no refusal got as far as changing it.
  EXPECT_EQ(held->preset, execution_preset::fast);
  EXPECT_TRUE(f.log->lines().empty());
}

TEST(SettingsCommands, AFailedSaveKeepsTheNewValueInMemory) {
  struct change {
    const char* name;
    std::function<asio::awaitable<body_result>(command_context)> call;
    std::function<bool(const desktop_inner&)> changed;
  };
  const std::vector<change> cases = {
      {"pairing", [](command_context c) { return set_pairing_allowed_command(c, false); },
       [](const desktop_inner& s) { return !s.allow_swarm_pairing; }},
      {"preset", [](command_context c) { return set_execution_preset_command(c, "deep"); },
       [](const desktop_inner& s) { return s.preset == execution_preset::deep; }},
      {"tracker", [](command_context c) { return set_tracker_command(c, "https://other.example/"); },
       [](const desktop_inner& s) { return s.tracker == "https://other.example"; }},
      {"acknowledge", [](command_context c) { return assistant_acknowledge_command(c); },
       [](const desktop_inner& s) { return s.assistant_acknowledged; }},
      {"assistant_off", [](command_context c) { return set_assistant_enabled_command(c, false); },
       [](const desktop_inner& s) { return !s.assistant_enabled; }},
  };
  // The data directory is a file, so nothing can be written inside it (a
  // read-only folder would not stop a test run as root).
  testkit::temp_dir tmp;
  // Saving under a data folder that is a plain file fails with the system's not-a-directory error,
  // which the commands pass on as their text.
  const fs::path blocked = tmp / "data";
  std::ofstream(blocked) << "not a folder";
  command_fixture f([&](desktop_inner& s) { s.data_dir = blocked; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.run(c.call(f.ctx()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Not a directory (os error 20)");
    // The new value is set in memory before the save runs, so it stays after the save fails; the
    // tracker is kept without its trailing slash.
    EXPECT_TRUE(c.changed(*f.lock()));
  }
  // The pairing event stays recorded although the save failed.
  EXPECT_EQ(events_named(f, "settings.pairing").size(), 1u);
}

// The privacy row's columns, read straight from the database.
std::vector<std::vector<std::string>> consent_rows(const fs::path& db_path, const char* update = nullptr) {
  // Opens the database, runs the optional update first, then returns every license_acceptances row
  // as its three text columns.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  if (update) {
    EXPECT_EQ(sqlite3_exec(db, update, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT installation_id, profile_id, accepted_at FROM license_acceptances", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < 3; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

TEST(SettingsCommands, AcceptPrivacyKeepsOneRowWithTheLatestTime) {
  command_fixture f;
  ASSERT_EQ(f.run(accept_privacy_command(f.ctx())).value(), json(nullptr));
  EXPECT_TRUE(f.lock()->privacy_accepted);
  // The identity the fixture gives for its folder, used to compare against the stored installation
  // id.
  const auto id = f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  ASSERT_TRUE(id);
  const fs::path db = f.dir / "state.sqlite";
  // Backdate the first acceptance so the second one shows.
  auto rows = consent_rows(db, "UPDATE license_acceptances SET accepted_at = '2001-01-01T00:00:00Z'");
  ASSERT_EQ(rows.size(), 1u);

  // A second acceptance replaces the row's time instead of adding a row, and the profile id is
  // privacy-gate.
  ASSERT_EQ(f.run(accept_privacy_command(f.ctx())).value(), json(nullptr));
  rows = consent_rows(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], installation_id_of(*id));
  EXPECT_EQ(rows[0][1], "privacy-gate");
  EXPECT_NE(rows[0][2], "2001-01-01T00:00:00Z");
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));  // consent is no setting
}

TEST(SettingsCommands, AcceptPrivacyWithoutAnIdentityWritesNothing) {
  command_fixture f;
  // A five-byte seed file is an identity that cannot be read, so the command fails before it
  // creates the database or sets the flag.
  std::ofstream(f.dir / "identity.seed") << "short";
  auto got = f.run(accept_privacy_command(f.ctx()));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("has 5 bytes; expected exactly 32"), std::string::npos) << got.error();
  EXPECT_FALSE(fs::exists(f.dir / "state.sqlite"));
  EXPECT_FALSE(f.lock()->privacy_accepted);
}

TEST(SettingsCommands, TrackerAddressIsTrimmedOrRefused) {
  struct address {
    const char* name;
    std::string url;
    std::string want;  // empty: refused
  };
  // All trailing slashes are dropped and white space is trimmed, including a Unicode space on both
  // sides; the scheme must be lower case and must be followed by something besides slashes.
  const std::vector<address> cases = {
      {"three_slashes", "https://hub.example///", "https://hub.example"},
      {"spaces_and_slash", "  http://127.0.0.1:9/ \t", "http://127.0.0.1:9"},
      {"unicode_space", "\xE2\x80\x83https://hub.example/api\xE2\x80\x83", "https://hub.example/api"},
      {"capital_scheme", "HTTPS://hub.example", ""},
      {"ftp", "ftp://hub.example", ""},
      {"bare_scheme", "http://", ""},
      {"slashes_only", "///", ""},
      {"empty", "", ""},
  };
  // Each address is stored as given in `want`, or refused with `refusal`.
  auto check = [](const std::vector<address>& table, const std::string& refusal) {
    for (const auto& c : table) {
      SCOPED_TRACE(c.name);
      auto got = checked_tracker_url(c.url);
      if (c.want.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(display_text(got.error()), refusal);
      } else {
        ASSERT_TRUE(got) << display_text(got.error());
        EXPECT_EQ(*got, c.want);
      }
    }
  };
  check(cases, "tracker URL must start with http:// or https://");
  // Plain http only to a loopback address.
  check({{"ipv6_loopback", "http://[::1]:9/", "http://[::1]:9"},
         {"loopback_range", "http://127.8.9.10", "http://127.8.9.10"},
         {"name", "http://hub.example/", ""},
         {"localhost_name", "http://localhost:9", ""},
         {"private_address", "http://192.168.1.2:9", ""},
         {"loopback_as_user_information", "http://127.0.0.1:9@hub.example", ""}},
        "tracker URL must use https (plain http only on this machine)");

  command_fixture f;
  // A refused tracker leaves memory unchanged and writes no config file.
  auto refused = f.run(set_tracker_command(f.ctx(), "ftp://x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.lock()->tracker, "https://hub.example");
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));
  // An accepted one is trimmed and stored both in memory and in config.json.
  ASSERT_EQ(f.run(set_tracker_command(f.ctx(), " https://other.example/ ")).value(), json(nullptr));
  EXPECT_EQ(f.lock()->tracker, "https://other.example");
  EXPECT_EQ(config_of(f)["tracker"], "https://other.example");
}

// Returns the permission and special bits of a file's mode, without its type bits.
mode_t settings_commands_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SettingsCommands, CloudKeyIsCheckedBeforeTheLockAndStoredProtected) {
  // Hosting is on, to show that the cloud key may change while hosting.
  command_fixture f([](desktop_inner& s) { s.hosting = test::opaque_handle<hosting_record>(); });
  // Protection built from a secret file path and the machine-id file written on the next line.
  const key_protection protection{f.dir / "secret" / "cloud-key.secret", {f.dir / "machine-id"}};
  ASSERT_TRUE(replace_file_whole(f.dir / "machine-id", "0123456789abcdef0123456789abcdef\n"));
  const std::string provider_text = "provider must be deepseek or openrouter";
  const std::string key_text = "key must be 1..=400 characters";
  struct refusal {
    const char* name;
    std::string provider, key, text;
  };
  // The provider is checked first and matched exactly, as both_bad shows; the key is trimmed
  // before its length check, so four spaces count as empty.
  const std::vector<refusal> cases = {
      {"capitals", "DeepSeek", "sk", provider_text},
      {"leading_space", " deepseek", "sk", provider_text},
      {"both_bad", "openai", "", provider_text},
      {"spaces_only", "deepseek", "    ", key_text},
      {"key_of_401", "openrouter", std::string(401, 'k'), key_text},
  };
  {
    // The test holds the state lock while the refusals run, so each one must answer without taking
    // it.
    auto held = f.lock();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = f.run(set_cloud_key_command(f.ctx(), c.provider, c.key, protection));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.text);
    }
  }
  EXPECT_FALSE(fs::exists(f.dir / "cloud_key.json"));

  // Allowed while hosting; 400 characters with spaces around are stored
  // without them.
  const std::string key(400, 'k');
  // Four hundred characters is the largest accepted length, counted after the spaces around it are
  // trimmed.
  auto stored = f.run(set_cloud_key_command(f.ctx(), "deepseek", "  " + key + " ", protection));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, (json{{"stored", true}}));
  EXPECT_EQ(load_cloud_key(f.dir.path(), protection), (cloud_key_record{"deepseek", key}));
  // The file is readable only by its owner, and the key is not in it as plain text.
  EXPECT_EQ(settings_commands_mode_of(f.dir / "cloud_key.json"), 0600u);
  EXPECT_EQ(read_file_whole(f.dir / "cloud_key.json")->find(key), std::string::npos);

  for (int i = 0; i < 2; ++i) {  // the second time without a file
    auto cleared = f.run(clear_cloud_key_command(f.ctx()));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, (json{{"stored", false}}));
    EXPECT_FALSE(fs::exists(f.dir / "cloud_key.json"));
  }
  // None of the cloud key commands write a log line.
  EXPECT_TRUE(f.log->lines().empty());
}

}  // namespace
}  // namespace cvn::desktop
