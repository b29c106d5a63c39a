/*
 * Tests the Linux self-updater end to end against a local scripted HTTP server that stands in for
 * the hub's download service. The fixture owns a temporary folder with an "app" install folder
 * holding a stub program, a signer whose public key goes into the updater's settings, and the fake
 * service. Each test publishes a manifest and a signed zip, then drives check, download, prepare
 * and install in that order on an updater built from the fixture's settings. exit_program is
 * swapped for a counter, so an install's exit can be observed without ending the test. Later tests
 * run a separate install-part process that is cut short, the asynchronous update loop, and real
 * old and new test programs started with posix_spawn.
 */
#include "cvn/desktop/updates/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/updates/updater_loop.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_http_server.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "update_test_support.hpp"

// Declared so that run_to_its_end can hand the test's own environment, including CVN_TEST_REPORT
// set by setenv, to the spawned program.
extern char** environ;

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::release_signer;

// release_zip hashes these bytes into runtime-pins.json, so the pin always matches the engine
// entry it ships beside.
const std::string engine_bytes = "engine of the new release";

// The hub's download service: the manifest and the release, both settable.
struct fake_download_service {
  // Taken by the server's request handler and by every writer of manifest or release, so a request
  // never sees a half-written manifest.
  std::mutex mu;
  std::string manifest;  // guarded by mu
  std::string release;   // guarded by mu
  int release_status = 200;
  testkit::scripted_http_server server{[this](const testkit::recorded_request& req) {
    std::lock_guard l(mu);
    // rfind at position 0 is a prefix test: any query after "latest.json?" gets the manifest,
    // while the exact query is checked separately through requests(). A target without the '?'
    // falls through to 404.
    if (req.target.rfind("/downloads/latest.json?", 0) == 0) {
      return testkit::scripted_reply{200, {{"Content-Type", "application/json"}}, manifest};
    }
    // release_status lets a test fail the release answer (500 in ReleaseAnswerThatIsNoSuccess)
    // while the manifest is still served with 200.
    if (req.target == "/release.zip") return testkit::scripted_reply{release_status, {}, release};
    // Every other target, such as the "/nowhere" prefix in CheckFailures, gets this 404.
    return testkit::scripted_reply{404, {}, "not found"};
  }};

  std::string release_url() { return server.base_url() + "/release.zip"; }

  // Publishes `zip` as `version`, with `signature` (a signature file).
  void publish(std::string_view version, const std::string& zip, const std::string& signature) {
    std::lock_guard l(mu);
    // The version is pasted into the JSON unescaped, so it must not hold a quote. The url points
    // back at this same server, so a download lands on "/release.zip". The signature file travels
    // base64-encoded.
    manifest = R"({"version":")" + std::string(version) + R"(","url":")" + release_url() + R"(","signature":")" +
               test::b64(signature) + R"("})";
    release = zip;
  }
};

// The release of `program`, with `more` entries beside it.
std::string release_zip(const std::string& program, std::vector<test::zip_entry> more = {}) {
  // The three entries a release owns, in this order: the program, the engine, and the pins naming
  // the engine's SHA-256. `more` is appended after them.
  std::vector<test::zip_entry> entries = {
      test::file_entry("corvandel", program, 0755),
      test::file_entry("engine/llama-server", engine_bytes, 0755),
      test::file_entry("runtime-pins.json", test::pins_for(sha256_hex(engine_bytes)))};
  entries.insert(entries.end(), more.begin(), more.end());
  return test::make_zip(entries);
}

struct fixture {
  testkit::temp_dir tmp;
  release_signer signer;
  fake_download_service service;
  // Calls of exit_program; only a successful install is expected to raise it, to exactly 1.
  int exits = 0;
  // Status of the last exit_program call, -1 until one happens.
  int exit_status = -1;
  // Calls of the callback handed to make_linux_updater.
  int hooks = 0;

  fixture() {
    fs::create_directories(tmp / "app");
    // The installed old program is the same script as old_script, mode 0755, so reading it later
    // tells whether the install replaced it.
    EXPECT_TRUE(replace_file_whole(tmp / "app" / "corvandel", "#!/bin/sh\nexit 0\n", 0755));
  }

  linux_updater_settings settings() {
    linux_updater_settings s;
    s.hub_base = service.server.base_url();
    s.public_key_base64 = signer.public_key_base64();
    // The baseline: a published version counts as an update only when it ranks above 0.2.42.
    s.current_version = "0.2.42";
    s.layout = install_layout{tmp / "app", "corvandel"};
    // Stands in for ending the process and records the status instead.
    s.exit_program = [this](int status) {
      ++exits;
      exit_status = status;
    };
    return s;
  }

  std::shared_ptr<self_updater> updater() {
    // Each call builds a fresh updater from settings(); tests that go on from check to download
    // keep the one they got.
    auto u = make_linux_updater(settings(), [this] { ++hooks; });
    EXPECT_TRUE(u) << display_text(u.error());
    return *u;
  }

  // The names in the test's folder, sorted.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(LinuxUpdater, CheckAsksWithTargetArchAndVersion) {
  fixture f;
  // Equal, older and pre-release versions all give nullopt; 0.2.42-rc.1 ranks below 0.2.42 under
  // semantic-version precedence. Only 0.2.43 is reported, as that same version string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0.2.42", std::nullopt}, {"0.2.41", std::nullopt}, {"0.2.42-rc.1", std::nullopt}, {"0.2.43", "0.2.43"}};
  for (const auto& [version, want] : cases) {
    SCOPED_TRACE(version);
    f.service.publish(version, "zip", "sig");
    // A fresh updater per case, so each check reads the manifest just published.
    auto got = f.updater()->check();
    ASSERT_TRUE(got) << display_text(got.error());
    EXPECT_EQ(*got, want);
  }
  // front() is the first request of the run; its query carries the target, the architecture and
  // the settings' current_version.
  EXPECT_EQ(f.service.server.requests().front().target,
            "/downloads/latest.json?target=linux&arch=x86_64&current_version=0.2.42");
}

TEST(LinuxUpdater, CheckFailures) {
  fixture f;
  // The size cases: 1 << 20 = 1048576 trailing spaces and 8 << 20 = 8388608 letters in the version
  // both push the body past the 65536-byte bound, and the text names only the bound. In the last
  // case, "0.2.43-" (7 bytes) plus 250 letters is 257 bytes, well under the bound but over the
  // 256-byte version limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "update manifest: expected ident at line 1 column 1"},
      {R"({"version":"0.2.43","url":"u"})", "update manifest: missing field `signature` at line 1 column 30"},
      {R"({"version":"latest","url":"http://x/r.zip","signature":""})",
       "update manifest: the version \"latest\" is no semantic version"},
      {R"({"version":"0.2.43","url":"file:///etc/passwd","signature":""})",
       "update manifest: the release address is no http(s) address"},
      {R"({"version":"0.2.43","url":"http://releases.example/r.zip","signature":""})",
       "update manifest: the release address must use https (plain http only on this machine)"},
      {R"({"version":"0.2.43","url":"http://localhost/r.zip","signature":""})",
       "update manifest: the release address must use https (plain http only on this machine)"},
      // Read no further than the bound, and never shown.
      {R"({"version":"0.2.43","url":"https://dl.example/r.zip","signature":""})" +
           std::string(1 << 20, ' '),
       "update manifest: larger than 65536 bytes"},
      {R"({"version":"0.2.43-)" + std::string(8 << 20, 'a') +
           R"(","url":"https://dl.example/r.zip","signature":""})",
       "update manifest: larger than 65536 bytes"},
      {R"({"version":"0.2.43-)" + std::string(250, 'a') +
           R"(","url":"https://dl.example/r.zip","signature":""})",
       "update manifest: the version is longer than 256 bytes"},
  };
  for (const auto& [manifest, want] : cases) {
    SCOPED_TRACE(manifest);
    {
      std::lock_guard l(f.service.mu);
      // Written directly under mu, not through publish, so that malformed JSON can be served as
      // is.
      f.service.manifest = manifest;
    }
    auto got = f.updater()->check();
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), want);
  }
  auto s = f.settings();
  // The suffix becomes part of the manifest path, so the request lands on "/nowhere/downloads/..."
  // and the handler answers 404.
  s.hub_base += "/nowhere";
  auto missing = (*make_linux_updater(s, {}))->check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(display_text(missing.error()), "update manifest: HTTP status 404");
}

// make_linux_updater checks its settings before any request: an empty key, a version without three
// parts, an address without a scheme, and plain http to a host other than this machine are each
// refused with their own text.
TEST(LinuxUpdater, BuildFailures) {
  fixture f;
  auto s = f.settings();
  s.public_key_base64.clear();
  EXPECT_EQ(display_text(make_linux_updater(s, {}).error()),
            "no update key is built into this program");
  s = f.settings();
  s.current_version = "0.2";
  EXPECT_EQ(display_text(make_linux_updater(s, {}).error()),
            "this program's version \"0.2\" is no semantic version");
  s = f.settings();
  s.hub_base = "hub.example";
  EXPECT_EQ(display_text(make_linux_updater(s, {}).error()),
            "the hub address \"hub.example\" is no http(s) address");
  // s keeps the other settings of the reset above; only the scheme changes from the previous case.
  s.hub_base = "http://hub.example";
  EXPECT_EQ(
      display_text(make_linux_updater(s, {}).error()),
      "the hub address \"http://hub.example\" must use https (plain http only on this machine)");
}

TEST(LinuxUpdater, DownloadReportsPiecesAndVerifies) {
  fixture f;
  const std::string zip = release_zip("#!/bin/sh\nexit 0\n");
  f.service.publish("0.2.43", zip, f.signer.sign(zip, release_signer::comment_for("0.2.43")));
  auto u = f.updater();
  ASSERT_TRUE(*u->check());
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  // Called per received piece with that piece's byte count and the total when known; summing n
  // must give the zip's length, and the last t must equal it too. It returns true every time here.
  auto bytes = u->download([&](std::uint64_t n, std::optional<std::uint64_t> t) {
    received += n;
    total = t;
    return true;
  });
  ASSERT_TRUE(bytes) << display_text(bytes.error());
  EXPECT_EQ(*bytes, zip);
  EXPECT_EQ(received, zip.size());
  EXPECT_EQ(total, zip.size());
}

// One release the download must refuse: which version the manifest claims, how the zip is signed,
// what is served in its place, and a piece of the expected error text.
struct refusal {
  const char* name;
  std::string published_version;
  std::function<std::string(const fixture&, const std::string& zip)> sign;
  std::function<std::string(std::string zip)> serve;  // what the service hands out instead of the zip
  std::string want;
};

// Each is refused by the download, before anything is written.
TEST(LinuxUpdater, RefusedReleases) {
  // A second signer with its own key, which the updater's settings never name.
  const release_signer stranger;
  const auto as_signed = [](std::string zip) { return zip; };
  // Signs the untouched zip with the fixture's own key but names version v, so a signed version
  // that differs from the published one can be tested.
  const auto by_version = [](std::string v) {
    return [v](const fixture& f, const std::string& zip) { return f.signer.sign(zip, release_signer::comment_for(v)); };
  };
  // The last case signs with a comment carrying no version field at all.
  const std::vector<refusal> cases = {
      {"flipped_byte", "0.2.43", by_version("0.2.43"),
       [](std::string zip) {
         // Flips the lowest bit of the middle byte after signing, so the served bytes no longer
         // match the signature.
         zip[zip.size() / 2] ^= 0x01;
         return zip;
       },
       "the release signature does not match the release"},
      {"another_key_id", "0.2.43",
       [&](const fixture&, const std::string& zip) { return stranger.sign(zip, release_signer::comment_for("0.2.43")); },
       as_signed, "the release was signed with another key"},
      {"legacy_unhashed_kind", "0.2.43",
       [](const fixture& f, const std::string& zip) {
         release_signer::options o;
         // With prehashing turned off the signer makes the legacy kind, which the updater rejects
         // even though key and bytes match.
         o.prehashed = false;
         return f.signer.sign(zip, release_signer::comment_for("0.2.43"), o);
       },
       as_signed, "the release signature is of the legacy unhashed kind, which is refused"},
      {"signed_for_another_version", "0.2.43", by_version("0.2.44"), as_signed,
       version_mismatch_text("0.2.44", "0.2.43")},
      {"old_release_replayed_as_new", "0.2.43", by_version("0.2.40"), as_signed,
       version_mismatch_text("0.2.40", "0.2.43")},
      {"no_signed_version", "0.2.43",
       [](const fixture& f, const std::string& zip) { return f.signer.sign(zip, "timestamp:1\tfile:r.zip"); },
       as_signed, unsigned_version_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so folder() compares against a clean temporary folder.
    fixture f;
    const std::string zip = release_zip("#!/bin/sh\nexit 0\n");
    f.service.publish(c.published_version, c.serve(zip), c.sign(f, zip));
    auto u = f.updater();
    ASSERT_TRUE(*u->check());
    auto bytes = u->download([](std::uint64_t, std::optional<std::uint64_t>) { return true; });
    ASSERT_FALSE(bytes);
    // A substring match, since the download's error text may carry more around the reason.
    EXPECT_NE(display_text(bytes.error()).find(c.want), std::string::npos)
        << display_text(bytes.error());
    // Nothing beside "app" was created: refusal happens before any staging folder is written.
    EXPECT_EQ(f.folder(), std::vector<std::string>{"app"});
  }
}

TEST(LinuxUpdater, ReleaseAnswerThatIsNoSuccess) {
  fixture f;
  const std::string zip = release_zip("x");
  f.service.publish("0.2.43", zip, f.signer.sign(zip, release_signer::comment_for("0.2.43")));
  // Set after publish, so the manifest still succeeds and only the release request fails; this
  // error has no "update manifest:" prefix.
  f.service.release_status = 500;
  auto u = f.updater();
  ASSERT_TRUE(*u->check());
  auto bytes = u->download([](std::uint64_t, std::optional<std::uint64_t>) { return true; });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(display_text(bytes.error()), "HTTP status 500");
}

// The old program as the fixture installs it.
const std::string old_script = "#!/bin/sh\nexit 0\n";
// Differs from old_script only by a comment line, so the file's content tells which version is
// installed.
const std::string new_script = "#!/bin/sh\n# version 0.2.43\nexit 0\n";

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // Installs with mode 0644 and fails the test, without stopping it, if writing fails.
  EXPECT_TRUE(replace_file_whole(p, content, 0644));
}

// "<missing>" makes an absent file compare unequal to any expected content instead of failing.
std::string read(const fs::path& p) { return read_file_whole(p).value_or("<missing>"); }

// The user's folder beside the install folder, which nothing may touch.
void guard_outside(fixture& f) { write(f.tmp / "outside" / "keep.txt", "the user's"); }

void expect_outside_untouched(const fixture& f) {
  // Exactly these two names: no staging folder or other leftover beside the install folder.
  EXPECT_EQ(f.folder(), (std::vector<std::string>{"app", "outside"}));
  EXPECT_EQ(read(f.tmp / "outside" / "keep.txt"), "the user's");
}

// check, download, prepare and install of 0.2.43 on one updater; the end
// of the program is replaced.
result<void, std::string> update_to_0_2_43(fixture& f, std::vector<test::zip_entry> more = {}) {
  // Returns the text of the first step that fails, so refusal cases compare the exact message
  // install gives.
  const std::string zip = release_zip(new_script, std::move(more));
  f.service.publish("0.2.43", zip, f.signer.sign(zip, release_signer::comment_for("0.2.43")));
  auto u = f.updater();
  auto found = u->check();
  // Both a failed check and a check that finds nothing newer end here.
  if (!found || !*found) return unexpected(std::string("no release found"));
  auto bytes = u->download([](std::uint64_t, std::optional<std::uint64_t>) { return true; });
  if (!bytes) return unexpected(display_text(bytes.error()));
  if (auto r = u->prepare(std::move(*bytes)); !r) return unexpected(display_text(r.error()));
  if (auto r = u->install(); !r) return unexpected(display_text(r.error()));
  return {};
}

// The list the old program's release left: the program's own paths.
const std::string installed_list =
    R"(["corvandel","engine","engine/llama-server","runtime-pins.json"])";

std::vector<std::string> listed_entries(const fs::path& app) {
  // Parsed with exceptions turned off: a missing list (read gives "<missing>") or malformed JSON
  // yields no array, so the result is an empty list.
  const auto doc = nlohmann::json::parse(read(app / release_files_list), nullptr, false);
  return doc.is_array() ? doc.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// One state of the install folder: what is put there before, the install refusal expected, what
// must hold after, and extra release entries.
struct folder_case {
  const char* name;
  std::function<void(const fs::path& app)> before;  // what the install folder holds beside the old program
  std::string refusal;                              // empty when the install goes ahead
  std::function<void(const fs::path& app)> after;
  std::vector<test::zip_entry> brings = {};  // the release's entries beside the program's
};

// Only what a release owns is replaced or removed; everything else in the
// program's folder is there afterwards, and nothing beside it is touched.
TEST(LinuxUpdater, InstallKeepsWhatTheProgramDoesNotOwn) {
  // User entries at every kind of place: beside the program, in a nested folder, an empty folder,
  // inside the release's own engine folder, and a relative symlink.
  const auto users_files = [](const fs::path& app) {
    write(app / "notes.txt", "mine");
    write(app / "photos" / "a.jpg", "jpeg");
    fs::create_directories(app / "photos" / "empty");
    write(app / "engine" / "my.conf", "threads=2");
    fs::create_symlink("notes.txt", app / "latest");
  };
  const auto users_files_kept = [](const fs::path& app) {
    EXPECT_EQ(read(app / "notes.txt"), "mine");
    EXPECT_EQ(read(app / "photos" / "a.jpg"), "jpeg");
    EXPECT_TRUE(fs::is_directory(app / "photos" / "empty"));
    EXPECT_EQ(read(app / "engine" / "my.conf"), "threads=2");
    EXPECT_EQ(fs::read_symlink(app / "latest"), "notes.txt");
  };
  const std::vector<folder_case> cases = {
      {"users_files_beside_and_inside_the_programs_folders", users_files, "",
       [&](const fs::path& app) {
         users_files_kept(app);
         // After install the list names exactly the new release's entries, the engine folder
         // itself included, and none of the user's.
         EXPECT_EQ(listed_entries(app), (std::vector<std::string>{"corvandel", "engine", "engine/llama-server",
                                                                  "runtime-pins.json"}));
       }},
      {"files_the_previous_release_listed_go",
       [&](const fs::path& app) {
         users_files(app);
         write(app / "engine" / "libold.so", "old library");
         // The previous list names engine/libold.so, so the install treats it as the release's own
         // and removes it, while the unlisted user files stay.
         write(app / release_files_list, R"(["corvandel","engine","engine/libold.so","engine/llama-server"])");
       },
       "",
       [&](const fs::path& app) {
         users_files_kept(app);
         EXPECT_FALSE(fs::exists(app / "engine" / "libold.so"));
       }},
      {"files_of_an_unlisted_previous_release_stay",
       [&](const fs::path& app) { write(app / "engine" / "libold.so", "old library"); }, "",
       [&](const fs::path& app) { EXPECT_EQ(read(app / "engine" / "libold.so"), "old library"); }},
      {"a_list_naming_places_outside_is_ignored",
       [&](const fs::path& app) {
         write(app / "notes.txt", "mine");
         // Names outside the folder, absolute, dot-prefixed, and ".." after a file name: none is
         // acted on, and notes.txt, which two of them resolve to, survives.
         write(app / release_files_list, R"(["../outside/keep.txt","/etc/hostname","./notes.txt","notes.txt/.."])");
       },
       "",
       [&](const fs::path& app) { EXPECT_EQ(read(app / "notes.txt"), "mine"); }},
      {"users_folder_where_the_release_puts_a_file",
       [&](const fs::path& app) { write(app / "runtime-pins.json" / "mine.txt", "mine"); },
       "the program folder holds \"runtime-pins.json/mine.txt\" where the release puts the file \"runtime-pins.json\"",
       [&](const fs::path& app) {
         // A refused install leaves the old program in place and does not call exit_program.
         EXPECT_EQ(read(app / "corvandel"), old_script);
         EXPECT_EQ(read(app / "runtime-pins.json" / "mine.txt"), "mine");
       }},
      // By the installed version's list, the user's entries at names the new
      // release brings.
      {"users_file_where_the_release_puts_a_file",
       [&](const fs::path& app) {
         // installed_list does not name README.txt, so the file there is taken to be the user's
         // and blocks the release's README.txt.
         write(app / release_files_list, installed_list);
         write(app / "README.txt", "mine");
       },
       "the program folder holds \"README.txt\" where the release puts the file \"README.txt\"",
       [&](const fs::path& app) {
         EXPECT_EQ(read(app / "corvandel"), old_script);
         EXPECT_EQ(read(app / "README.txt"), "mine");
       },
       {test::file_entry("README.txt", "the release's")}},
      {"users_link_where_the_release_puts_a_file",
       [&](const fs::path& app) {
         write(app / release_files_list, installed_list);
         write(app / "notes.txt", "mine");
         // A symlink counts as the user's entry too; neither the link nor its target is changed.
         fs::create_symlink("notes.txt", app / "LICENSE");
       },
       "the program folder holds \"LICENSE\" where the release puts the file \"LICENSE\"",
       [&](const fs::path& app) {
         EXPECT_EQ(fs::read_symlink(app / "LICENSE"), "notes.txt");
         EXPECT_EQ(read(app / "notes.txt"), "mine");
       },
       {test::file_entry("LICENSE", "the release's")}},
      {"users_file_where_the_release_puts_a_folder",
       [&](const fs::path& app) {
         write(app / release_files_list, installed_list);
         // A user's file where the release needs the folder share/doc is refused the same way as a
         // file clash.
         write(app / "share", "mine");
       },
       "the program folder holds \"share\" where the release puts the folder \"share\"",
       [&](const fs::path& app) { EXPECT_EQ(read(app / "share"), "mine"); },
       {test::file_entry("share/doc/readme.txt", "the release's")}},
      {"the_previous_releases_file_at_the_same_name_is_replaced",
       [&](const fs::path& app) {
         // This list does name README.txt, so the file there is the previous release's and gets
         // replaced.
         write(app / release_files_list,
               R"(["README.txt","corvandel","engine","engine/llama-server","runtime-pins.json"])");
         write(app / "README.txt", "the old release's");
       },
       "",
       [&](const fs::path& app) { EXPECT_EQ(read(app / "README.txt"), "the release's"); },
       {test::file_entry("README.txt", "the release's")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    guard_outside(f);
    const fs::path app = f.tmp / "app";
    c.before(app);
    auto installed = update_to_0_2_43(f, c.brings);
    if (c.refusal.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      // A successful install ends the program exactly once through exit_program.
      EXPECT_EQ(f.exits, 1);
      EXPECT_EQ(read(app / "corvandel"), new_script);
      EXPECT_EQ(read(app / "engine" / "llama-server"), engine_bytes);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.refusal);
      // Refusal comes before the point where the program would exit.
      EXPECT_EQ(f.exits, 0);
    }
    c.after(app);
    expect_outside_untouched(f);
  }
}

// One way an install can be cut short: the install part's steps, whether it is killed while
// unpacking, and which script the folder must hold after the sweep.
struct interruption {
  const char* name;
  // The steps the install part takes (update_install_part.cpp), in a
  // process that ends without cleaning up.
  const char* steps;
  // When true the many-file zip is used and the process is killed midway; otherwise the small zip,
  // and the part ends by itself.
  bool kill_while_unpacking;
  std::string program_after;  // the version the install folder holds
};

std::optional<fs::path> staging_folder(const fixture& f) {
  for (const auto& e : fs::directory_iterator(f.tmp.path())) {
    // A staging folder is recognised only by the ".app.update-" prefix among the top-level
    // entries.
    if (e.path().filename().string().starts_with(".app.update-")) return e.path();
  }
  return std::nullopt;
}

// What an install cut short leaves beside the program is swept by the next
// check; the user's files stay, and the install folder holds one version.
TEST(LinuxUpdater, NextCheckSweepsWhatAnInterruptedInstallLeft) {
  // Only a process that got through the exchange leaves the new program; at every earlier step the
  // sweep must keep the old one.
  const std::vector<interruption> cases = {
      {"killed_while_unpacking", "unpack", true, old_script},
      {"ended_after_unpacking", "unpack", false, old_script},
      {"ended_after_keeping_the_users_files", "keep", false, old_script},
      {"ended_after_the_exchange", "exchange", false, new_script},
  };
  std::vector<test::zip_entry> entries = {test::file_entry("corvandel", new_script, 0755),
                                          test::file_entry("engine/llama-server", engine_bytes, 0755),
                                          test::file_entry("runtime-pins.json", test::pins_for(sha256_hex(engine_bytes)))};
  const std::string small_zip = test::make_zip(entries, /*store=*/true);
  // The releases lie apart from the fixtures' folders, whose every name
  // the test checks.
  testkit::temp_dir releases;
  write(releases / "small.zip", small_zip);
  // Many files, so that the kill comes while they are written.
  for (int i = 0; i < 2000; ++i) entries.push_back(test::file_entry("share/many/" + std::to_string(i), "x"));
  write(releases / "many.zip", test::make_zip(entries, /*store=*/true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    guard_outside(f);
    write(f.tmp / "app" / "notes.txt", "mine");
    write(f.tmp / "app" / "photos" / "a.jpg", "jpeg");
    const fs::path zip = releases / (c.kill_while_unpacking ? "many.zip" : "small.zip");
    // Runs the install part with its steps, the zip's path and the install folder's path as
    // arguments.
    testkit::child_process part(CVN_UPDATE_INSTALL_PART, {c.steps, zip.string(), (f.tmp / "app").string()});
    if (c.kill_while_unpacking) {
      // Killed once some of the many files are in (or left as it is when
      // it has already ended).
      ASSERT_TRUE(testkit::wait_until([&] {
        const auto staging = staging_folder(f);
        std::error_code ec;
        // Passing ec means a staging folder without share/many yet yields the end iterator, a
        // distance of 0, instead of throwing. Over 100 files there means unpacking is under way.
        return !part.running() || (staging && std::distance(fs::directory_iterator(*staging / "share" / "many", ec),
                                                            fs::directory_iterator()) > 100);
      }, 120s));
      part.stop(0ms);
    } else {
      EXPECT_EQ(testkit::exit_code_of(part, 120s), 0) << "the install's steps failed";
    }
    // Each case must leave a staging folder, or the check below would have nothing to sweep.
    ASSERT_TRUE(staging_folder(f)) << "the interrupted install left nothing to sweep";

    // 0.2.42 equals the current version, so check finds nothing newer; it must still succeed,
    // having swept the leftovers.
    f.service.publish("0.2.42", "zip", "sig");  // nothing newer: the check only sweeps
    auto found = f.updater()->check();
    ASSERT_TRUE(found) << display_text(found.error());
    expect_outside_untouched(f);
    EXPECT_EQ(read(f.tmp / "app" / "corvandel"), c.program_after);
    EXPECT_EQ(read(f.tmp / "app" / "notes.txt"), "mine");
    EXPECT_EQ(read(f.tmp / "app" / "photos" / "a.jpg"), "jpeg");
  }
}

// A whole cycle through the loop into a temporary install folder; the end of
// the program is replaced so the test can look at what it left.
TEST(LinuxUpdater, CycleInstallsIntoTheFolder) {
  // Runs the loop coroutine with a context whose raw pointers point at these locals; they outlive
  // the io_context run below.
  fixture f;
  const std::string program = "#!/bin/sh\n# version 0.2.43\nexit 0\n";
  const std::string zip = release_zip(program);
  f.service.publish("0.2.43", zip, f.signer.sign(zip, release_signer::comment_for("0.2.43")));

  asio::io_context ioc;
  asio::thread_pool pool(2);
  async_mutex mutex;
  updater_status status;
  auto [rec, lines] = telemetry::new_memory_telemetry();
  auto ctx = std::make_shared<updater_context>();
  ctx->state_mutex = &mutex;
  ctx->status = &status;
  ctx->telemetry = rec;
  ctx->blocking_pool = &pool;
  ctx->make_updater = linux_updater_factory(f.settings());
  // The count 1 returned here must show up in telemetry as jobs_closed "1" before the program
  // exits.
  ctx->close_engine_jobs = [] { return std::uint64_t{1}; };
  bool done = false;
  // An exception from the coroutine is rethrown into the test; done is set only on a clean end.
  asio::co_spawn(ioc, updater_check_and_install(ctx), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  // Runs the io_context until done is set, giving up after 120 seconds.
  ASSERT_TRUE(testkit::run_until(ioc, [&] { return done; }, 120s));

  EXPECT_EQ(status.phase, update_phase::ready) << status.reason;
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.exit_status, 0);
  EXPECT_EQ(*read_file_whole(f.tmp / "app" / "corvandel"), program);
  EXPECT_EQ(*read_file_whole(f.tmp / "app" / "engine" / "llama-server"), engine_bytes);
  EXPECT_EQ(f.folder(), std::vector<std::string>{"app"});  // the old version is gone
  bool before_exit = false;
  // Looks for the updater.before_exit event carrying the closed-job count in the recorded
  // telemetry lines.
  for (const auto& l : lines->lines()) before_exit |= l.find(R"("updater.before_exit","jobs_closed":"1")") != std::string::npos;
  EXPECT_TRUE(before_exit);
}

// Starts the program at `program` against the fixture's service, with its
// reports going to `report` and its output to `log`, and answers its exit
// status once it has ended.
int run_to_its_end(fixture& f, const fs::path& program, const fs::path& report,
                   const fs::path& log) {
  ::setenv("CVN_TEST_REPORT", report.c_str(), 1);
  // The strings live until posix_spawn returns, so the argv pointers stay valid.
  const std::string path = program.string();
  const std::string hub = f.service.server.base_url();
  const std::string key = f.signer.public_key_base64();
  // posix_spawn takes char* arguments, hence the const_cast; the array ends with the required
  // nullptr.
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("--hub"),
                             const_cast<char*>(hub.c_str()), const_cast<char*>("--key"),
                             const_cast<char*>(key.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both runs append to the same log: stdout opened in append mode, and stderr made a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int wstatus = 0;
  // Polls waitpid without blocking; on timeout or failed spawn the answer is -1.
  if (!testkit::wait_until([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, 120s))
    return -1;
  // A program ended by a signal also answers -1, so it never equals an expected exit code.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The real thing: the old program updates itself, exits 0, and the new one
// starts from the same place and reports its version. A file of the user's
// at a name the release brings stops the update, with the reason in the
// status, until the user moves it; nothing of the user's is lost.
TEST(LinuxUpdater, OldProgramExitsAndTheNewOneStarts) {
  fixture f;
  const fs::path install = f.tmp / "install";
  fs::create_directories(install / "engine");
  fs::copy_file(CVN_UPDATE_TEST_PROGRAM_OLD, install / "corvandel-test");
  // The list names the program's own paths but not README.txt, so the README.txt written next is
  // the user's.
  EXPECT_TRUE(replace_file_whole(
      install / release_files_list,
      R"(["corvandel-test","engine","engine/llama-server","runtime-pins.json"])", 0644));
  EXPECT_TRUE(replace_file_whole(install / "notes.txt", "the user's", 0644));
  EXPECT_TRUE(replace_file_whole(install / "README.txt", "the user's own readme", 0644));
  const std::string new_program = *read_file_whole(CVN_UPDATE_TEST_PROGRAM_NEW);
  const std::string zip = test::make_zip(
      {test::file_entry("corvandel-test", new_program, 0755),
       test::file_entry("engine/llama-server", engine_bytes, 0755),
       test::file_entry("runtime-pins.json", test::pins_for(sha256_hex(engine_bytes))),
       test::file_entry("README.txt", "the release's readme")},
      /*store=*/true);
  f.service.publish("0.2.43", zip, f.signer.sign(zip, release_signer::comment_for("0.2.43")));
  const fs::path report = f.tmp / "report";
  const fs::path log = f.tmp / "log";
  const auto reported = [&] { return read_file_whole(report).value_or(""); };

  // The release would replace the user's README.txt: the old version stays.
  EXPECT_EQ(run_to_its_end(f, install / "corvandel-test", report, log), 3)
      << read_file_whole(log).value_or("");
  // Only the old version's lines: it starts, its install is refused with the folder-clash reason,
  // and it ends with status 3.
  EXPECT_EQ(reported(),
            "started 0.2.42\n0.2.42 install_failed install: the program folder holds "
            "\"README.txt\" where the "
            "release puts the file \"README.txt\"\n");
  EXPECT_EQ(read_file_whole(install / "README.txt").value_or(""), "the user's own readme");
  EXPECT_EQ(*read_file_whole(install / "corvandel-test"),
            *read_file_whole(CVN_UPDATE_TEST_PROGRAM_OLD));
  // The refused install leaves no staging folder beside the others.
  EXPECT_EQ(f.folder(), (std::vector<std::string>{"app", "install", "log", "report"}));

  // The user moves it aside; the next check installs the release.
  fs::rename(install / "README.txt", install / "README.mine.txt");
  // Removed so the second run's report holds only its own lines.
  fs::remove(report);
  // Status 0 is the old program's exit after a successful install; the new program it started
  // keeps running and writes the report.
  EXPECT_EQ(run_to_its_end(f, install / "corvandel-test", report, log), 0)
      << read_file_whole(log).value_or("");
  // The new version reports itself, finds itself current and ends.
  ASSERT_TRUE(testkit::wait_until([&] { return reported().find("0.2.43 up_to_date") != std::string::npos; }, 120s))
      << reported() << read_file_whole(log).value_or("");
  // The second run alone: the old version starts, then the new one starts and finds itself
  // current, with an empty reason after up_to_date.
  EXPECT_EQ(reported(), "started 0.2.42\nstarted 0.2.43\n0.2.43 up_to_date \n");
  EXPECT_EQ(*read_file_whole(install / "corvandel-test"), new_program);
  EXPECT_EQ(read_file_whole(install / "notes.txt").value_or(""), "the user's");
  EXPECT_EQ(read_file_whole(install / "README.mine.txt").value_or(""), "the user's own readme");
  EXPECT_EQ(read_file_whole(install / "README.txt").value_or(""), "the release's readme");
  EXPECT_EQ(f.folder(), (std::vector<std::string>{"app", "install", "log", "report"}));
}

}  // namespace
}  // namespace cvn::desktop
