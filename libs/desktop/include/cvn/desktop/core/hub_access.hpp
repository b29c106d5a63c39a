#pragma once
// How a command reaches the hub. The desktop state keeps no hub client: each
// operation that talks to the hub builds its own from the `tracker` setting
// it copied, the node identity of the state's identity cell and the saved
// session token, and drops it when it is done, so a changed address or
// token takes effect at the next call.

#include <filesystem>
#include <memory>
#include <string>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// A client for `tracker`. Fails with the identity's failure
// (identity_failed), or with the client's refusal of the address
// (client_refused: plain http to a host that is not loopback). Sends
// nothing. Blocks on the file system the first time the identity is loaded
// and to read session.token: run it on the blocking pool.
result<std::shared_ptr<tracker_api::tracker_client>, hub_error> open_desktop_hub_client(
    const std::string& tracker, const std::filesystem::path& data_dir,
    telemetry::telemetry& recorder, node_identity_cell& identity);

}  // namespace cvn::desktop
