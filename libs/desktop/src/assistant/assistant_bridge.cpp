/*
 * Connects the assistant core to the desktop state. Each model-backed turn wraps the command
 * context in a shell, which gives the core hosting's switch as its lock, reads a view of the
 * state, probes the hardware and emits events through the context's shell. desktop_assistant_core
 * packs that turn with a conversation reset into the core the desktop uses.
 */
#include "assistant/assistant_bridge.hpp"

#include "cvn/desktop/assistant/assistant_command.hpp"
#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/family_status.hpp"
#include "cvn/desktop/models/machine_hardware.hpp"

namespace cvn::desktop {
namespace {

// One turn's view of the desktop state. The core takes hosting's switch for
// the whole turn (turns never overlap, and no hosting change swaps the
// backing under a turn) and reads the state part by part.
class desktop_assistant_shell final : public assistant::assistant_shell {
 public:
  explicit desktop_assistant_shell(command_context ctx) : ctx_(std::move(ctx)) {}

  async_mutex& state_lock() override { return ctx_.state->hosting_switch; }

  asio::awaitable<resource::hardware_profile> probe_hardware() override {
    co_return co_await machine_hardware(ctx_);
  }

  asio::awaitable<assistant::assistant_shell_view> read_view() override {
    assistant::assistant_shell_view v;
    auto& f = v.facts;
    v.recorder = ctx_.state->telemetry;
    f.app_version = std::string(app_version);
    {
      // Each part's lock is held only inside its own block and released before the next is taken.
      // The view therefore joins reads made at different moments rather than one snapshot across
      // parts.
      auto in = co_await ctx_.state->settings.lock();
      v.assistant_enabled = in->assistant_enabled;
    }
    {
      auto in = co_await ctx_.state->hosting.lock();
      v.backing = in->assistant;
      v.gap_label = in->assistant_gap;
      f.listener_known = in->listener_addr.has_value();
      f.governor_verdict = in->family_governor_verdict;
      f.hosting = in->hosting != nullptr;
      if (in->family) f.family = assistant::family_fact{in->family->state, in->family->reason};
      // The engine backend is filled only when hosting runs with an engine; otherwise it keeps its
      // default.
      if (in->hosting && in->hosting->node.engine) f.engine_backend = in->hosting->node.engine->backend;
    }
    {
      auto in = co_await ctx_.state->library.lock();
      f.model_rows = in->picker_rows;
    }
    {
      auto in = co_await ctx_.state->membership.lock();
      f.capacity_class = in->capacity_class;
    }
    {
      auto in = co_await ctx_.state->chat.lock();
      f.engage_last = in->family_engage_last;
      f.probe_verdict = in->family_probe_verdict;
    }
    co_return v;
  }

  bool emit(std::string_view event, const nlohmann::json& payload) override {
    // Without a shell the event is dropped, and false tells the caller that nothing was sent.
    if (!ctx_.shell) return false;
    desktop::emit(*ctx_.shell, event, payload);
    return true;
  }

 private:
  command_context ctx_;
};

asio::awaitable<nlohmann::json> model_backed_turn(command_context ctx, std::string message) {
  auto shell = std::make_shared<desktop_assistant_shell>(std::move(ctx));
  co_return co_await assistant::assistant_turn_command(std::move(shell), std::move(message));
}

}  // namespace

assistant_core desktop_assistant_core() {
  assistant_core core;
  // Forwards to reset_assistant_conversation, which clears the backing's conversation and history
  // under its lock.
  core.reset_conversation = [](assistant_backing& b) { assistant::reset_assistant_conversation(b); };
  core.turn = model_backed_turn;
  return core;
}

}  // namespace cvn::desktop
