#pragma once
// The hub's signed model catalog as the model library and hosting read it:
// one profile looked up by id (or the first one), the refusal of a cloud
// profile where a model file is needed, and the reading of the whole
// catalog with its failure split into "no client" and "no catalog".
//
// Each lookup asks the hub service for its own client to the `tracker`
// address and the data directory the caller copied out of the state;
// nothing is kept. The catalog is trusted only under that hub service's key
// (the program's built-in key; tests name their fake hub's).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/catalog.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view catalog_empty_text = "catalog has no active profile";
inline constexpr std::string_view cloud_download_suffix =
    " is a cloud model \u2014 it has no local download; join it from the model picker (it serves through your "
    "cloud API key)";

// Where the catalog comes from.
struct catalog_source {
  std::string tracker;
  std::filesystem::path data_dir;
  std::shared_ptr<const hub_service> hub;          // the client and the key
  std::shared_ptr<telemetry::telemetry> recorder;  // for the identity's events
  node_identity_cell* identity = nullptr;
};

enum class model_catalog_errc {
  no_client = 1,   // the hub client could not be opened (`hub`)
  no_catalog,      // the catalog could not be fetched or checked (`catalog`)
  empty,           // catalog_empty_text
  not_in_catalog,  // the asked profile is not there (`detail`: its id)
  cloud_profile,   // a cloud profile where a model file is needed (`detail`: its display name)
};

struct model_catalog_error {
  model_catalog_errc code = model_catalog_errc::no_catalog;
  hub_error hub;                       // no_client
  tracker_api::catalog_error catalog;  // no_catalog
  std::string detail;
};

// no_client: the hub's text; no_catalog: the catalog_error's text
// ("tracker: …" or "catalog entry {id}: {reason}"); empty:
// catalog_empty_text; not_in_catalog: "profile {id} is not in the active
// catalog"; cloud_profile: the display name followed by
// cloud_download_suffix.
std::string display_text(const model_catalog_error& e);

// The active profiles in the hub's order; fails with no_client or
// no_catalog. Blocking (identity, session token, one HTTPS exchange): run
// it on the blocking pool.
result<std::vector<tracker_api::catalog_profile>, model_catalog_error> read_active_catalog(
    const catalog_source& source);

// The catalog read through `client` and trusted only under `hub_key_hex`
// (hub_service::key_hex), on `pool` (one HTTPS exchange); the caller resumes
// on its own executor.
asio::awaitable<result<std::vector<tracker_api::catalog_profile>, tracker_api::catalog_error>> read_hub_catalog(
    asio::thread_pool& pool, std::shared_ptr<tracker_api::tracker_client> client, std::string hub_key_hex);

// read_active_catalog on `pool`; the caller resumes on its own executor.
asio::awaitable<result<std::vector<tracker_api::catalog_profile>, model_catalog_error>>
read_active_catalog_on(asio::thread_pool& pool, catalog_source source);

// The catalog's first profile whose id equals `profile_id` byte for byte,
// or its first profile when none is asked for. Fails with the client or
// catalog failure, empty, or not_in_catalog.
asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> active_catalog_profile(
    asio::thread_pool& pool, catalog_source source, std::optional<std::string> profile_id);

// The profile's model manifest, or cloud_profile.
result<const model_manifest*, model_catalog_error> require_local_artifact(
    const tracker_api::catalog_profile& profile);

}  // namespace cvn::desktop
