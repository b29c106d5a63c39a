#include "cvn/desktop/core/hub_access.hpp"

namespace cvn::desktop {

result<std::shared_ptr<tracker_api::tracker_client>, hub_error> open_desktop_hub_client(
    const std::string& tracker, const std::filesystem::path& data_dir,
    telemetry::telemetry& recorder, node_identity_cell& identity) {
  // The identity is loaded before the client is built, as open_hub_client
  // does with its source; its failure keeps its type.
  auto id = identity.get_or_init(data_dir, recorder);
  if (!id) return unexpected(hub_error{hub_errc::identity_failed, {}, std::move(id).error()});
  auto keys = std::make_shared<const identity::key_pair>(id->keys());
  auto source = [&]() -> result<tracker_api::node_identity, std::string> { return keys; };
  auto client = tracker_api::open_hub_client(tracker, data_dir, source);
  if (!client)
    return unexpected(hub_error{hub_errc::client_refused, std::move(client).error(), {}});
  return std::move(*client);
}

}  // namespace cvn::desktop
