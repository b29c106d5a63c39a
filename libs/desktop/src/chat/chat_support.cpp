/*
 * Small stateless helpers shared by the chat paths: streaming text to the shell as chat delta
 * events, recording or describing a failed composed turn, describing a verify engine's backend and
 * batch window, turning cooperative session open errors into text, and converting chat turns to
 * gateway messages.
 */
#include "cvn/desktop/chat/chat_support.hpp"

#include <variant>

namespace cvn::desktop {

void chat_delta_emitter::operator()(std::string_view delta) const {
  // Without a shell the delta is dropped, so callers may emit unconditionally.
  if (!shell_) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["delta"] = delta;
  emit(*shell_, event_chat_delta, payload);
}

void record_spec_engage(telemetry::telemetry& recorder, std::optional<std::string_view> detail) {
  // Both branches record engaged "false" with reason_composed_failed; the detail field is added
  // only when given.
  if (detail) {
    recorder.record_event(telemetry::telemetry_level::info, spec_engage_event,
                          {{"engaged", "false"}, {"reason", reason_composed_failed}, {"detail", *detail}});
  } else {
    recorder.record_event(telemetry::telemetry_level::info, spec_engage_event,
                          {{"engaged", "false"}, {"reason", reason_composed_failed}});
  }
}

nlohmann::json spec_engage_composed_failed() {
  return nlohmann::json{{"engaged", false}, {"reason", reason_composed_failed}};
}

nlohmann::json engine_disclosure_fields(const node::verify_engine_source& source) {
  engine_disclosure d;
  if (const auto* bridge = std::get_if<std::shared_ptr<node::verify_engine_bridge>>(&source.form)) {
    // A null bridge pointer leaves d default-constructed.
    if (*bridge) d = (*bridge)->disclosure();
  } else {
    const auto& family = std::get<node::family_engine>(source.form);
    d.backend = family.backend;
    d.batch_verify = true;
    // The window comes from the adapter's engine; with no engine the maximum is 0.
    d.batch_window_max = family.adapter.engine ? runtime::engine_info(*family.adapter.engine).window : 0;
  }
  nlohmann::json out = nlohmann::json::object();
  // Every backend other than vulkan is reported as "cpu".
  out["backend"] = d.backend == engine_backend::vulkan ? "vulkan" : "cpu";
  out["batch_verify"] = d.batch_verify;
  out["batch_window_max"] = d.batch_window_max;
  return out;
}

void record_event_warn_or_info(telemetry::telemetry& recorder, std::string_view level_word, std::string_view event,
                               std::span<const telemetry::event_field> fields) {
  // Any word other than exactly "warn", including "WARN" or "error", records at info level.
  const auto level = level_word == "warn" ? telemetry::telemetry_level::warn : telemetry::telemetry_level::info;
  recorder.record_event(level, event, fields);
}

void append_session_open_error_text(std::string& out, const node::cooperative_open_error& e) {
  switch (e.kind) {
    // Each case appends a fixed prefix and then the error's text, except verifier_ineligible,
    // which appends only the batch-verify fallback note.
    case node::open_errc::rejected: out.append("peer rejected the offer: ").append(e.text); return;
    case node::open_errc::verifier_ineligible: out.append(batch_verify_fallback_note); return;
    case node::open_errc::invalid_accept: out.append("invalid session accept: ").append(e.text); return;
    case node::open_errc::protocol: out.append("protocol violation: ").append(e.text); return;
    case node::open_errc::misconfigured: out.append("misconfigured: ").append(e.text); return;
    case node::open_errc::open_refused: out.append("transport failure: ").append(e.text); return;
  }
}

std::string session_open_error_text(const node::cooperative_open_error& e) {
  std::string out;
  append_session_open_error_text(out, e);
  return out;
}

std::vector<gateway::chat_message> gateway_messages(const std::vector<chat_turn>& messages) {
  std::vector<gateway::chat_message> out;
  out.reserve(messages.size());
  // Role and content are copied in order, so the output matches the input one for one.
  for (const chat_turn& m : messages) out.push_back({m.role, m.content});
  return out;
}

}  // namespace cvn::desktop
