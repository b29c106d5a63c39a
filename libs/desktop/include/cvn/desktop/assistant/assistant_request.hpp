#pragma once
// What the setup assistant hands to its transport for one model call, and
// why a call can come back without content. Shared by the exchange, which
// fills requests and reads outcomes, and by the transport, which carries them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cvn::desktop::assistant {

// The system message of every assistant request: who the model is, what it
// receives, and the one reply shape the exchange accepts. 1179 bytes.
inline constexpr std::string_view builtin_system_prompt =
    "You are the setup and troubleshooting assistant of a decentralized inference swarm "
    "desktop app, running as the user's OWN hosted model on their own machine. You receive "
    "machine and setup metadata (a hardware profile, model-catalog rows, and status labels "
    "and counts) plus this conversation \u2014 never the user's swarm conversations, "
    "serving content, or secrets. Help with model choice for this machine, installation, "
    "and troubleshooting. Say \"I don't know\" when unsure. Never invent product behavior, "
    "version numbers, settings, or protocol rules; answer those only from the context block "
    "you are given. This app's deterministic rules decide everything \u2014 your advice "
    "never changes any decision and you must not claim otherwise. Reply with ONE JSON "
    "object exactly of the shape "
    "{\"schema\":\"advisory-assistant/v1\",\"conversation_id\":\"<echo the given "
    "conversation_id>\",\"turn\":<echo the given turn number>,\"reply\":\"<plain-text "
    "answer for the "
    "user>\",\"hints\":[{\"type\":\"triage_summary|catalog_note|digest\",\"target\":\"fleet "
    "or a 16-hex profile prefix\",\"confidence\":\"low|medium|high\",\"rationale\":\"short "
    "display text\"}]} where hints may be an empty array. The reply is display-only plain "
    "text.";
static_assert(builtin_system_prompt.size() == 1179);

// Every request goes to the gateway as two chat messages: the system prompt
// with this role, then the body as the user's message.
inline constexpr std::string_view system_message_role = "system";
inline constexpr std::string_view body_message_role = "user";

// A time limit in milliseconds as a duration that clocks can add without
// overflow: limits beyond a century (the settings file allows any 64-bit
// value) mean "no practical limit" and are held at a century.
inline std::chrono::milliseconds bounded_limit(std::uint64_t ms) noexcept {
  constexpr std::uint64_t century_ms = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms < century_ms ? ms : century_ms));
}

struct assistant_request {
  std::string body;                          // the request JSON, sent as the user message
  std::uint64_t timeout_ms = 0;              // the whole exchange
  std::uint64_t max_response_bytes = 0;      // the gateway's answer body
  std::optional<std::string> system_prompt;  // absent: builtin_system_prompt
  std::uint32_t max_tokens = 0;
};

// Why a send produced no content.
struct transport_error {
  enum class kind {
    timeout,             // the time limit passed before the answer's status line
    bad_status,          // a status outside 200..299; the body was not read
    response_too_large,  // the body passed max_response_bytes; reading stopped there
    failed,              // connection, send or read failure, or an unusable answer
  };
  kind what = kind::failed;
  std::uint16_t status = 0;      // bad_status
  std::uint64_t bytes_read = 0;  // response_too_large: what was held when reading stopped
  std::string text;              // failed: a description, never shown to the user

  static transport_error timeout() { return {kind::timeout, 0, 0, {}}; }
  static transport_error bad_status(std::uint16_t s) { return {kind::bad_status, s, 0, {}}; }
  static transport_error response_too_large(std::uint64_t n) { return {kind::response_too_large, 0, n, {}}; }
  static transport_error failed(std::string t) { return {kind::failed, 0, 0, std::move(t)}; }
};

}  // namespace cvn::desktop::assistant
