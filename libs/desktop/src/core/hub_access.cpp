#include "cvn/desktop/core/hub_access.hpp"

namespace cvn::desktop {

result<std::shared_ptr<tracker_api::tracker_client>, std::string> open_desktop_hub_client(
    const std::string& tracker, const std::filesystem::path& data_dir, telemetry::telemetry& recorder,
    node_identity_cell& identity) {
  auto source = [&]() -> result<tracker_api::node_identity, std::string> {
    auto id = identity.get_or_init(data_dir, recorder);
    if (!id) return unexpected(std::move(id).error());
    return std::make_shared<const identity::key_pair>(id->keys());
  };
  return tracker_api::open_hub_client(tracker, data_dir, source);
}

}  // namespace cvn::desktop
