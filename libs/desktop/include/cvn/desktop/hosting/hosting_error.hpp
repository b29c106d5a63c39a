#pragma once
// Why switching hosting on failed. The code says which step refused; the
// fields beside it carry what the step found. The page's text is made only
// when the answer leaves for the page (page_text).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/node/node_error.hpp"
#include "cvn/store/store_error.hpp"
#include "cvn/types/artifact.hpp"

namespace cvn::desktop {

enum class hosting_errc {
  privacy_not_accepted = 1,  // the privacy disclosure is not accepted yet
  engine_missing,            // no engine build next to the program (`engine_path`)
  catalog_failed,            // the catalog lookup failed (`catalog`)
  cloud_key_missing,         // no staged key for the cloud profile's provider (`provider`)
  store_failed,              // the state store did not open (`store`)
  artifact_failed,           // the model file is not in place (`artifact`)
  node_failed,               // the node did not start (`node`)
  identity_failed,           // the node identity did not load (`node`)
  hub_client_failed,         // no hub client could be opened (`hub`)
};

constexpr std::string_view display_text(hosting_errc e) noexcept {
  switch (e) {
    case hosting_errc::privacy_not_accepted: return "the privacy disclosure is not accepted";
    case hosting_errc::engine_missing: return "the engine is not next to the program";
    case hosting_errc::catalog_failed: return "the catalog lookup failed";
    case hosting_errc::cloud_key_missing: return "no cloud key is staged for the provider";
    case hosting_errc::store_failed: return "the state store did not open";
    case hosting_errc::artifact_failed: return "the model file is not in place";
    case hosting_errc::node_failed: return "the node did not start";
    case hosting_errc::identity_failed: return "the node identity did not load";
    case hosting_errc::hub_client_failed: return "no hub client could be opened";
  }
  return "unknown error";
}

struct hosting_error {
  hosting_errc code = hosting_errc::privacy_not_accepted;
  std::filesystem::path engine_path;
  std::string provider;
  std::optional<store::store_error> store;
  std::optional<artifact_error> artifact;
  std::optional<node::node_error> node;  // node_failed, identity_failed
  std::optional<model_catalog_error> catalog;
  std::optional<hub_error> hub;
};

// The text the page shows for `e`.
std::string page_text(const hosting_error& e);

}  // namespace cvn::desktop
