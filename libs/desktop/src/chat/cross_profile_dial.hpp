#pragma once
// What the cross-check and cross-family chat share on their way to a peer
// of another model: the lease id, the hub client and node identity, the
// dial address of a candidate, the request ids and the one cached remote
// dial of the desktop state.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/chat/swarm_request.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop::detail {

// Peer ids are shown and keyed by their first 12 characters.
inline constexpr std::size_t peer_label_chars = 12;

// lease.id in the data directory, trimmed; none when it is missing,
// unreadable, not UTF-8 or blank. Blocking.
std::optional<std::string> read_lease_id_file(const std::filesystem::path& data_dir);

// The node identity and a hub client, each as far as it could be made.
struct hub_access_outcome {
  std::optional<node::node_identity> identity;
  std::shared_ptr<tracker_api::tracker_client> hub;  // null: it could not be opened
  std::optional<std::string> lease_id;
};

// Loads the identity through the state's cell, opens a client for the hub
// at `hub` through `service` and reads lease.id, on `blocking`.
asio::awaitable<hub_access_outcome> open_cross_profile_access(
    std::shared_ptr<desktop_state> state, asio::thread_pool& blocking,
    std::shared_ptr<const hub_service> service, std::string hub, std::filesystem::path data_dir);

// request_lease on `blocking`.
asio::awaitable<result<std::string, tracker_api::tracker_error>> request_profile_lease(
    asio::thread_pool& blocking, std::shared_ptr<tracker_api::tracker_client> hub, std::string lease_id,
    std::string profile_id);

// The first address of `peer` that cross_profile_dial_address accepts, or
// "" when none does.
std::string first_cross_profile_address(const tracker_api::peer_entry& peer);

// `prefix` and 32 lowercase hex digits from the system random source; none
// when the source failed.
std::optional<std::string> fresh_request_id(std::string_view prefix);

// The first 12 characters of a peer id text.
std::string peer_label(std::string_view peer_id);

// The question one peer of another model is asked: a streamed request of
// `profile_id` under a fresh id with `prefix`, top_p 1 and top_k 40, the
// lease as its capability token.
struct remote_question {
  std::string_view prefix;
  std::string profile_id;
  std::vector<gateway::chat_message> messages;
  float temperature = 0;
  std::uint32_t max_tokens = 0;
  std::uint32_t deadline_ms = 0;
  std::string lease;
};

// What the peer answered: whether its stream started (else why not, as
// text for the event log) and everything it said until the stream stopped.
struct remote_answer {
  bool started = false;
  std::string error_text;
  drained_stream said;
};

// Sends the question through `dial` and reads the answer to its end, each
// text delta to `emit` (when set) as it comes.
asio::awaitable<remote_answer> ask_remote_peer(std::shared_ptr<node::remote_dial> dial, remote_question question,
                                               swarm_delta_sink emit);

// The dial cached under `profile_id` "|" `peer_id` in the state, or a new
// dial to `addr` stored there in place of the previous one (with the
// state's relay ticket cache, when hosting made one). None when a new dial
// is needed and there is no identity. The hosting part's lock is held only
// to copy the ticket cache, the chat part's only to read or store the dial.
asio::awaitable<std::shared_ptr<node::remote_dial>> cached_remote_dial(std::shared_ptr<desktop_state> state,
                                                                      std::string profile_id, std::string peer_id,
                                                                      std::string addr,
                                                                      std::optional<node::node_identity> identity);

}  // namespace cvn::desktop::detail
