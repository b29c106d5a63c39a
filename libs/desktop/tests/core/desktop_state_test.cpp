/*
 * Tests build_desktop_state: what the desktop state holds after starting on an empty or configured
 * data directory, how config.json is read, how the privacy flag follows the consent recorded for
 * the current identity, and how a broken identity seed is handled. The fixture keeps one temporary
 * data directory and one identity cell, and snapshot takes the state's lock through a coroutine
 * and copies the inner record out, so assertions look at a plain value.
 */
#include "cvn/desktop/core/desktop_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cvn/identity/timestamp.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view desktop_state_def = "https://hub.example";

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each build gets a fresh identity cell, as a fresh process would.
struct desktop_state_fixture {
  testkit::temp_dir dir;
  node_identity_cell cell;
  std::shared_ptr<desktop_state> build() {
    // The last option is left empty, so the assistant gap comes from the default source;
    // AssistantGapComesFromItsSettings passes a function instead.
    return build_desktop_state(build_options{dir.path(), std::string(desktop_state_def), &cell, {}});
  }
  desktop_inner snapshot(desktop_state& s) {
    // The lock is held only until this function returns, after the inner record has been copied.
    auto locked = testkit::run_to_end(s.lock());
    return *locked;
  }
};

TEST(DesktopState, NoConfigGivesEveryDefault) {
  desktop_state_fixture f;
  auto state = f.build();
  auto in = f.snapshot(*state);
  EXPECT_EQ(in.data_dir, f.dir.path());
  EXPECT_EQ(in.tracker, desktop_state_def);
  EXPECT_FALSE(in.profile_id);
  EXPECT_TRUE(in.allow_swarm_pairing && in.allow_content_carriage && in.allow_cross_check);
  EXPECT_EQ(in.preset, execution_preset::fast);
  EXPECT_FALSE(in.composed_unlock || in.assistant_acknowledged);
  EXPECT_TRUE(in.assistant_enabled);
  EXPECT_FALSE(in.privacy_accepted);
  EXPECT_FALSE(in.assistant);
  EXPECT_EQ(in.assistant_gap, "not_hosting");
  EXPECT_EQ(in.updater.phase, update_phase::idle);
  EXPECT_FALSE(in.hosting || in.census_counts || in.lease_cache);
  EXPECT_TRUE(in.chat_history.empty());
  // Hardware information is not gathered at start, so peek finds nothing yet.
  EXPECT_FALSE(state->hardware.peek());
  // The start wrote the log and the identity, and no config.json.
  EXPECT_NE(read_file(f.dir / "logs/node.jsonl").find("\"identity.created\""), std::string::npos);
  EXPECT_EQ(fs::file_size(f.dir / "identity.seed"), 32u);
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));
}

TEST(DesktopState, ConfigFileIsReadButNeverWritten) {
  struct config_case {
    const char* name;
    std::string text;
    std::string tracker;
    bool composed;
  };
  const std::vector<config_case> cases = {
      {"valid_with_extra_key", R"({"mine":1,"tracker":"https://h.example","composed_unlock":true})",
       "https://h.example", true},
      {"rejected_whole", R"({"tracker":"https://h.example","composed_unlock":"yes"})", std::string(desktop_state_def), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_state_fixture f;
    write_file(f.dir / "config.json", c.text);
    auto in = f.snapshot(*f.build());
    EXPECT_EQ(in.tracker, c.tracker);
    EXPECT_EQ(in.composed_unlock, c.composed);
    // In both cases the file on disk is left exactly as written.
    EXPECT_EQ(read_file(f.dir / "config.json"), c.text);
  }
}

TEST(DesktopState, PrivacyFlagFollowsTheConsentOfThisIdentity) {
  desktop_state_fixture f;
  {
    auto first = f.build();
    EXPECT_FALSE(f.snapshot(*first).privacy_accepted);
  }
  // Record the consent the way accept_privacy does, for the identity of the run.
  auto id = f.cell.get_or_init(f.dir.path(), *telemetry::new_memory_telemetry().first);
  ASSERT_TRUE(id);
  {
    // The store is opened and closed inside its own scope, so the acceptance is written before the
    // next build reads it.
    auto store = store::open_state_store(f.dir / "state.sqlite", &identity::now_rfc3339);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->record_license_acceptance(installation_id_of(*id), privacy_gate_profile));
  }
  {
    // A fresh cell makes the rebuild read the identity from disk again, as a restart would.
    node_identity_cell fresh;
    auto again = build_desktop_state(build_options{f.dir.path(), std::string(desktop_state_def), &fresh, {}});
    EXPECT_TRUE(f.snapshot(*again).privacy_accepted);
  }
  // A new identity does not inherit the old one's consent.
  fs::remove(f.dir / "identity.seed");
  node_identity_cell fresh;
  auto renewed = build_desktop_state(build_options{f.dir.path(), std::string(desktop_state_def), &fresh, {}});
  EXPECT_FALSE(f.snapshot(*renewed).privacy_accepted);
}

TEST(DesktopState, BadIdentityStillBuildsAndKeepsItsFailure) {
  desktop_state_fixture f;
  // A 5-byte seed cannot be loaded, yet build still returns a state, with privacy not accepted.
  write_file(f.dir / "identity.seed", "short");
  auto state = f.build();
  EXPECT_FALSE(f.snapshot(*state).privacy_accepted);
  auto recorder = telemetry::new_memory_telemetry().first;
  auto first = f.cell.get_or_init(f.dir.path(), *recorder);
  ASSERT_FALSE(first);
  EXPECT_NE(node::display_text(first.error()).find("has 5 bytes; expected exactly 32"),
            std::string::npos);
  // Mending the file does not help until the process restarts.
  fs::remove(f.dir / "identity.seed");
  // The cell keeps the first failure, so even after the bad file is removed get_or_init returns
  // the same error instead of creating a new seed.
  auto later = f.cell.get_or_init(f.dir.path(), *recorder);
  ASSERT_FALSE(later);
  EXPECT_EQ(node::display_text(later.error()), node::display_text(first.error()));
}

TEST(DesktopState, AssistantGapComesFromItsSettings) {
  desktop_state_fixture f;
  // The settings function receives a path and returns the gap text, which is copied into
  // assistant_gap unchanged.
  auto state = build_desktop_state(build_options{f.dir.path(), std::string(desktop_state_def), &f.cell,
                                                 [](const fs::path&) { return std::string("disabled"); }});
  EXPECT_EQ(f.snapshot(*state).assistant_gap, "disabled");
}

}  // namespace
}  // namespace cvn::desktop
