#pragma once
// Small routines the chat routes, the family probe, the family engine
// preparation and hosting share: the page's "chat-delta" emitter, the
// spec-engage records of the composed tier, the verify engine's disclosure
// as JSON, an event recorded at a level chosen by a word, the text of a
// failed cooperative session opening, and chat messages in the executor's
// form. (The node identity cell these parts
// also share is node_identity_cell.hpp.)
//
// All of it is synchronous and keeps no state; any thread may call it.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/shell_host.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/telemetry/telemetry.hpp"

namespace cvn::desktop {

// Sends each text it is called with to the page as "chat-delta"
// {"delta": text}; an event that cannot be delivered is dropped. Holds the
// shell by a shared handle, so a route may call it from any thread for as
// long as it keeps a copy. Without a shell it does nothing.
class chat_delta_emitter {
 public:
  chat_delta_emitter() = default;
  explicit chat_delta_emitter(std::shared_ptr<shell_host> shell) : shell_(std::move(shell)) {}
  void operator()(std::string_view delta) const;

 private:
  std::shared_ptr<shell_host> shell_;
};

// The event of a composed-tier decision, its reasons and the mode text of a
// composed reply (69 bytes; the dash is U+2014).
inline constexpr std::string_view spec_engage_event = "spec.engage";
inline constexpr std::string_view reason_composed_failed = "composed_failed_before_first_token";
inline constexpr std::string_view reason_measurement_unlocked = "measurement_unlocked";
inline constexpr std::string_view composed_mode_text =
    "composed in-process \u2014 drafted ahead + verified in one pass (greedy)";

// Records "spec.engage" at level info: `engaged` "false", `reason`
// "composed_failed_before_first_token" and, when given, `detail`.
void record_spec_engage(telemetry::telemetry& recorder, std::optional<std::string_view> detail);

// {"engaged": false, "reason": "composed_failed_before_first_token"}, the
// spec-engage object of a turn the composed tier could not answer.
nlohmann::json spec_engage_composed_failed();

// What the verify engine discloses to peers: {"backend": "cpu" or "vulkan",
// "batch_verify", "batch_window_max"}. An opened bridge answers for itself;
// the family engine verifies in batches, on the backend it was loaded for,
// with the window of the engine it opened.
nlohmann::json engine_disclosure_fields(const node::verify_engine_source& source);

// Records the event at level warn when `level_word` is "warn", else info.
void record_event_warn_or_info(telemetry::telemetry& recorder, std::string_view level_word, std::string_view event,
                               std::span<const telemetry::event_field> fields);

// The text of a failed opening of a cooperative session on the requesting
// side: "peer rejected the offer: …", the batch-verify fallback note,
// "invalid session accept: …", "protocol violation: …", "misconfigured: …"
// or "transport failure: …".
inline constexpr std::string_view batch_verify_fallback_note =
    "peer cannot batch-verify under this session's pairing (fallback to single)";
void append_session_open_error_text(std::string& out, const node::cooperative_open_error& e);
std::string session_open_error_text(const node::cooperative_open_error& e);

// The messages as the executor, the gateway's prompt measure and the peers
// take them: the same roles and contents, in order.
std::vector<gateway::chat_message> gateway_messages(const std::vector<chat_turn>& messages);

}  // namespace cvn::desktop
