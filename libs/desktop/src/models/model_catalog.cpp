/*
 * Reads the tracker's active model catalog and turns its failures into display text.
 * read_active_catalog opens a client through the hub service and fetches the catalog with the
 * hub's key. read_active_catalog_on and read_hub_catalog run blocking fetches like this on a
 * thread pool. active_catalog_profile picks one profile from the rows, and require_local_artifact
 * accepts only profiles whose manifest is a local model manifest.
 */
#include "cvn/desktop/models/model_catalog.hpp"

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

struct catalog_fetch_call {
  catalog_source source;
  result<std::vector<tracker_api::catalog_profile>, model_catalog_error> operator()() const {
    return read_active_catalog(source);
  }
};

struct client_catalog_call {
  std::shared_ptr<tracker_api::tracker_client> client;
  std::string hub_key_hex;
  result<std::vector<tracker_api::catalog_profile>, tracker_api::catalog_error> operator()() const {
    return tracker_api::fetch_catalog(*client, hub_key_hex);
  }
};

// Only the code and the detail are set; the hub and catalog errors keep their default values.
model_catalog_error catalog_error_of(model_catalog_errc code, std::string detail) {
  return {code, {}, {}, std::move(detail)};
}

}  // namespace

// Each code reads its own field: no_client uses hub, no_catalog uses catalog, and not_in_catalog
// and cloud_profile use detail, which holds a profile id or a display name respectively.
std::string display_text(const model_catalog_error& e) {
  switch (e.code) {
    case model_catalog_errc::no_client:
      return display_text(e.hub);
    case model_catalog_errc::no_catalog:
      return tracker_api::display_text(e.catalog);
    case model_catalog_errc::empty:
      return std::string(catalog_empty_text);
    case model_catalog_errc::not_in_catalog:
      return "profile " + e.detail + " is not in the active catalog";
    case model_catalog_errc::cloud_profile:
      return e.detail + std::string(cloud_download_suffix);
  }
  // Reached only for a code value outside the listed cases.
  return "unknown error";
}

asio::awaitable<result<std::vector<tracker_api::catalog_profile>, tracker_api::catalog_error>> read_hub_catalog(
    asio::thread_pool& pool, std::shared_ptr<tracker_api::tracker_client> client, std::string hub_key_hex) {
  client_catalog_call call{std::move(client), std::move(hub_key_hex)};
  co_return co_await run_blocking(pool, std::move(call));
}

result<std::vector<tracker_api::catalog_profile>, model_catalog_error> read_active_catalog(
    const catalog_source& source) {
  auto client =
      source.hub->open_client(source.tracker, source.data_dir, *source.recorder, *source.identity);
  if (!client)
    return unexpected(
        model_catalog_error{model_catalog_errc::no_client, std::move(client).error(), {}, {}});
  auto rows = tracker_api::fetch_catalog(**client, source.hub->key_hex());
  if (!rows)
    return unexpected(
        model_catalog_error{model_catalog_errc::no_catalog, {}, std::move(rows).error(), {}});
  return std::move(*rows);
}

asio::awaitable<result<std::vector<tracker_api::catalog_profile>, model_catalog_error>>
read_active_catalog_on(asio::thread_pool& pool, catalog_source source) {
  catalog_fetch_call call{std::move(source)};
  co_return co_await run_blocking(pool, std::move(call));
}

// With no profile id, the first row is chosen, and an empty catalog is an error. With an id, the
// first row whose profile_id equals it is returned, so any later duplicates are never seen.
asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> active_catalog_profile(
    asio::thread_pool& pool, catalog_source source, std::optional<std::string> profile_id) {
  auto rows = co_await read_active_catalog_on(pool, std::move(source));
  if (!rows) co_return unexpected(std::move(rows).error());
  if (!profile_id) {
    if (rows->empty()) co_return unexpected(catalog_error_of(model_catalog_errc::empty, {}));
    co_return std::move(rows->front());
  }
  for (auto& row : *rows) {
    if (row.profile_id == *profile_id) co_return std::move(row);
  }
  co_return unexpected(catalog_error_of(model_catalog_errc::not_in_catalog, *profile_id));
}

result<const model_manifest*, model_catalog_error> require_local_artifact(
    const tracker_api::catalog_profile& profile) {
  // A profile whose manifest holds any other alternative is refused, and the error names it by
  // display_name.
  if (const auto* m = std::get_if<model_manifest>(&profile.manifest)) return m;
  return unexpected(catalog_error_of(model_catalog_errc::cloud_profile, profile.display_name));
}

}  // namespace cvn::desktop
