/*
 * Two coroutine commands drive the setup assistant through a shell that supplies a state lock, a
 * hardware probe, a view of the assistant and an event emitter. A turn takes the lock, probes
 * hardware, reads the view and adds the hardware to its facts. It then answers with a fixed gap
 * label or runs one assistant turn with those facts. A reset takes the same lock and clears the
 * backing conversation when there is one. Both commands emit their event only after the lock's
 * scope has closed.
 */
#include "cvn/desktop/assistant/assistant_command.hpp"

namespace cvn::desktop::assistant {

asio::awaitable<nlohmann::json> assistant_turn_command(std::shared_ptr<assistant_shell> shell, std::string message) {
  // Every branch below replaces this default, so the empty static answer survives only if the lock
  // or a read throws first.
  assistant_answer answer = static_answer{};
  {
    auto lock = co_await shell->state_lock().lock();
    auto hardware = co_await shell->probe_hardware();
    assistant_shell_view view = co_await shell->read_view();
    view.facts.hardware = std::move(hardware);
    // With no backing there is nothing to ask, and the view's own gap label becomes the answer.
    if (!view.backing) {
      answer = static_answer{std::move(view.gap_label)};
    } else if (!view.assistant_enabled) {
      answer = static_answer{std::string(gap_label(assistant_gap::disabled))};
    } else {
      auto turn = assistant_turn_with_facts(std::move(view.backing), std::move(view.recorder), message,
                                            std::move(view.facts));
      // The turn is awaited while the lock is still held, so a second turn or a reset cannot
      // interleave with it.
      turn_outcome outcome = co_await std::move(turn);
      if (auto* r = std::get_if<turn_reply>(&outcome)) {
        answer = std::move(*r);
      } else {
        answer = std::get<assistant_gap>(outcome);
      }
    }
  }
  // The payload is built and emitted outside the locked block, so the emit never holds the state
  // lock; the same payload is returned to the caller.
  nlohmann::json payload = assistant_turn_payload(answer, message);
  (void)shell->emit(assistant_turn_event, payload);
  co_return payload;
}

asio::awaitable<nlohmann::json> assistant_reset_command(std::shared_ptr<assistant_shell> shell) {
  {
    auto lock = co_await shell->state_lock().lock();
    assistant_shell_view view = co_await shell->read_view();
    // A view without backing has no conversation to clear, yet the reset event is still emitted
    // and the command still reports success.
    if (view.backing) reset_assistant_conversation(*view.backing);
  }
  (void)shell->emit(assistant_reset_event, nullptr);
  co_return nlohmann::json{{"reset", true}};
}

}  // namespace cvn::desktop::assistant
