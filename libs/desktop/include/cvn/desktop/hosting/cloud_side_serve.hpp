#pragma once
// The cloud side-serve: when hosting comes on for a local model and a cloud
// provider key is staged, the node also serves the first catalog cloud model
// of that provider to the swarm, on a peer listener and serving loop of its
// own, with the user's key. Its listener's address is neither advertised
// nor registered with the hub, so peers reach it only at that address.
//
// The last step of switching hosting on, under hosting's switch; it never
// fails the command. Its outcome is the side-served profile id (hosting
// stores it as `side_serve_profile_id`) and one "host.mixed" event (nothing
// at all when skipped). The serving loop ends with the hosting run's stop
// cell and then stops its listener.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

struct hosting_record;

inline constexpr std::string_view event_host_mixed = "host.mixed";
inline constexpr std::string_view side_serve_phase = "cloud_side_serve";
inline constexpr std::string_view no_cloud_key_text = "no cloud key staged";
inline constexpr std::string_view side_serve_bind_text = "cloud side-serve listener failed to bind";

struct cloud_side_serve_inputs {
  std::filesystem::path data_dir;
  std::string tracker;
  bool allow_swarm_pairing = true;
  std::string local_profile_id;
  broadcast_receiver<bool> stop;  // the hosting run's
  // The run's record; the side-serve's listener is added to it.
  std::shared_ptr<hosting_record> record;
};

// The side-served profile id, or nothing when skipped or failed.
asio::awaitable<std::optional<std::string>> run_cloud_side_serve(command_context ctx,
                                                                 cloud_side_serve_inputs in);

}  // namespace cvn::desktop
