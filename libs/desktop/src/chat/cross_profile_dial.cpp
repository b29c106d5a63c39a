/*
 * Gathers the blocking steps a chat to a peer of another model takes and runs them on a thread
 * pool instead of the caller's executor. open_access_call loads the identity, the hub client and
 * the lease id, and dial_lease_call requests a lease; each holds its inputs by value and is handed
 * to run_blocking. The rest picks a candidate address and a request id. ask_remote_peer sends one
 * streamed request through a remote dial and drains its answer. cached_remote_dial keeps a single
 * dial in the chat part of the desktop state and reuses it while profile and peer match.
 */
#include "chat/cross_profile_dial.hpp"

#include "cvn/desktop/chat/peer_candidates.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/node/relay_ticket_cache.hpp"
#include "cvn/types/random.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop::detail {
namespace {

// Runs on the blocking pool. Its three parts are filled independently, so a failed identity load
// still lets the client be opened and the lease id be read.
struct open_access_call {
  std::shared_ptr<desktop_state> state;
  std::shared_ptr<const hub_service> service;
  std::string hub;
  std::filesystem::path data_dir;
  hub_access_outcome operator()() const {
    hub_access_outcome out;
    // When the load fails, identity stays empty and open_client is still called with the same
    // cell.
    if (auto id = state->identity_cell.get_or_init(data_dir, *state->telemetry)) out.identity = std::move(*id);
    if (auto client =
            service->open_client(hub, data_dir, *state->telemetry, state->identity_cell)) {
      out.hub = std::move(*client);
    }
    // The lease id is read whether or not the client opened.
    out.lease_id = read_lease_id_file(data_dir);
    return out;
  }
};

struct dial_lease_call {
  std::shared_ptr<tracker_api::tracker_client> hub;
  std::string lease_id;
  std::string profile_id;
  // Runs on the blocking pool and passes the tracker's result, lease text or error, through
  // unchanged.
  result<std::string, tracker_api::tracker_error> operator()() const {
    return tracker_api::request_lease(*hub, lease_id, profile_id);
  }
};

}  // namespace

std::optional<std::string> read_lease_id_file(const std::filesystem::path& data_dir) {
  auto text = read_file_whole(data_dir / "lease.id");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Trimming drops a trailing newline, so a file holding "abc\n" yields "abc". A file holding only
  // white space yields none.
  const std::string_view id = trim_unicode_white_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

asio::awaitable<hub_access_outcome> open_cross_profile_access(
    std::shared_ptr<desktop_state> state, asio::thread_pool& blocking,
    std::shared_ptr<const hub_service> service, std::string hub, std::filesystem::path data_dir) {
  open_access_call call{std::move(state), std::move(service), std::move(hub), std::move(data_dir)};
  hub_access_outcome out = co_await run_blocking(blocking, std::move(call));
  co_return out;
}

asio::awaitable<result<std::string, tracker_api::tracker_error>> request_profile_lease(
    asio::thread_pool& blocking, std::shared_ptr<tracker_api::tracker_client> hub, std::string lease_id,
    std::string profile_id) {
  dial_lease_call call{std::move(hub), std::move(lease_id), std::move(profile_id)};
  auto got = co_await run_blocking(blocking, std::move(call));
  co_return got;
}

std::string first_cross_profile_address(const tracker_api::peer_entry& peer) {
  for (const std::string& a : peer.addresses) {
    if (cross_profile_dial_address(a)) return a;
  }
  return {};
}

std::optional<std::string> fresh_request_id(std::string_view prefix) {
  auto hex = random_hex(16);
  if (!hex) return std::nullopt;
  return std::string(prefix) + *hex;
}

std::string peer_label(std::string_view peer_id) { return truncate_chars(peer_id, peer_label_chars); }

asio::awaitable<remote_answer> ask_remote_peer(std::shared_ptr<node::remote_dial> dial, remote_question question,
                                               swarm_delta_sink emit) {
  remote_answer out;
  auto request_id = fresh_request_id(question.prefix);
  // Without an id no request is sent. started stays false and error_text says why.
  if (!request_id) {
    out.error_text = "the system random source failed";
    co_return out;
  }
  gateway::execution_request r;
  r.request_id = std::move(*request_id);
  r.profile_id = std::move(question.profile_id);
  r.messages = std::move(question.messages);
  r.temperature = question.temperature;
  r.top_p = 1;
  r.top_k = 40;
  r.max_tokens = question.max_tokens;
  r.deadline_ms = question.deadline_ms;
  // Streaming lets drain_chat_stream below hand each delta to emit as it arrives.
  r.stream = true;
  r.capability_token = std::move(question.lease);
  auto starting = node::remote_dial_task(std::move(r), dial);
  auto stream = co_await std::move(starting);
  // A start that failed leaves started false and carries the gateway's display text for the error.
  if (!stream) {
    out.error_text = gateway::display_text(stream.error().error);
    co_return out;
  }
  // This is set before draining, so a stream that breaks midway still counts as started, and said
  // holds what came before the break.
  out.started = true;
  auto draining = drain_chat_stream(std::move(*stream), std::move(emit));
  out.said = co_await std::move(draining);
  co_return out;
}

asio::awaitable<std::shared_ptr<node::remote_dial>> cached_remote_dial(std::shared_ptr<desktop_state> state,
                                                                      std::string profile_id, std::string peer_id,
                                                                      std::string addr,
                                                                      std::optional<node::node_identity> identity) {
  // Profile "p" and peer "q" give the key "p|q". Only one dial is kept, so asking another pair
  // replaces it.
  std::string key = profile_id + "|" + peer_id;
  std::shared_ptr<node::relay_ticket_cache> tickets;
  {
    // The hosting lock is released at the end of this block, before the chat lock is taken, so the
    // two locks are never held together.
    auto hosting = co_await state->hosting.lock();
    tickets = hosting->relay_tickets;
  }
  auto inner = co_await state->chat.lock();
  // A hit is returned even without an identity, and addr is not part of the key, so the same pair
  // at a new address reuses the stored dial.
  if (inner->last_remote_dial && inner->last_remote_dial->first == key) co_return inner->last_remote_dial->second;
  if (!identity) co_return nullptr;
  auto dial = node::remote_dial_new(std::move(addr), std::move(peer_id), std::move(*identity));
  // Without a ticket cache from hosting, the new dial gets no relay ticket source.
  if (tickets) dial->relay_tickets = node::relay_ticket_source_from(tickets);
  // The chat lock is still held here, so no other caller can store a dial between the lookup above
  // and this replacement.
  inner->last_remote_dial.emplace(std::move(key), dial);
  co_return dial;
}

}  // namespace cvn::desktop::detail
