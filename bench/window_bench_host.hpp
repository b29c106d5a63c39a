#pragma once
// What the window program's benchmarks share: the program's environment on a
// virtual display, a data directory in which hosting resumes at start, the
// stand-in hub in the benchmark's own process, and the program's close.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/artifact_local_path.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/types/model_manifest.hpp"
#include "local_hub.hpp"
#include "x11_session.hpp"

namespace cvn::bench {

namespace fs = std::filesystem;

inline double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The program's environment: its data under `home` on `display`; no update
// check, the system resolver, and the model hub `model_hub` when given.
inline void set_environment(const fs::path& home, const std::string& display, const std::string& model_hub) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("CVN_DNS", "system", 1);
  ::setenv("CVN_NO_AUTOUPDATE", "1", 1);
  if (model_hub.empty()) {
    ::unsetenv("CVN_MODEL_HUB_URL");
  } else {
    ::setenv("CVN_MODEL_HUB_URL", model_hub.c_str(), 1);
  }
}

// Closes the window as its user does and waits for the program to end.
inline void close_and_wait(desktop::test::xvfb_session& x, testkit::child_process& app) {
  if (auto w = desktop::test::find_window(x.display(), std::string(desktop::main_window_title))) {
    desktop::test::request_close(x.display(), w->id);
  }
  if (!testkit::wait_until([&] { return !app.running(); }, std::chrono::seconds(60)))
    throw std::runtime_error("the program did not end");
}

// The stand-in hub with `key` in this process, serving the tiny model:
// its catalog, membership with every device approved at once, its public
// statistics, and the model file.
struct stand_in_hub {
  local_hub::served_model model;
  testkit::fake_hub hub;
  testkit::hub_membership members;
  testkit::fake_model_hub files;

  explicit stand_in_hub(const identity::key_pair& key)
      : model(tiny_model()),
        hub(std::nullopt, testkit::fake_hub_options{{}, key, 0}),
        members(local_hub::install_membership_routes(hub)) {
    local_hub::install_catalog_route(hub, {model});
    local_hub::install_stats_route(hub, members);
    files.serve(local_hub::hub_file(model));
  }

 private:
  static local_hub::served_model tiny_model() {
    auto engine = local_hub::pinned_engine_build();
    if (!engine) throw std::runtime_error(engine.error());
    auto model = local_hub::describe_model(testkit::tiny_model_path(), *engine);
    if (!model) throw std::runtime_error(model.error());
    return std::move(*model);
  }
};

// A data directory in which hosting resumes at start with the tiny model:
// the privacy disclosure accepted, the model selected and on disk, the
// autostart marker set.
inline void prepare_hosting(const fs::path& data, const std::string& hub_url, const local_hub::served_model& model) {
  fs::create_directories(data);
  auto [recorder, events] = telemetry::new_memory_telemetry();
  auto identity = node::load_or_create_identity(data, *recorder);
  if (!identity) throw std::runtime_error("no identity");
  auto store = store::open_state_store(data / "state.sqlite", &identity::now_rfc3339);
  if (!store || !store->record_license_acceptance(desktop::installation_id_of(*identity), "privacy-gate")) {
    throw std::runtime_error("the consent cannot be recorded");
  }
  std::ofstream(data / "config.json") << nlohmann::json{{"tracker", hub_url}, {"profile_id", model.profile_id}}.dump();
  auto manifest = read_model_manifest(model.manifest);
  if (!manifest) throw std::runtime_error("the tiny model's manifest does not read");
  auto path = node::artifact_local_path(data, *manifest);
  if (!path) throw std::runtime_error("no place for the model file");
  fs::create_directories(path->parent_path());
  fs::copy_file(model.file, *path, fs::copy_options::overwrite_existing);
  std::ofstream(data / "hosting.autostart");
}

}  // namespace cvn::bench
