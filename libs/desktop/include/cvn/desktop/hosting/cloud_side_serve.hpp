#pragma once
// The cloud side-serve: when hosting comes on for a local model and a cloud
// provider key is staged, the node also serves the first catalog cloud model
// of that provider to the swarm, on a peer listener and serving loop of its
// own, with the user's key. Its listener's address is neither advertised
// nor registered with the hub, so peers reach it only at that address.
//
// The last step of switching hosting on, under the desktop state's lock; it
// never fails the command. Its outcome is `side_serve_profile_id` and one
// "host.mixed" event (nothing at all when skipped). The serving loop ends
// with the hosting run's stop cell and then stops its listener.

#include <string>
#include <string_view>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

inline constexpr std::string_view event_host_mixed = "host.mixed";
inline constexpr std::string_view side_serve_phase = "cloud_side_serve";
inline constexpr std::string_view no_cloud_key_text = "no cloud key staged";
inline constexpr std::string_view side_serve_bind_text = "cloud side-serve listener failed to bind";

// `inner` is held by the caller, which awaits at once. When the state holds
// a hosting record, the side-serve's listener and executor are added to it.
asio::awaitable<void> run_cloud_side_serve(command_context ctx, desktop_state::locked& inner,
                                           std::string local_profile_id,
                                           broadcast_receiver<bool> stop);

}  // namespace cvn::desktop
