#include "cvn/desktop/models/model_catalog.hpp"

#include "cvn/desktop/core/hub_access.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

struct catalog_fetch_call {
  catalog_source source;
  result<std::vector<tracker_api::catalog_profile>, catalog_failure> operator()() const {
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

}  // namespace

asio::awaitable<result<std::vector<tracker_api::catalog_profile>, tracker_api::catalog_error>> read_hub_catalog(
    asio::thread_pool& pool, std::shared_ptr<tracker_api::tracker_client> client, std::string hub_key_hex) {
  client_catalog_call call{std::move(client), std::move(hub_key_hex)};
  co_return co_await run_blocking(pool, std::move(call));
}

result<std::vector<tracker_api::catalog_profile>, catalog_failure> read_active_catalog(const catalog_source& source) {
  auto client = open_desktop_hub_client(source.tracker, source.data_dir, *source.recorder, *source.identity);
  if (!client) return unexpected(catalog_failure{true, std::move(client).error()});
  auto rows = tracker_api::fetch_catalog(**client, source.hub_key_hex);
  if (!rows) return unexpected(catalog_failure{false, tracker_api::display_text(rows.error())});
  return std::move(*rows);
}

asio::awaitable<result<std::vector<tracker_api::catalog_profile>, catalog_failure>> read_active_catalog_on(
    asio::thread_pool& pool, catalog_source source) {
  catalog_fetch_call call{std::move(source)};
  co_return co_await run_blocking(pool, std::move(call));
}

asio::awaitable<result<tracker_api::catalog_profile, std::string>> active_catalog_profile(
    asio::thread_pool& pool, catalog_source source, std::optional<std::string> profile_id) {
  auto rows = co_await read_active_catalog_on(pool, std::move(source));
  if (!rows) co_return unexpected(std::move(rows.error().text));
  if (!profile_id) {
    if (rows->empty()) co_return unexpected(std::string(catalog_empty_text));
    co_return std::move(rows->front());
  }
  for (auto& row : *rows) {
    if (row.profile_id == *profile_id) co_return std::move(row);
  }
  co_return unexpected("profile " + *profile_id + " is not in the active catalog");
}

result<const model_manifest*, std::string> require_local_artifact(const tracker_api::catalog_profile& profile) {
  if (const auto* m = std::get_if<model_manifest>(&profile.manifest)) return m;
  return unexpected(profile.display_name + std::string(cloud_download_suffix));
}

}  // namespace cvn::desktop
