#include "assistant/assistant_bridge.hpp"

#include "cvn/desktop/assistant/assistant_command.hpp"
#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/family_status.hpp"
#include "cvn/desktop/models/machine_hardware.hpp"

namespace cvn::desktop {
namespace {

// One turn's view of the desktop state. The core takes the state's lock
// itself (it holds it across the whole turn) and reads the state only while
// holding it.
class desktop_assistant_shell final : public assistant::assistant_shell {
 public:
  explicit desktop_assistant_shell(command_context ctx) : ctx_(std::move(ctx)) {}

  async_mutex& state_lock() override { return ctx_.state->mutex(); }

  asio::awaitable<resource::hardware_profile> probe_hardware() override {
    co_return co_await machine_hardware(ctx_);
  }

  assistant::assistant_shell_view read_view() override {
    const desktop_inner& in = ctx_.state->inner_while_locked();
    assistant::assistant_shell_view v;
    v.backing = in.assistant;
    v.gap_label = in.assistant_gap;
    v.assistant_enabled = in.assistant_enabled;
    v.recorder = ctx_.state->telemetry;
    auto& f = v.facts;
    f.model_rows = in.picker_rows;
    f.app_version = std::string(app_version);
    f.listener_known = in.listener_addr.has_value();
    f.engage_last = in.family_engage_last;
    f.governor_verdict = in.family_governor_verdict;
    f.probe_verdict = in.family_probe_verdict;
    f.capacity_class = in.capacity_class;
    f.hosting = in.hosting != nullptr;
    if (in.family) f.family = assistant::family_fact{in.family->state, in.family->reason};
    if (in.hosting && in.hosting->node.engine) f.engine_backend = in.hosting->node.engine->backend;
    return v;
  }

  bool emit(std::string_view event, const nlohmann::json& payload) override {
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
  core.reset_conversation = [](assistant_backing& b) { assistant::reset_assistant_conversation(b); };
  core.turn = model_backed_turn;
  return core;
}

}  // namespace cvn::desktop
