#include "cvn/desktop/chat/chat_command.hpp"

#include <chrono>

#include "cvn/desktop/chat/composed_chat.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/chat/turn_fit.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/node/node.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

engage_note not_engaged(std::string_view reason) { return engage_note{false, std::string(reason), {}, {}}; }

// What a turn copies from the state, each member under its part's lock.
struct turn_copy {
  std::shared_ptr<gateway::executor> serving_executor;
  std::optional<std::string> serving_profile_id;
  std::string gateway_addr;
  std::string profile_id;
  std::vector<chat_turn> transcript;
  // The hosted model's engine, which measures what a turn may send; none
  // while a cloud profile is hosted.
  std::shared_ptr<runtime::inference_runtime> engine;
};

// The swarm route: a reply, or none when neither the swarm nor a peer of
// another family answered.
asio::awaitable<std::optional<chat_reply>> run_swarm_route(command_context ctx, chat_routes routes, turn_copy copy,
                                                           std::vector<chat_turn> messages,
                                                           std::optional<std::uint32_t> max_tokens, float temperature,
                                                           execution_preset preset, chat_delta_emitter emitter) {
  std::string hub;
  std::filesystem::path data_dir;
  {
    auto inner = co_await ctx.state->settings.lock();
    hub = inner->tracker;
    data_dir = inner->data_dir;
  }
  std::optional<std::string> lease;
  if (routes.earn_lease) {
    auto earning = routes.earn_lease(lease_turn{hub, data_dir, copy.gateway_addr, copy.profile_id, unix_time_ms(),
                                                ctx.state, ctx.state->telemetry, ctx.blocking});
    lease = co_await std::move(earning);
  }
  if (routes.swarm_chat) {
    auto swarm = routes.swarm_chat(swarm_turn{std::move(lease), max_tokens, ctx.state, hub, data_dir, copy.profile_id,
                                              copy.serving_executor, messages, emitter, temperature, preset,
                                              ctx.blocking});
    auto reply = co_await std::move(swarm);
    if (reply) co_return reply;
  }
  if (routes.cross_family_chat) {
    auto other = routes.cross_family_chat(
        cross_family_turn{max_tokens, ctx.state, hub, data_dir, copy.profile_id, std::move(messages), emitter,
                          temperature, ctx.blocking});
    auto reply = co_await std::move(other);
    if (reply) co_return reply;
  }
  co_return std::nullopt;
}

// The reply's cross-check, when the setting allows it and this build has
// one. `served_from_hosting` reads this node's served profile from the
// hosting record, under the hosting part's lock, instead of using `served`.
asio::awaitable<chat_reply> cross_check(command_context ctx, chat_routes routes, chat_reply reply,
                                        std::optional<std::string> served, bool served_from_hosting,
                                        std::string answering, std::string gateway_addr,
                                        std::vector<chat_turn> messages) {
  std::string hub;
  std::filesystem::path data_dir;
  bool allowed = false;
  {
    auto inner = co_await ctx.state->settings.lock();
    hub = inner->tracker;
    data_dir = inner->data_dir;
    allowed = inner->allow_cross_check;
  }
  if (served_from_hosting) {
    auto inner = co_await ctx.state->hosting.lock();
    served = inner->hosting ? inner->hosting->serving_profile_id : std::nullopt;
  }
  if (!allowed || !routes.cross_check_chat) co_return reply;
  auto checking = routes.cross_check_chat(cross_check_request{std::move(served), std::move(answering), hub, data_dir,
                                                              std::move(gateway_addr), std::move(messages),
                                                              ctx.state, std::move(reply), ctx.blocking});
  chat_reply checked = co_await std::move(checking);
  co_return checked;
}

// The settings' preset and the gate of a verified turn, which needs the
// hosted family's verify source.
asio::awaitable<std::pair<execution_preset, spec_gate>> read_turn_gate(command_context ctx,
                                                                       float temperature) {
  bool source = false;
  {
    auto inner = co_await ctx.state->hosting.lock();
    source = inner->family_context && inner->family_context->verify_source;
  }
  auto inner = co_await ctx.state->settings.lock();
  co_return std::pair{inner->preset,
                      decide_spec_gate(inner->preset, temperature, source, inner->composed_unlock)};
}

// What the turn needs of the state, with the user's message added to the
// kept transcript (its newest 20 entries, what the turn stores; what it sends
// is cut further by fit_turn); the page's text when hosting is off or no
// model is chosen.
asio::awaitable<result<turn_copy, std::string>> copy_turn(command_context ctx,
                                                          std::string message) {
  turn_copy copy;
  {
    auto inner = co_await ctx.state->hosting.lock();
    if (!inner->hosting) co_return unexpected(std::string(hosting_off_text));
    copy.serving_executor = inner->hosting->serving_executor;
    copy.serving_profile_id = inner->hosting->serving_profile_id;
    copy.gateway_addr = gateway_address_text(inner->hosting->node.gateway_addr);
    if (!inner->cloud_label) copy.engine = inner->hosting->node.runtime;
  }
  {
    auto inner = co_await ctx.state->settings.lock();
    if (!inner->profile_id) co_return unexpected(std::string(no_profile_text));
    copy.profile_id = *inner->profile_id;
  }
  {
    auto inner = co_await ctx.state->chat.lock();
    copy.transcript = inner->chat_history;
  }
  copy.transcript.push_back({"user", std::move(message)});
  if (copy.transcript.size() > chat_history_turns) {
    copy.transcript.erase(copy.transcript.begin(),
                          copy.transcript.end() - static_cast<std::ptrdiff_t>(chat_history_turns));
  }
  co_return copy;
}

// The engine's count of the tokens of `prompt`, as the executor will
// tokenize it. The engine's own text of a failure is not kept: the turn
// goes on without the count.
asio::awaitable<result<std::size_t, token_count_errc>> engine_token_count(
    std::shared_ptr<runtime::inference_runtime> engine, std::string prompt) {
  auto tokenizing = node::node_tokenize(std::move(engine), std::move(prompt));
  auto ids = co_await std::move(tokenizing);
  if (!ids) co_return unexpected(token_count_errc::engine_failed);
  co_return ids->size();
}

// What every route of the turn is sent: the newest entries of the copy that
// the hosted model takes with room for the reply, its engine telling the
// context one request has; the refusal of a message too long alone.
asio::awaitable<result<std::vector<chat_turn>, turn_fit_refusal>> fit_turn(turn_copy copy,
                                                                           std::optional<std::uint32_t> max_tokens) {
  turn_room room;
  room.reply_tokens = reply_room_tokens(max_tokens);
  prompt_token_counter count;
  if (copy.engine) {
    auto asking = node::node_context_tokens(copy.engine, copy.profile_id);
    auto context = co_await std::move(asking);
    if (context) room.context_tokens = *context;
    count = [engine = copy.engine](std::string prompt) { return engine_token_count(engine, std::move(prompt)); };
  }
  auto fitting = fit_turn_messages(std::move(copy.transcript), room, std::move(count));
  co_return co_await std::move(fitting);
}

// A turn the swarm (or a peer of another family) answered, kept in the chat
// history and cross-checked; none when no peer answered.
asio::awaitable<std::optional<chat_reply>> swarm_turn_reply(
    command_context ctx, chat_routes routes, turn_copy copy, std::vector<chat_turn> messages,
    std::optional<std::uint32_t> max_tokens, float temperature, execution_preset preset,
    spec_gate gate, chat_delta_emitter emitter) {
  auto swarm =
      run_swarm_route(ctx, routes, copy, messages, max_tokens, temperature, preset, emitter);
  std::optional<chat_reply> reply = co_await std::move(swarm);
  if (!reply) co_return std::nullopt;
  const std::optional<std::string> answering = reply->served_profile;
  {
    auto inner = co_await ctx.state->chat.lock();
    inner->chat_history = copy.transcript;
    if (!reply->content.empty()) inner->chat_history.push_back({"assistant", reply->content});
    reply->served_by = "swarm";
    if (gate.not_local) reply->spec_engage = not_engaged(reason_turn_not_local);
  }
  auto checking = cross_check(ctx, routes, std::move(*reply), copy.profile_id, false,
                              answering.value_or(copy.profile_id), copy.gateway_addr, messages);
  co_return co_await std::move(checking);
}

// A verified turn's reply, kept like a local one (the user's message, then
// the reply, never empty here) and cross-checked; none when it failed.
asio::awaitable<std::optional<chat_reply>> composed_turn_reply(
    command_context ctx, chat_routes routes, turn_copy copy, std::vector<chat_turn> messages,
    std::optional<std::uint32_t> max_tokens, chat_delta_emitter emitter) {
  auto composed = composed_chat_turn(
      ctx.state, composed_inputs{copy.profile_id, messages, max_tokens, emitter});
  std::optional<chat_reply> reply = co_await std::move(composed);
  if (!reply) co_return std::nullopt;
  {
    auto inner = co_await ctx.state->chat.lock();
    inner->chat_history = copy.transcript;
    inner->chat_history.push_back({"assistant", reply->content});
  }
  auto checking = cross_check(ctx, routes, std::move(*reply), std::nullopt, true, copy.profile_id,
                              copy.gateway_addr, messages);
  co_return co_await std::move(checking);
}

}  // namespace

float clamp_chat_temperature(std::optional<double> temperature) noexcept {
  double t = temperature.value_or(0.0);
  if (t < 0.0) t = 0.0;
  if (t > 2.0) t = 2.0;
  return static_cast<float>(t);
}

spec_gate decide_spec_gate(execution_preset preset, float temperature, bool verify_source_present,
                           bool composed_unlock) {
  spec_gate g;
  if (preset == execution_preset::fast) return g;
  g.not_local = true;
  if (temperature != 0.0F) {
    g.gate = not_engaged(reason_temperature_not_greedy);
  } else if (!verify_source_present) {
    g.gate = not_engaged(reason_capi_seam_unavailable);
  } else if (!composed_unlock) {
    g.gate = not_engaged(reason_prediction_insufficient);
  } else {
    g.composed_eligible = true;
  }
  return g;
}

asio::awaitable<body_result> send_chat_command(command_context ctx, std::string message,
                                               std::optional<std::uint32_t> max_tokens,
                                               std::optional<double> temperature_arg, chat_routes routes) {
  const float temperature = clamp_chat_temperature(temperature_arg);
  const chat_delta_emitter emitter(ctx.shell);
  auto [preset, gate] = co_await read_turn_gate(ctx, temperature);
  auto copied = co_await copy_turn(ctx, std::move(message));
  if (!copied) co_return unexpected(std::move(copied.error()));
  const turn_copy copy = std::move(*copied);
  auto fitting = fit_turn(copy, max_tokens);
  auto fitted = co_await std::move(fitting);
  if (!fitted) co_return unexpected(display_text(fitted.error()));
  const std::vector<chat_turn> messages = std::move(*fitted);

  // The swarm first, when this node serves the chat's model; then a verified
  // turn, where the gate allows one; then the own engine.
  if (copy.serving_executor && copy.serving_profile_id == copy.profile_id) {
    auto swarm = swarm_turn_reply(ctx, routes, copy, messages, max_tokens, temperature, preset,
                                  gate, emitter);
    std::optional<chat_reply> reply = co_await std::move(swarm);
    if (reply) co_return chat_reply_json(*reply);
  }
  if (gate.composed_eligible) {
    auto composed = composed_turn_reply(ctx, routes, copy, messages, max_tokens, emitter);
    std::optional<chat_reply> reply = co_await std::move(composed);
    if (reply) co_return chat_reply_json(*reply);
    gate.gate = not_engaged(reason_composed_failed);
  }

  auto local = local_chat_turn(ctx.state, ctx.blocking,
                               local_turn_inputs{copy.gateway_addr, copy.profile_id, messages, max_tokens, temperature,
                                                 copy.transcript, emitter});
  auto answered = co_await std::move(local);
  if (!answered) co_return unexpected(display_text(answered.error()));
  if (answered->refused_before_stream) co_return chat_reply_json(answered->reply);
  chat_reply reply = std::move(answered->reply);
  if (gate.gate) reply.spec_engage = *gate.gate;
  const std::optional<std::string> served = copy.serving_executor ? copy.serving_profile_id : std::nullopt;
  auto checking = cross_check(ctx, routes, std::move(reply), served, false, copy.profile_id, copy.gateway_addr, messages);
  chat_reply checked = co_await std::move(checking);
  co_return chat_reply_json(checked);
}

}  // namespace cvn::desktop
