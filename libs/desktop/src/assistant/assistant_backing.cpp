/*
 * Keeps the assistant's state behind one mutex and advances it a turn at a time. It also builds a
 * backing from the data directory's assistant config and a transport, turning each reason none can
 * be made into an assistant_gap. step, state and reset_conversation take the same lock, so a turn
 * and a reset never interleave.
 */
#include "cvn/desktop/assistant/assistant_backing.hpp"

namespace cvn::desktop::assistant {

assistant_backing::step_result assistant_backing::step(turn_input input) {
  std::lock_guard lock(mutex_);
  // The state moves into the turn and its result moves back before the lock is released, so
  // state() never sees the moved-from value.
  auto out = run_assistant_turn(std::move(state_), std::move(input));
  state_ = std::move(out.state);
  step_result r{std::move(out.steps), std::nullopt};
  // Set only while the new state still has a request outstanding, keyed by its conversation id and
  // turn.
  if (state_.in_flight) r.in_flight = request_key{state_.in_flight->conversation_id, state_.in_flight->turn};
  return r;
}

assistant_state assistant_backing::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void assistant_backing::reset_conversation() {
  std::lock_guard lock(mutex_);
  state_.conversation.reset();
  state_.history.clear();
}

std::uint64_t wall_clock_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before the epoch gives 0, so a negative count never wraps to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

result<std::shared_ptr<assistant_backing>, assistant_gap> new_assistant_backing(
    const std::filesystem::path& data_dir, std::optional<gateway_target> gateway,
    std::shared_ptr<assistant_transport> ready_made, asio::thread_pool& blocking) {
  // The error text is not shown anywhere: the label explains the gap.
  auto config = load_assistant_config(data_dir);
  if (!config) return unexpected(assistant_gap::no_config);
  if (!config->enabled) return unexpected(assistant_gap::disabled);
  std::shared_ptr<assistant_transport> transport = std::move(ready_made);
  // A ready-made transport skips the gateway entirely; without one, hosting must supply a gateway,
  // and a gateway transport that cannot be made counts as no_config.
  if (!transport) {
    if (!gateway) return unexpected(assistant_gap::not_hosting);
    auto local = local_gateway_transport::create(gateway->address, std::move(gateway->model), blocking);
    if (!local) return unexpected(assistant_gap::no_config);
    transport = std::move(*local);
  }
  return std::make_shared<assistant_backing>(std::move(transport),
                                             initial_assistant_state(*config, wall_clock_ms()));
}

built_backing build_assistant_backing(const std::filesystem::path& data_dir, std::optional<gateway_target> gateway,
                                      asio::thread_pool& blocking) {
  auto b = new_assistant_backing(data_dir, std::move(gateway), nullptr, blocking);
  // Only the gap's label survives; the backing stays null.
  if (!b) return {nullptr, std::string(gap_label(b.error()))};
  return {std::move(*b), {}};
}

void reset_assistant_conversation(assistant_backing& backing) { backing.reset_conversation(); }

}  // namespace cvn::desktop::assistant
