#include "cvn/desktop/chat/cross_family_chat.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "chat/cross_profile_dial.hpp"
#include "cvn/desktop/chat/cross_profile_scan.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using json = nlohmann::json;
using telemetry::telemetry_level;
using steady = std::chrono::steady_clock;

// One candidate's answer: complete, or not (the text is then dropped).
struct attempt_outcome {
  bool started = false;
  bool complete = false;
  std::string error_text;  // the executor's failure, when not started
  std::string text;
  std::uint32_t completion_tokens = 0;
};

asio::awaitable<attempt_outcome> run_attempt(std::shared_ptr<node::remote_dial> dial,
                                             gateway::execution_request request, chat_delta_emitter emitter,
                                             std::shared_ptr<telemetry::telemetry> recorder) {
  attempt_outcome out;
  auto starting = node::remote_dial_task(std::move(request), dial);
  auto stream = co_await std::move(starting);
  if (!stream) {
    out.error_text = gateway::display_text(stream.error());
    co_return out;
  }
  out.started = true;
  for (;;) {
    auto next = stream->next();
    auto ev = co_await std::move(next);
    if (!ev) break;
    if (auto* t = std::get_if<gateway::events::text_delta>(&*ev)) {
      emitter(t->text);
      out.text += t->text;
    } else if (auto* u = std::get_if<gateway::events::usage>(&*ev)) {
      out.completion_tokens = u->completion_tokens;
    } else if (std::holds_alternative<gateway::events::done>(*ev)) {
      out.complete = true;
      break;
    } else if (auto* e = std::get_if<gateway::events::error>(&*ev)) {
      recorder->record_event(telemetry_level::warn, chat_swarm_cross_event,
                             {{"peer", dial->peer_id()}, {"phase", "serve"}, {"error", e->code}});
      break;
    }
  }
  co_return out;
}

std::uint64_t cross_family_elapsed_ms(steady::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

json cross_family_reply(const cross_family_answer& answer) {
  json r = json::object();
  r["completion_tokens"] = answer.completion_tokens;
  r["content"] = std::string(trim_unicode_white_space(answer.text));
  r["elapsed_ms"] = answer.elapsed_ms;
  r["family_engage"] = json{{"engaged", false}, {"reason", cross_family_engage_reason}};
  std::string mode = "swarm \u2014 remote peer " + detail::peer_label(answer.peer_id) + "\u2026";
  if (answer.relayed) mode += " (relayed)";
  mode += " \u00b7 " + answer.display_name;
  r["mode"] = std::move(mode);
  r["served_by"] = "swarm";
  r["served_profile"] = answer.profile_id;
  double per_second = 0;
  if (answer.completion_tokens != 0 && answer.elapsed_ms != 0) {
    per_second = static_cast<double>(answer.completion_tokens) * 1000.0 / static_cast<double>(answer.elapsed_ms);
  }
  r["tokens_per_second"] = std::isfinite(per_second) ? json(per_second) : json(nullptr);
  return r;
}

asio::awaitable<std::optional<json>> cross_family_chat(cross_family_turn turn, std::string hub_key_hex) {
  const std::shared_ptr<telemetry::telemetry> recorder = turn.state->telemetry;
  asio::thread_pool& blocking = *turn.blocking;

  auto opening = detail::open_cross_profile_access(turn.state, blocking, turn.hub, turn.data_dir);
  detail::hub_access_outcome access = co_await std::move(opening);
  if (!access.hub || !access.lease_id) co_return std::nullopt;

  const std::string own_peer = access.identity ? access.identity->peer_id() : std::string();
  auto scanning = join_profile_queries(access.hub, hub_key_hex, blocking, own_peer, turn.profile_id);
  cross_profile_scan scan = co_await std::move(scanning);
  recorder->record_event(telemetry_level::info, chat_swarm_cross_event,
                         {{"phase", "scan"},
                          {"profiles", std::to_string(scan.profiles_queried)},
                          {"live", std::to_string(scan.candidates.size())}});

  std::vector<gateway::chat_message> messages;
  messages.reserve(turn.messages.size());
  for (const chat_turn& m : turn.messages) messages.push_back({m.role, m.content});

  const std::size_t tried = std::min(scan.candidates.size(), cross_family_max_candidates);
  for (std::size_t i = 0; i < tried; ++i) {
    const cross_profile_candidate& c = scan.candidates[i];
    const std::string& profile_id = c.profile.profile_id;
    const std::string address = detail::first_cross_profile_address(c.peer);

    auto leasing = detail::request_profile_lease(blocking, access.hub, *access.lease_id, profile_id);
    auto lease = co_await std::move(leasing);
    if (!lease) {
      const std::string error_text = tracker_api::display_text(lease.error());
      recorder->record_event(telemetry_level::info, chat_swarm_cross_event,
                             {{"profile", profile_id}, {"phase", "lease"}, {"error", error_text}});
      continue;
    }
    recorder->record_event(telemetry_level::info, chat_swarm_cross_event,
                           {{"peer", c.peer.peer_id}, {"profile", profile_id}, {"model", c.profile.display_name}});

    auto dialling = detail::cached_remote_dial(turn.state, profile_id, c.peer.peer_id, address, access.identity);
    std::shared_ptr<node::remote_dial> dial = co_await std::move(dialling);
    if (!dial) co_return std::nullopt;  // no identity: no peer can be dialled

    auto request_id = detail::fresh_request_id(cross_family_request_prefix);
    attempt_outcome outcome;
    const steady::time_point started = steady::now();
    if (!request_id) {
      outcome.error_text = "the system random source failed";
    } else {
      gateway::execution_request r;
      r.request_id = std::move(*request_id);
      r.profile_id = profile_id;
      r.messages = messages;
      r.temperature = turn.temperature;
      r.top_p = 1;
      r.top_k = 40;
      r.max_tokens = turn.max_tokens.value_or(default_chat_max_tokens);
      r.deadline_ms = cross_family_deadline_ms;
      r.stream = true;
      r.capability_token = std::move(*lease);
      auto answering = run_attempt(dial, std::move(r), turn.emitter, recorder);
      outcome = co_await std::move(answering);
    }
    if (!outcome.started) {
      recorder->record_event(telemetry_level::warn, chat_swarm_cross_event,
                             {{"peer", c.peer.peer_id}, {"phase", "dial"}, {"error", outcome.error_text}});
      continue;
    }
    // An answer that ended without its completion is dropped; the pieces
    // the page already shows stay.
    if (!outcome.complete) continue;

    const auto path = dial->path();
    cross_family_answer answer{std::move(outcome.text),
                               outcome.completion_tokens,
                               cross_family_elapsed_ms(started),
                               c.peer.peer_id,
                               profile_id,
                               c.profile.display_name,
                               path && path->route == transport::dial_route::relay};
    co_return cross_family_reply(answer);
  }
  co_return std::nullopt;
}

}  // namespace cvn::desktop
