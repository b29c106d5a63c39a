/*
 * Tests select_model_command: the privacy gate, the immediate answer for a profile already hosted,
 * downloading a local model before switching, cloud profiles, and which failures leave the old
 * model hosting. hosting_double supplies the hosting_switch the command calls and logs each stop
 * and start, so tests can check their order. selection_fixture publishes a catalog with a
 * downloadable tiny model and a cloud profile, serves the tiny file, and puts the double into
 * options. host() sets up state as a finished start would, select() runs the command, and
 * saved_profile() reads the persisted config back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "cvn/desktop/core/settings_config.hpp"
#include "model_fixture.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::catalog_entry;
using test::model_fixture;
using test::tiny_model;

// A stand-in for hosting: a record marks it on, and the double remembers
// which profile it serves and what selection asked of it.
struct hosting_double {
  // Guards calls and serving inside the callbacks, which the command runs while the test thread
  // reads them.
  std::mutex mutex;
  std::optional<std::string> serving;  // the profile the running hosting serves
  std::vector<std::string> calls;      // "stop", "start <profile>"
  // When set, start fails with this text before it stores a hosting record.
  std::optional<std::string> start_failure;

  void record(std::string call) {
    std::lock_guard l(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mutex);
    return calls;
  }

  // The closures capture this, so the double must outlive the returned switch; the fixture holds
  // both.
  hosting_switch make() {
    hosting_switch h;
    // Ignores its argument and answers the profile the double last started.
    h.served_profile = [this](const hosting_part&) {
      std::lock_guard l(mutex);
      return serving;
    };
    // Logs first, then clears the state's hosting record under the hosting lock. That lock is
    // released at the end of the inner block, before the double's mutex is taken.
    h.stop = [this](command_context ctx) -> asio::awaitable<void> {
      record("stop");
      {
        auto inner = co_await ctx.state->hosting.lock();
        inner->hosting.reset();
      }
      std::lock_guard l(mutex);
      serving.reset();
      co_return;
    };
    h.start = [this](command_context ctx) -> asio::awaitable<body_result> {
      // Reads profile_id under the state lock, so it starts whatever the selection stored before
      // calling it; a missing id is logged as "start ".
      auto inner = co_await ctx.state->lock();
      const std::string profile = inner->profile_id.value_or("");
      record("start " + profile);
      // Returns before any hosting record is set, so hosting_on stays false after a failed start.
      if (start_failure) co_return unexpected(*start_failure);
      inner->hosting = test::opaque_handle<hosting_record>();
      {
        std::lock_guard l(mutex);
        serving = profile;
      }
      // Shaped like a real start's answer; the tests read gateway_addr and profile_id from it.
      co_return json{{"gateway_addr", "127.0.0.1:11435"}, {"hosting", true}, {"installation_id", "inst"},
                     {"profile_id", profile}};
    };
    return h;
  }
};

struct selection_fixture : model_fixture {
  tiny_model tiny;
  json cloud = test::cloud_manifest_json();
  std::string cloud_id = test::profile_of(cloud);
  hosting_double hosting;

  // privacy_accepted is set in the initial state; only the disclosure test passes false.
  explicit selection_fixture(bool accepted = true)
      : model_fixture([accepted](desktop_inner& s) { s.privacy_accepted = accepted; }) {
    model_hub.serve(tiny.file());
    publish(json::array({catalog_entry("Tiny", tiny.manifest), catalog_entry("Cloud", cloud)}));
    options.hosting = hosting.make();
  }

  // Hosting on with `profile`, as a start would leave it.
  void host(const std::string& profile) {
    // Sets state and the double directly without logging a call, so seen() lists only what the
    // selection asked for.
    auto inner = f.lock();
    inner->hosting = test::opaque_handle<hosting_record>();
    inner->profile_id = profile;
    hosting.serving = profile;
  }

  body_result select(const std::string& profile) {
    return f.run(select_model_command(f.ctx(), profile, options));
  }
  std::optional<std::string> saved_profile() {
    // Reads config.json from disk; gives nullopt when no selection was ever saved.
    auto loaded = load_persisted_config(f.dir.path(), "https://hub.example");
    return loaded.config.profile_id;
  }
  bool hosting_on() { return static_cast<bool>(f.lock()->hosting); }
};

TEST(ModelSelection, NothingHappensBeforeThePrivacyDisclosure) {
  selection_fixture s(false);
  s.host(s.tiny.profile_id);
  auto got = s.select(s.tiny.profile_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "accept the privacy disclosure first");
  EXPECT_TRUE(s.hub.requests().empty());
  EXPECT_TRUE(s.hosting.seen().empty());
}

TEST(ModelSelection, TheHostedProfileAnswersAtOnce) {
  selection_fixture s;
  s.host(s.tiny.profile_id);
  auto got = s.select(s.tiny.profile_id);
  ASSERT_TRUE(got) << got.error();
  // A hosted profile gets a short answer without gateway_addr, and no hub, model-hub or hosting
  // call is made.
  EXPECT_EQ(*got, (json{{"hosting", true}, {"profile_id", s.tiny.profile_id}}));
  EXPECT_TRUE(s.hub.requests().empty());
  EXPECT_TRUE(s.model_hub.requests().empty());
  EXPECT_TRUE(s.hosting.seen().empty());
}

// download_model selects its profile in memory without re-hosting: the
// selection of that profile must still start hosting it.
TEST(ModelSelection, ADownloadedButUnhostedProfileIsReallyHosted) {
  // The double still serves the cloud profile while the download moves profile_id to tiny, so the
  // selection must compare against what is served rather than against memory.
  selection_fixture s;
  s.host(s.cloud_id);
  auto downloaded = s.f.run(download_model_command(s.f.ctx(), s.options));
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(s.f.lock()->profile_id, s.tiny.profile_id);

  auto got = s.select(s.tiny.profile_id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["profile_id"], s.tiny.profile_id);
  EXPECT_EQ((*got)["gateway_addr"], "127.0.0.1:11435");
  EXPECT_EQ(s.hosting.seen(), (std::vector<std::string>{"stop", "start " + s.tiny.profile_id}));
  EXPECT_EQ(s.saved_profile(), s.tiny.profile_id);
}

TEST(ModelSelection, DownloadsWhileTheOldModelServesThenReHosts) {
  selection_fixture s;
  s.host(s.cloud_id);
  auto got = s.select(s.tiny.profile_id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(s.hosting.seen(), (std::vector<std::string>{"stop", "start " + s.tiny.profile_id}));
  EXPECT_FALSE(s.download_events().empty());
  // The last progress event reports the whole file size as done.
  EXPECT_EQ(s.download_events().back()["done"], s.tiny.bytes.size());
  EXPECT_EQ(s.saved_profile(), s.tiny.profile_id);
  EXPECT_TRUE(s.hosting_on());

  // Off, and the same profile again: the file is checked again (no events)
  // and hosting starts.
  {
    auto inner = s.f.lock();
    // serving still names tiny, so only the missing hosting record separates this from the
    // already-hosted case.
    inner->hosting.reset();
  }
  const std::size_t events = s.download_events().size();
  auto again = s.select(s.tiny.profile_id);
  ASSERT_TRUE(again) << again.error();
  // No new progress events and a single GET in total: the file on disk is verified in place, not
  // fetched again.
  EXPECT_EQ(s.download_events().size(), events);
  EXPECT_EQ(s.model_hub_requests("GET").size(), 1u);
  EXPECT_EQ(s.hosting.seen().back(), "start " + s.tiny.profile_id);
}

TEST(ModelSelection, ACloudProfileReHostsWithoutADownload) {
  selection_fixture s;
  s.host(s.tiny.profile_id);
  auto got = s.select(s.cloud_id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(s.model_hub.requests().empty());
  EXPECT_EQ(s.hosting.seen(), (std::vector<std::string>{"stop", "start " + s.cloud_id}));
  // The store is opened for cloud profiles too.
  EXPECT_TRUE(fs::exists(s.f.dir / "state.sqlite"));
}

TEST(ModelSelection, FailuresBeforeTheSwitchKeepTheOldModelHosting) {
  // arrange may reconfigure the model hub and answers the id to select; want builds the expected
  // error prefix from the same fixture.
  struct failure_case {
    const char* name;
    std::function<std::string(selection_fixture&)> arrange;  // answers the id to select
    std::function<std::string(selection_fixture&)> want;
  };
  const std::vector<failure_case> cases = {
      {"unknown_profile", [](selection_fixture&) { return std::string("cvn1:nope"); },
       [](selection_fixture&) { return std::string("catalog: profile cvn1:nope is not in the active catalog"); }},
      {"letter_case_differs",
       [](selection_fixture& s) {
         std::string id = s.tiny.profile_id;
         // Changing only the first letter to 'C' must fail, so profile ids are compared with case
         // kept.
         id[0] = 'C';
         return id;
       },
       [](selection_fixture& s) {
         std::string id = s.tiny.profile_id;
         id[0] = 'C';
         return "catalog: profile " + id + " is not in the active catalog";
       }},
      {"download_fails",
       [](selection_fixture& s) {
         auto file = s.tiny.file();
         file.status = 404;
         file.error_body = "gone";
         s.model_hub.serve(file);
         return s.tiny.profile_id;
       },
       [](selection_fixture&) { return std::string("artifact: http 404: gone"); }},
      {"digest_mismatch",
       [](selection_fixture& s) {
         auto file = s.tiny.file();
         file.wrong_bytes = true;
         s.model_hub.serve(file);
         return s.tiny.profile_id;
       },
       [](selection_fixture& s) {
         // Ends at "got " because the digest of the wrong bytes is not fixed by the test.
         return "artifact: artifact sha256 mismatch: expected " + s.tiny.sha256 + ", got ";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so files served in one case do not carry into the next.
    selection_fixture s;
    s.host(s.cloud_id);
    const std::string id = c.arrange(s);
    auto got = s.select(id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.want(s))) << got.error();
    // None of these failures stops or starts hosting, changes the id in memory, or saves.
    EXPECT_TRUE(s.hosting.seen().empty());
    EXPECT_TRUE(s.hosting_on());
    EXPECT_EQ(s.f.lock()->profile_id, s.cloud_id);
    EXPECT_EQ(s.saved_profile(), std::nullopt);
  }
}

TEST(ModelSelection, ASaveFailureLeavesHostingStoppedAndTheIdInMemory) {
  selection_fixture s;
  s.host(s.cloud_id);
  // config.json is a folder with something in it: it cannot be replaced.
  fs::create_directories(s.f.dir / "config.json" / "x");
  auto got = s.select(s.tiny.profile_id);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  // The order is stop, then save: the failed save leaves hosting stopped and the new id in memory,
  // and start is never called.
  EXPECT_EQ(s.hosting.seen(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(s.hosting_on());
  EXPECT_EQ(s.f.lock()->profile_id, s.tiny.profile_id);
}

TEST(ModelSelection, AHostingFailureIsPassedOnWithTheSelectionSaved) {
  selection_fixture s;
  // host() is not called, so hosting was off; the start's error text is passed on unchanged.
  s.hosting.start_failure = "add your deepseek API key in Settings first \u2014 the key stays on this machine";
  auto got = s.select(s.cloud_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), *s.hosting.start_failure);
  EXPECT_EQ(s.saved_profile(), s.cloud_id);
  EXPECT_FALSE(s.hosting_on());

  // Without hosting in the build, selection says so after saving.
  s.options.hosting = {};
  auto unavailable = s.select(s.tiny.profile_id);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "the set_hosting command is not available in this build");
  EXPECT_EQ(s.saved_profile(), s.tiny.profile_id);
}

}  // namespace
}  // namespace cvn::desktop
