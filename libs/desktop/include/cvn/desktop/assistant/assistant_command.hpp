#pragma once
// The bodies of the page commands `assistant_turn` and `assistant_reset`.
// The shell owns its state, its lock, the hardware probe and the event
// emission; it hands them over through assistant_shell, so each command is
// a thin call from the dispatcher. Every message gets an answer: the hosted
// model's reply, the gap that explains a missing reply, or the built-in help.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/assistant/assistant_backing.hpp"
#include "cvn/desktop/assistant/assistant_turn.hpp"
#include "cvn/resource/hardware_probe.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/async_mutex.hpp"

namespace cvn::desktop::assistant {

// What the assistant reads of the shell state, taken under its lock.
struct assistant_shell_view {
  std::shared_ptr<assistant_backing> backing;  // null when no backing is ready
  std::string gap_label;                       // why there is none
  bool assistant_enabled = true;               // the user's setting
  std::shared_ptr<telemetry::telemetry> recorder;
  assistant_facts facts;  // everything but the hardware, which the command probes
};

// The shell as the assistant commands see it. Implemented by the desktop
// over its state; lives as long as the program.
class assistant_shell {
 public:
  virtual ~assistant_shell() = default;
  // The lock that keeps assistant turns from overlapping and the shell's
  // backing from changing during a turn.
  virtual async_mutex& state_lock() = 0;
  // Called with the lock held.
  virtual asio::awaitable<resource::hardware_profile> probe_hardware() = 0;
  virtual asio::awaitable<assistant_shell_view> read_view() = 0;
  // Sends an event to every page window, without the lock; false when it
  // could not be sent (the commands go on regardless).
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// `assistant_turn`: holds the shell lock from before the hardware probe
// (probed on every call, also for built-in help) until the model turn has
// ended, gateway call included, so turns never overlap. Without a ready
// backing, or with the user's setting off ("disabled"), the built-in help
// answers. Emits the payload as "assistant-turn" and returns it.
asio::awaitable<nlohmann::json> assistant_turn_command(std::shared_ptr<assistant_shell> shell, std::string message);

// `assistant_reset`: under the lock, forgets the conversation of a ready
// backing; then emits "assistant-reset" with a null payload and answers
// {"reset":true}.
asio::awaitable<nlohmann::json> assistant_reset_command(std::shared_ptr<assistant_shell> shell);

}  // namespace cvn::desktop::assistant
