#pragma once
// The verifier's side of one cooperative verification session, from the
// requester's offer to the session's end: the offer is checked against the
// verifier's configuration and answered with a SessionReject or a
// SessionAccept; then, round by round, each drafted window is admitted,
// verified on the verify engine, answered with a signed result and
// committed (or expired, refused, cancelled). Every outcome ends in the
// returned summary; nothing here fails as a call.
//
// Runs inside the task of the session that owns the wire; it holds no lock
// and shares only the engine bridge and the recorder with other sessions.
// Events are "verifydrafts." followed by the step, numbers as decimal text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/identity/ed25519.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/verifydrafts_engine_bridge.hpp"
#include "cvn/node/verifydrafts_wire.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/session/verify_session.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::node {

// The system clock as whole milliseconds since 1970, truncated; 0 for a
// clock before 1970.
std::uint64_t unix_now_ms();

// The clocks a verifier session reads. Empty members mean the system's;
// tests move them to make deadlines, expiry and the time account run short.
struct verify_clock {
  std::function<std::uint64_t()> wall_ms;                         // Unix milliseconds: deadlines, expiry, the pass time
  std::function<std::chrono::steady_clock::time_point()> steady;  // idle rule and time account
};

struct verifier_session_config {
  session::generation_params sampling;                   // the verifier's own generation-params hash
  std::optional<identity::verifying_key> requester_key;  // absent: derived from the stream's peer id
  std::string profile_id;                                // the served model
  std::vector<execution_preset> presets;                 // served presets; empty admits none
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(300);  // no frame while no window is open
  std::chrono::steady_clock::duration io_limit = std::chrono::seconds(30);     // the offer, and every send
  engine_disclosure engine;                                                    // the opened verify engine's
  std::shared_ptr<const node_identity> identity;                               // signs results
  session_budget budget_ceiling;                                               // the most granted, per field
  session_budget budget_floor;                                                 // the least accepted, per field
  std::uint64_t expires_at_ms = std::numeric_limits<std::uint64_t>::max();     // windows from then on: expired_token
  std::optional<std::uint64_t> prompt_token_limit;  // the session gate's limit on a pinned prompt
  bool carriage_refused = false;                    // the session gate refuses every pin carrier
  verify_clock clock;
};

// Hosting's values for the family engine: no seed, temperature 1, top_p 1,
// top_k 40 (verified greedily); every preset but deep; idle 300 s, sends
// 30 s; at most 8 endpoints, 600 s and 4096 output tokens, at least 1 of
// each; no expiry. The session gate fills `engine` and `expires_at_ms` per
// session.
verifier_session_config family_verifier_config(std::string profile_id, std::shared_ptr<const node_identity> identity);

// Why a session ended, in telemetry order.
enum class session_end {
  client_closed,
  idle_timeout,
  offer_timeout,
  bad_offer,         // detail: what failed
  rejected_offer,    // detail: the reject reason
  torn_down,         // detail: the session's failure text
  frame_rejected,    // detail: the closing refusal code
  engine_error,      // detail: the engine failure kind, or "sign_failed"
  wire_failure,      // detail: the step that failed
  unexpected_frame,  // detail: "no such family message"
};

constexpr std::string_view display_text(session_end e) noexcept {
  switch (e) {
    case session_end::client_closed: return "client_closed";
    case session_end::idle_timeout: return "idle_timeout";
    case session_end::offer_timeout: return "offer_timeout";
    case session_end::bad_offer: return "bad_offer";
    case session_end::rejected_offer: return "rejected_offer";
    case session_end::torn_down: return "torn_down";
    case session_end::frame_rejected: return "frame_rejected";
    case session_end::engine_error: return "engine_error";
    case session_end::wire_failure: return "wire_failure";
    case session_end::unexpected_frame: return "unexpected_frame";
  }
  return "unknown";
}

struct session_end_reason {
  session_end kind = session_end::client_closed;
  std::string detail;

  friend bool operator==(const session_end_reason&, const session_end_reason&) = default;
};

// The session could not be set up (a configuration fault, a peer id without
// a key, a session record refused); no telemetry text of its own.
struct setup_failure {
  std::string text;

  friend bool operator==(const setup_failure&, const setup_failure&) = default;
};

using session_outcome = std::variant<session_end_reason, setup_failure>;

struct verifier_session_summary {
  std::string session_id;         // the offer's; empty when the session ended before reading one that fits
  std::string peer;               // the stream's peer id text
  std::string final_prefix_hash;  // the committed prefix hash when the rounds ended; empty otherwise
  session_outcome outcome;
  // Copied from the session record when the rounds ended; 0 otherwise.
  std::uint64_t last_admitted_round = 0;
  std::uint64_t rounds = 0;  // the last committed round
  std::uint64_t tokens = 0;  // committed tokens
  std::uint64_t spent_ms = 0;
  bool accepted = false;  // the SessionAccept was sent
  session::session_phase phase = session::session_phase::idle;
};

// The telemetry text of an engine failure's kind ("engine_http", …).
std::string_view engine_failure_kind(const runtime::runtime_error& e) noexcept;

// Serves one session to its end. When the session gate already read the
// offer it waits in the wire's put-back slot. `pinned` is the admitted pin
// carrier's prompt, when one came.
asio::awaitable<verifier_session_summary> serve_cooperative_session(verifier_session_config config, verify_wire wire,
                                                                    std::optional<session::pinned_prompt> pinned,
                                                                    std::shared_ptr<verify_engine_bridge> bridge,
                                                                    std::shared_ptr<telemetry::telemetry> telemetry);

}  // namespace cvn::node
