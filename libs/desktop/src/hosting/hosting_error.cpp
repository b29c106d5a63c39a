/*
 * Turns a hosting error into the text shown on the page. Each code uses the detail its error
 * carries when that is present, and the generic text for the code otherwise.
 */
#include "cvn/desktop/hosting/hosting_error.hpp"

#include "cvn/desktop/hosting/hosting.hpp"
#include "cvn/desktop/models/model_library.hpp"

namespace cvn::desktop {

std::string page_text(const hosting_error& e) {
  switch (e.code) {
    case hosting_errc::privacy_not_accepted: return std::string(privacy_first_text);
    case hosting_errc::engine_missing: return engine_missing_text(e.engine_path);
    case hosting_errc::catalog_failed:
      // Catalog and artifact details get a prefix naming their source, e.g. "catalog: " before the
      // catalog's own text; store, node and hub details are shown bare.
      return e.catalog ? "catalog: " + display_text(*e.catalog) : std::string(display_text(e.code));
    case hosting_errc::cloud_key_missing: return cloud_key_missing_text(e.provider);
    case hosting_errc::store_failed:
      return e.store ? store::display_text(*e.store) : std::string(display_text(e.code));
    case hosting_errc::artifact_failed:
      return e.artifact ? "artifact: " + display_text(*e.artifact) : std::string(display_text(e.code));
    case hosting_errc::node_failed:
      return e.node ? node::display_text(*e.node) : std::string(display_text(e.code));
    case hosting_errc::identity_failed:
      // Identity failures carry their cause in the node field, just as node failures do.
      return e.node ? node::display_text(*e.node) : std::string(display_text(e.code));
    case hosting_errc::hub_client_failed:
      return e.hub ? display_text(*e.hub) : std::string(display_text(e.code));
  }
  // Reached only for a code value outside the enumerators handled above.
  return std::string(display_text(e.code));
}

}  // namespace cvn::desktop
