/*
 * Runs the family engine preparation against a rig of its own temporary data and program folders,
 * the tiny test model and a scripted drafting runtime whose prompt tokens become the pin. The
 * rig's governor hook records each ask and then throws, runs the real governor task with an
 * unarmed memory cap, or returns a fixed admitting or refusing verdict, as its flags choose. The
 * first cases check a full success and a run that refuses content carriage. A table of failing
 * checks then arranges one failure per fresh rig and requires the status to be off, nothing left
 * to serve with, and exactly one fallback warning. The last case checks which engine folders are
 * tried, and in what order, for each backend name.
 */
#include "cvn/desktop/family/family_engine_preparation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "chat_fakes.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/desktop/family/family_prompt_pin.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/telemetry/event_sink.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ids = std::vector<std::uint32_t>;
using json = nlohmann::json;

// Writes the text byte for byte, truncating any earlier contents.
void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keeps the memory cap unarmed: the test process is not an engine.
class unarmed_cap final : public resource::tree_cap_enforcer {
 public:
  // Whatever limit is asked, arming reports not enforced, so no cap is placed on the test process.
  resource::enforcement arm(std::uint64_t) override { return resource::not_enforced{"test_unarmed"}; }
};

// What the governor was asked.
struct governor_ask {
  // Empty when no GPU is described; with a GPU of 8192 it is 8192 × 1,000,000 bytes.
  std::optional<std::uint64_t> vram;
  // The model's size in bytes as passed in the inputs.
  std::uint64_t weights = 0;
  // True only when the engine backend chooses a GPU folder first, as the folder-order test shows.
  bool gpu = false;
};

// One hosting start's preparation over a program folder of its own (engine
// bundles beside the program) and a data directory of its own.
struct preparation_rig {
  preparation_rig() {
    std::tie(recorder_, log_) = telemetry::new_memory_telemetry();
    in_.data_dir = data_.path();
    in_.profile_id = "tiny-p1";
    in_.model_path = testkit::tiny_model_path();
    in_.model_bytes = fs::file_size(in_.model_path);
    in_.engine_backend = "cpu";
    in_.hub_key = identity::key_pair::from_seed(identity::ed25519_seed{}).verifying();
    // The runtime's script holds prompt tokens 100 to 103, which the success case expects as the
    // pinned prompt.
    in_.engine = std::make_shared<test::drafting_runtime>(test::model_script{{100, 101, 102, 103}, "x"});
    // An admitting verdict: the machine's real headroom is no part of these cases.
    verdict_ = resource::admission_verdict{};
  }
  // Joins the blocking pool before any member is destroyed, so no pool work outlives the
  // directories and telemetry it uses.
  ~preparation_rig() { pool_.join(); }

  // engine/ beside the program is this build's pinned bundle.
  void place_engine_bundle() { fs::create_directory_symlink(testkit::engine_dir(), prog_ / "engine"); }

  // Builds fresh services on each call; the governor hook records the ask before any flag is
  // checked, so asked_ grows even when it throws, and the whole preparation must finish within 120
  // s.
  family_engine_preparation prepare() {
    family_preparation_services s;
    s.recorder = recorder_;
    s.blocking = &pool_;
    s.identity_cell = &identity_;
    s.engine_dirs = engine_search_dirs{std::nullopt, prog_.path()};
    s.governor = [this](std::optional<std::uint64_t> vram, std::uint64_t weights, bool gpu) {
      asked_.push_back({vram, weights, gpu});
      if (governor_throws_) throw std::runtime_error("sampler thread lost");
      // The real governor sizes the weights itself, which is how a zero model size reaches
      // weights_not_positive.
      if (real_governor_) return resource::family_governor_task(vram, weights, gpu, std::make_unique<unarmed_cap>());
      return verdict_;
    };
    return testkit::run_coro(ioc_, prepare_family_engine(in_, std::move(s)), 120s);
  }

  // Parses each log line as JSON and keeps those whose event equals name.
  std::vector<json> events(std::string_view name) const {
    std::vector<json> out;
    for (const auto& line : log_->lines()) {
      auto j = json::parse(line);
      if (j["event"] == name) out.push_back(std::move(j));
    }
    return out;
  }

  testkit::temp_dir data_;
  testkit::temp_dir prog_;
  asio::io_context ioc_;
  asio::thread_pool pool_{2};
  node_identity_cell identity_;
  std::shared_ptr<telemetry::telemetry> recorder_;
  std::shared_ptr<telemetry::memory_log> log_;
  family_preparation_inputs in_;
  resource::admission_verdict verdict_;
  // Read at the moment the governor is asked, so a row's arrange step may set it after
  // construction.
  bool real_governor_ = false;
  bool governor_throws_ = false;
  // Accumulates across prepare() calls on one rig; callers clear it when they reuse the rig.
  std::vector<governor_ask> asked_;
};

// Success cases use the inherited rig; the failing-check case builds a fresh rig per row so flags
// do not carry over.
class FamilyPreparation : public ::testing::Test, protected preparation_rig {
 protected:
  // A check the preparation makes, how a rig is arranged to fail it, and
  // what the preparation then answers and logs.
  struct failing_check {
    const char* name;
    std::function<void(preparation_rig&)> arrange;
    std::string reason;
    std::optional<std::string> detail_prefix;   // of the status detail; none: absent
    std::optional<std::string> governor_label;  // of the status
    json fields;  // the warning's fields beyond ts, level, event, reason; null: checked below
    // The rows show the order of checks: identity fails before the governor is asked, and the pin
    // file already exists when the bundle search fails.
    bool governor_asked;
    bool pin_file_after;
  };

  // The checks, each failing on a rig of its own.
  static std::vector<failing_check> failing_checks() {
    // The prefix shared by the two rows whose failure comes from the engine adapter.
    const std::string adapter = "http transport failure: capi-adapter: ";
    return {
        {"identity",
         [](preparation_rig& t) { fs::create_directory(t.data_.path() / "identity.seed"); },
         "verifier_identity_unavailable", std::nullopt, std::nullopt, json::object(), false, false},
        {"governor_task_failed",
         [](preparation_rig& t) { t.governor_throws_ = true; },
         "governor_unavailable",
         "resource governor task failed: sampler thread lost",
         std::nullopt,
         {{"detail", "resource governor task failed: sampler thread lost"}},
         true,
         false},
        {"no_model_file",
         [](preparation_rig& t) {
           // An empty model path with zero bytes, judged by the real governor.
           t.real_governor_ = true;
           t.in_.model_path.clear();
           t.in_.model_bytes = 0;
         },
         "resource_ceiling", "", "weights_not_positive", nullptr, true, false},
        {"ram_ceiling_without_gaps",
         [](preparation_rig& t) {
           // A scripted refusal with no gaps, so the warning's gaps field is empty.
           t.verdict_.refused = true;
           t.verdict_.refusal =
               resource::admission_refusal{resource::refusal_kind::ram_ceiling, std::nullopt};
         },
         "resource_ceiling", "", "ram_ceiling", nullptr, true, false},
        {"pin_file_not_strict",
         [](preparation_rig& t) { write_all(t.data_.path() / family_pin_file_name, "1 two 3\n"); },
         "family_prompt_unpinned",
         std::nullopt,
         std::nullopt,
         {{"file", "family-prompt-tokens.txt"},
          {"detail", std::string(family_pin_unparsable_text)}},
         true,
         true},
        {"no_bundle", [](preparation_rig&) {}, "engine_bridge_failed",
         "malformed runtime response: no C-API engine bundle among ", std::nullopt, nullptr, true,
         true},
        {"bundle_fails_its_pins",
         [](preparation_rig& t) {
           // The files a bundle needs are present, but the library does not match its pins.
           fs::create_directory(t.prog_.path() / "engine");
           write_all(t.prog_.path() / "engine" / "llama-server", "#!/bin/sh\n");
           write_all(t.prog_.path() / "engine" / "libllama.so", "not the pinned library");
         },
         "engine_bridge_failed", adapter + "pins check: ", std::nullopt, nullptr, true, true},
        {"model_load_failed",
         [](preparation_rig& t) {
           // A valid bundle, but a model path that does not exist, so loading fails after the pin
           // checks.
           t.place_engine_bundle();
           t.in_.model_path = t.data_.path() / "missing.gguf";
         },
         "engine_bridge_failed", adapter + "model load: ", std::nullopt, nullptr, true, true},
    };
  }

  // The status is off with the check's reason, and nothing is left to serve
  // with.
  static void check_the_status_is_off(const failing_check& r, const preparation_rig& t,
                                      const family_engine_preparation& got) {
    EXPECT_EQ(got.status.state, "off");
    EXPECT_EQ(got.status.reason, r.reason);
    if (!r.detail_prefix) {
      // The streamed text is evaluated only on failure, when detail is set.
      EXPECT_FALSE(got.status.detail) << *got.status.detail;
    } else {
      ASSERT_TRUE(got.status.detail);
      // rfind at position 0 is a starts-with test; an empty prefix accepts any detail, so those
      // rows only require one to be present.
      EXPECT_EQ(got.status.detail->rfind(*r.detail_prefix, 0), 0U) << *got.status.detail;
    }
    EXPECT_EQ(got.status.governor_label, r.governor_label);
    EXPECT_FALSE(got.status.disclosure);
    EXPECT_FALSE(got.status.pin);
    EXPECT_FALSE(got.status.carriage);
    EXPECT_EQ(got.status.lease_roster_peers, 0U);
    EXPECT_FALSE(got.serving);
    EXPECT_FALSE(got.engine);
    // Compares whether the governor was asked at all with the row's expectation.
    EXPECT_EQ(!t.asked_.empty(), r.governor_asked);
    EXPECT_EQ(fs::exists(t.data_.path() / family_pin_file_name), r.pin_file_after);
  }

  // The log holds exactly one warning, with the check's reason and fields,
  // and no family enabled.
  static void check_the_one_warning(const failing_check& r, const preparation_rig& t,
                                    const family_engine_preparation& got) {
    auto fallbacks = t.events("family.fallback");
    ASSERT_EQ(fallbacks.size(), 1U);
    auto& ev = fallbacks[0];
    EXPECT_EQ(ev["level"], "warn");
    EXPECT_EQ(ev["reason"], r.reason);
    if (r.fields.is_object()) {
      for (const auto& [k, v] : r.fields.items()) EXPECT_EQ(ev[k], v) << k;
      // Four members are always there (ts, level, event, reason), so a row with one extra field
      // expects five in all; rows with null fields skip this exact-size check.
      EXPECT_EQ(ev.size(), 4 + r.fields.size());
    }
    if (r.reason == "engine_bridge_failed") {
      // The log redacts the digests the text may hold; its start is the same.
      EXPECT_EQ(ev["error"].get<std::string>().rfind(*r.detail_prefix, 0), 0U) << ev["error"];
    }
    if (r.reason == "resource_ceiling") {
      EXPECT_EQ(ev["governor_reason"], *r.governor_label);
      // The real governor lists its one gap; the scripted verdict none.
      EXPECT_EQ(ev["gaps"], *r.governor_label == "weights_not_positive" ? "kv_unmodeled" : "");
      EXPECT_EQ(ev["detail"], *got.status.detail);
      EXPECT_TRUE(ev.contains("enforcement"));
    }
    EXPECT_TRUE(t.events("family.enabled").empty());
  }
};

TEST_F(FamilyPreparation, LoadsThePinnedBundleAndReportsTheFamilyOn) {
  place_engine_bundle();
  auto got = prepare();

  // On failure the message shows why preparation switched the family off.
  ASSERT_EQ(got.status.state, "on") << got.status.reason.value_or("") << ": " << got.status.detail.value_or("");
  EXPECT_FALSE(got.status.reason);
  EXPECT_FALSE(got.status.detail);
  EXPECT_FALSE(got.status.governor_label);
  // Only the CPU backend was requested, and batch verification reports a window of 32.
  EXPECT_EQ(got.status.disclosure, (json{{"backend", "cpu"}, {"batch_verify", true}, {"batch_window_max", 32}}));
  EXPECT_EQ(got.status.lease_roster_peers, 0U);
  const ids pinned{100, 101, 102, 103};
  // The pin covers the four scripted prompt tokens and carries their hash.
  EXPECT_EQ(got.status.pin, (family_pin{"auto family-prompt-v1", "family-prompt-v1", 4, family_pin_hash(pinned)}));
  EXPECT_EQ(got.status.carriage, (family_carriage{true, std::string(family_carriage_on_text)}));

  ASSERT_TRUE(got.serving);
  ASSERT_TRUE(got.engine);
  // The serving part and the engine share one verify source, so peers are checked against the
  // engine that was prepared.
  EXPECT_EQ(got.serving->engine_source, got.engine->verify_source);
  EXPECT_EQ(got.serving->config.profile_id, "tiny-p1");
  EXPECT_FALSE(got.serving->config.carriage_refused);
  ASSERT_TRUE(got.serving->config.identity);
  EXPECT_EQ(got.serving->roster->size(), 0U);
  const auto& family = std::get<node::family_engine>(got.engine->verify_source->form);
  EXPECT_EQ(family.pinned_prompt, pinned);
  EXPECT_EQ(family.backend, engine_backend::cpu);
  EXPECT_EQ(family.profile_id, "tiny-p1");

  // The source opens a verify engine prefilled with the pin.
  auto bridge = testkit::run_coro(ioc_, node::open_verify_engine(got.engine->verify_source, std::nullopt), 60s);
  ASSERT_TRUE(bridge) << runtime::display_text(bridge.error());

  ASSERT_EQ(asked_.size(), 1U);
  // No GPU was described, so no VRAM figure reaches the governor.
  EXPECT_FALSE(asked_[0].vram);
  EXPECT_EQ(asked_[0].weights, in_.model_bytes);
  EXPECT_FALSE(asked_[0].gpu);

  EXPECT_TRUE(events("family.fallback").empty());
  ASSERT_EQ(events("family.pin").size(), 1U);
  auto ready = events("family.engine_ready");
  ASSERT_EQ(ready.size(), 1U);
  EXPECT_EQ(ready[0]["backend"], "cpu");
  // Telemetry fields are logged as strings, so numbers and booleans are compared as text.
  EXPECT_EQ(ready[0]["batch_window_max"], "32");
  EXPECT_EQ(ready[0]["batch_verify"], "true");
  auto enabled = events("family.enabled");
  ASSERT_EQ(enabled.size(), 1U);
  EXPECT_EQ(enabled[0]["profile"], "tiny-p1");
  EXPECT_EQ(enabled[0]["lease_path"], "presented_at_session_open");
  EXPECT_EQ(enabled[0]["lease_roster_peers"], "0");
}

TEST_F(FamilyPreparation, RefusingCarriageStillServesButTellsPeers) {
  place_engine_bundle();
  in_.content_carriage_allowed = false;
  // The GPU's 8192 reaches the governor scaled by 1,000,000, as checked below.
  in_.hardware.gpu = resource::gpu_device{"test gpu", 8192};
  auto got = prepare();
  ASSERT_EQ(got.status.state, "on") << got.status.detail.value_or("");
  EXPECT_EQ(got.status.carriage, (family_carriage{false, std::string(family_carriage_off_text)}));
  ASSERT_TRUE(got.serving);
  EXPECT_TRUE(got.serving->config.carriage_refused);
  ASSERT_EQ(asked_.size(), 1U);
  EXPECT_EQ(asked_[0].vram, std::uint64_t{8192} * 1'000'000);
}

// Each check that fails switches the family off with its reason and exactly
// one warning, and leaves neither a serving part nor an engine source.
TEST_F(FamilyPreparation, FailsClosedAtTheFirstFailingCheck) {
  // Every row runs on its own rig; ASSERT_NO_FATAL_FAILURE stops the loop at the first row whose
  // checks fail fatally.
  for (const auto& r : failing_checks()) {
    SCOPED_TRACE(r.name);
    preparation_rig t;
    r.arrange(t);
    auto got = t.prepare();
    ASSERT_NO_FATAL_FAILURE(check_the_status_is_off(r, t, got));
    ASSERT_NO_FATAL_FAILURE(check_the_one_warning(r, t, got));
  }
}

TEST_F(FamilyPreparation, NamesTheCandidateFoldersInTheOrderTried) {
  // A GPU server without the library, and a CPU folder whose library is a
  // directory: neither is a bundle.
  fs::create_directories(prog_ / "engine-vulkan");
  // A GPU server with no library beside it.
  write_all(prog_ / "engine-vulkan" / "llama-server", "");
  // The library path is a directory, so this folder is not a bundle either.
  fs::create_directories(prog_ / "engine" / "libllama.so");
  const std::string gpu = (prog_ / "engine-vulkan").string();
  const std::string cpu = (prog_ / "engine").string();
  const std::string tail = " \u2014 the family engine needs a pinned bundle with the C-API library";
  struct row {
    const char* backend;
    std::string folders;
    bool gpu_asked;
  };
  // Only the exact lowercase "vulkan" tries the GPU folder first and asks the governor about a
  // GPU; "Vulkan" is treated like "cpu".
  for (const auto& r : {row{"vulkan", gpu + ", " + cpu, true}, row{"Vulkan", cpu + ", " + gpu, false},
                        row{"cpu", cpu + ", " + gpu, false}}) {
    SCOPED_TRACE(r.backend);
    // The fixture's rig is reused across rows, so earlier asks are cleared.
    asked_.clear();
    in_.engine_backend = r.backend;
    auto got = prepare();
    EXPECT_EQ(got.status.detail,
              "malformed runtime response: no C-API engine bundle among " + r.folders + tail);
    ASSERT_EQ(asked_.size(), 1U);
    EXPECT_EQ(asked_[0].gpu, r.gpu_asked);
  }
}

}  // namespace
}  // namespace cvn::desktop
