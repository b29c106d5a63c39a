/*
 * Answers a chat turn through a live peer that hosts a different profile. cross_family_chat opens
 * hub access and needs both a hub and a lease id before it scans other profiles for live peers. It
 * then tries up to cross_family_max_candidates of them in scan order. Each try leases the
 * candidate's profile, dials the peer and streams the answer to the page through the turn's
 * emitter. The first completed answer becomes the reply through cross_family_reply. A missing dial
 * ends the route at once, and the function returns no reply when no candidate completes.
 */
#include "cvn/desktop/chat/cross_family_chat.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "chat/cross_profile_dial.hpp"
#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/chat/cross_profile_scan.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

using json = nlohmann::json;
using telemetry::telemetry_level;
using steady = std::chrono::steady_clock;

// The live peers of every other profile, recorded as one "scan" event.
asio::awaitable<cross_profile_scan> scan_other_families(cross_family_turn turn, detail::hub_access_outcome access,
                                                        std::string hub_key_hex) {
  // An empty string stands for this node's peer when it has no identity.
  const std::string own_peer = access.identity ? access.identity->peer_id() : std::string();
  auto scanning = join_profile_queries(access.hub, std::move(hub_key_hex), *turn.blocking, own_peer, turn.profile_id);
  cross_profile_scan scan = co_await std::move(scanning);
  turn.state->telemetry->record_event(telemetry_level::info, chat_swarm_cross_event,
                                      {{"phase", "scan"},
                                       {"profiles", std::to_string(scan.profiles_queried)},
                                       {"live", std::to_string(scan.candidates.size())}});
  co_return scan;
}

// One candidate's turn: its complete answer, or none (the next candidate
// is tried), or the end of the route when no dial can be made at all.
struct candidate_outcome {
  std::optional<cross_family_answer> answer;
  // Set when no dial could be made, which stops the search instead of moving on to the next
  // candidate.
  bool no_identity = false;
};

// Leases the candidate's profile, dials it and streams its answer to the
// page. An answer that ended without its completion is dropped; the pieces
// the page already shows stay.
asio::awaitable<candidate_outcome> try_candidate(cross_family_turn turn, detail::hub_access_outcome access,
                                                 cross_profile_candidate c) {
  const std::shared_ptr<telemetry::telemetry> recorder = turn.state->telemetry;
  const std::string& profile_id = c.profile.profile_id;
  auto leasing = detail::request_profile_lease(*turn.blocking, access.hub, *access.lease_id, profile_id);
  auto lease = co_await std::move(leasing);
  // A refused lease is recorded at info level and the next candidate is tried.
  if (!lease) {
    const std::string error_text = tracker_api::display_text(lease.error());
    recorder->record_event(telemetry_level::info, chat_swarm_cross_event,
                           {{"profile", profile_id}, {"phase", "lease"}, {"error", error_text}});
    co_return candidate_outcome{};
  }
  recorder->record_event(telemetry_level::info, chat_swarm_cross_event,
                         {{"peer", c.peer.peer_id}, {"profile", profile_id}, {"model", c.profile.display_name}});

  auto dialling = detail::cached_remote_dial(turn.state, profile_id, c.peer.peer_id,
                                             detail::first_cross_profile_address(c.peer), access.identity);
  std::shared_ptr<node::remote_dial> dial = co_await std::move(dialling);
  // Marks the whole route as unusable rather than trying the next candidate.
  if (!dial) co_return candidate_outcome{std::nullopt, true};

  std::vector<gateway::chat_message> messages = gateway_messages(turn.messages);
  // Unlike the cross-check, the peer gets the whole conversation with the turn's own temperature
  // and token limit.
  detail::remote_question question{cross_family_request_prefix,
                                   profile_id,
                                   std::move(messages),
                                   turn.temperature,
                                   turn.max_tokens.value_or(default_chat_max_tokens),
                                   cross_family_deadline_ms,
                                   std::move(*lease)};
  // Timed from just before the ask, so leasing and dialling are not counted in the elapsed time.
  const steady::time_point started = steady::now();
  // The turn's emitter is passed, so pieces reach the page as they arrive.
  auto asking = detail::ask_remote_peer(dial, std::move(question), turn.emitter);
  detail::remote_answer got = co_await std::move(asking);
  if (!got.started) {
    recorder->record_event(telemetry_level::warn, chat_swarm_cross_event,
                           {{"peer", c.peer.peer_id}, {"phase", "dial"}, {"error", got.error_text}});
    co_return candidate_outcome{};
  }
  if (got.said.end == stream_end::error_event) {
    recorder->record_event(telemetry_level::warn, chat_swarm_cross_event,
                           {{"peer", dial->peer_id()}, {"phase", "serve"}, {"error", got.said.error_text}});
  }
  // A serve error also ends up here after its event, so the next candidate is tried.
  if (got.said.end != stream_end::done) co_return candidate_outcome{};

  // Relayed is true only when the path is known and its route is the relay.
  const auto path = dial->path();
  cross_family_answer answer{std::move(got.said.text),
                             got.said.completion_tokens,
                             whole_ms_since(started),
                             c.peer.peer_id,
                             profile_id,
                             c.profile.display_name,
                             path && path->route == transport::dial_route::relay};
  co_return candidate_outcome{std::move(answer), false};
}

}  // namespace

chat_reply cross_family_reply(const cross_family_answer& answer) {
  chat_reply r;
  r.completion_tokens = answer.completion_tokens;
  // The reply's content is trimmed, but the pieces already streamed to the page are not.
  r.content = std::string(trim_unicode_white_space(answer.text));
  r.elapsed_ms = answer.elapsed_ms;
  // The family-engage note is not engaged and carries the cross-family reason.
  r.family_engage = engage_note{false, std::string(cross_family_engage_reason), std::nullopt, std::nullopt};
  std::string mode = "swarm \u2014 remote peer " + detail::peer_label(answer.peer_id) + "\u2026";
  if (answer.relayed) mode += " (relayed)";
  mode += " \u00b7 " + answer.display_name;
  r.mode = std::move(mode);
  r.served_by = "swarm";
  r.served_profile = answer.profile_id;
  // A rate is set only when both counts are nonzero; for example, 50 tokens in 2000 ms give 25
  // tokens per second.
  if (answer.completion_tokens != 0 && answer.elapsed_ms != 0) {
    r.tokens_per_second =
        static_cast<double>(answer.completion_tokens) * 1000.0 / static_cast<double>(answer.elapsed_ms);
  }
  return r;
}

asio::awaitable<std::optional<chat_reply>> cross_family_chat(
    cross_family_turn turn, std::shared_ptr<const hub_service> hub) {
  auto opening =
      detail::open_cross_profile_access(turn.state, *turn.blocking, hub, turn.hub, turn.data_dir);
  detail::hub_access_outcome access = co_await std::move(opening);
  // Without a lease id no candidate can be leased, so the route is not taken.
  if (!access.hub || !access.lease_id) co_return std::nullopt;

  auto scanning = scan_other_families(turn, access, hub->key_hex());
  cross_profile_scan scan = co_await std::move(scanning);

  // Candidates past the cap are never tried; for example, 5 live candidates with a cap of 3 give 3
  // tries.
  const std::size_t tried = std::min(scan.candidates.size(), cross_family_max_candidates);
  for (std::size_t i = 0; i < tried; ++i) {
    auto trying = try_candidate(turn, access, scan.candidates[i]);
    candidate_outcome got = co_await std::move(trying);
    if (got.no_identity) co_return std::nullopt;  // no peer can be dialled
    if (got.answer) co_return cross_family_reply(*got.answer);
  }
  co_return std::nullopt;
}

}  // namespace cvn::desktop
