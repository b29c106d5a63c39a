#pragma once
// The requester's side of a cooperative verification session: opening it
// on a stream to the verifier (lease carrier, pin carrier, offer; accept or
// reject) and running one verification round per call (window proposal,
// the verifier's answer, its checks, the commit). The caller drafts the
// tokens and decides after each outcome whether to go on; nothing here
// loops over windows or retries.
//
// A cooperative_session is owned by the task that runs its rounds; every
// operation borrows it (or takes the stream) exclusively and is awaited at
// once, so no lock guards it. The failure kinds' names are the outcome
// labels the chat shows; a failed step carries only its context text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/identity/ed25519.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/verifydrafts_wire.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/requester_session.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/transport/peer_session.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::node {

struct open_params {
  session::generation_params sampling;  // hashed into the offer and the pin carrier
  std::string profile_id;
  std::optional<std::string> lease{};                                            // present: a lease carrier goes first
  std::optional<std::vector<std::uint32_t>> pin_prompt{};                        // present: a pin carrier pins it
  std::chrono::steady_clock::duration round_timeout = std::chrono::seconds(10);  // each round's answer
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(30);     // each send, and the first answer
  session_budget budget;
  identity::verifying_key verifier_key;  // checks the results' signatures
  std::uint32_t deadline_ms = 0;         // of the pin carrier and every window
  engine_backend backend = engine_backend::cpu;
  execution_preset preset = execution_preset::verified;
};

// An open session with one verifier. Dropping it ends the session: there is
// no closing message, and the wire finishes the stream in the background, so
// the verifier sees the end of the stream rather than a reset.
struct cooperative_session {
  session::requester_session requester;
  session::verify_time_tracker verify_times;
  open_params params;
  verify_wire wire;  // its remote peer is the verifier
  session::session_accept accept;
  std::string session_id;
  std::string generation_params_hash;
  std::vector<std::uint32_t> committed_tokens;  // every token the rounds committed, in order
  node_identity identity;                       // signs the proposals
  std::uint64_t next_seq = 1;                   // 2 after a pin carrier
  std::uint64_t next_round = 1;
};

enum class open_errc {
  rejected,             // the verifier sent a SessionReject; text: its reason
  verifier_ineligible,  // the accept fits the offer's form but not its needs; `accept` holds it
  invalid_accept,       // the accept contradicts the offer; text says how
  protocol,             // the first answer is neither an accept nor a reject that reads
  misconfigured,        // the requester's own data cannot be sent or used
  open_refused,         // a send or the receive failed; text: the step
};

constexpr std::string_view display_text(open_errc e) noexcept {
  switch (e) {
    case open_errc::rejected: return "rejected";
    case open_errc::verifier_ineligible: return "verifier_ineligible";
    case open_errc::invalid_accept: return "invalid_accept";
    case open_errc::protocol: return "protocol";
    case open_errc::misconfigured: return "misconfigured";
    case open_errc::open_refused: return "open_refused";
  }
  return "protocol";
}

struct cooperative_open_error {
  open_errc kind = open_errc::protocol;
  std::string text;                               // the reason, the context or the message
  std::optional<std::string> reader_error;        // protocol: what the record reader refused
  std::optional<session::session_accept> accept;  // verifier_ineligible
};

// Sends the carriers and the offer and reads the first answer, each within
// io_timeout; on any failure nothing more is sent and the stream is
// finished as a dropped session's is.
asio::awaitable<result<cooperative_session, cooperative_open_error>> open_cooperative_session(
    open_params params, transport::peer_session stream, std::shared_ptr<telemetry::telemetry> telemetry,
    node_identity identity);

// A round whose answer was believed and committed.
struct round_outcome {
  std::vector<std::uint32_t> accepted_tokens;  // the accepted window tokens, then the correction
  std::string new_prefix_hash;                 // the session's committed prefix hash now
  std::optional<std::uint32_t> divergence_point;
  std::optional<std::uint32_t> correction;
  std::uint64_t round = 0;
  std::uint64_t round_trip_ms = 0;  // from just before the proposal went out until the answer came
  std::uint32_t accepted_prefix_len = 0;
  std::uint32_t verify_pass_ms = 0;  // as the verifier claims it
  bool verify_ms_lie = false;        // the claim exceeds the whole round trip
};

enum class round_errc {
  rejected,           // the verifier refused the window: the rejection frame
  cancelled,          // the verifier cancelled the round: the cancel frame
  violation,          // the result failed a check; the session goes on
  torn_down,          // the result failed a check and the session has failed
  dropped,            // the result answers nothing pending
  timed_out,          // no answer within round_timeout
  window_too_large,   // empty, or longer than the verifier takes
  session_torn_down,  // the session had failed before, or refused the proposal
  io,                 // a step failed on the stream, in signing or reading; the context
};

constexpr std::string_view display_text(round_errc e) noexcept {
  switch (e) {
    case round_errc::rejected: return "rejected";
    case round_errc::cancelled: return "cancelled";
    case round_errc::violation: return "violation";
    case round_errc::torn_down: return "torn_down";
    case round_errc::dropped: return "dropped";
    case round_errc::timed_out: return "timed_out";
    case round_errc::window_too_large: return "window_too_large";
    case round_errc::session_torn_down: return "session_torn_down";
    case round_errc::io: return "io";
  }
  return "io";
}

struct window_limits {
  std::size_t length = 0;              // the window's
  std::uint32_t batch_window_max = 0;  // the verifier's

  friend bool operator==(const window_limits&, const window_limits&) = default;
};

struct round_error {
  round_errc kind = round_errc::io;
  std::variant<std::monostate, session::rejection_frame, session::cancel_round_frame, session::result_violation,
               session::ignored_reason, window_limits, std::string>
      detail;
};

// Proposes `window` (1..min(batch_window_max, 32) tokens), waits up to
// round_timeout for the answer and, when the result is believed, commits
// it. A late result to an earlier, abandoned window is passed over within
// the same time limit, so it never stands in for this round's answer.
asio::awaitable<result<round_outcome, round_error>> run_verify_round(cooperative_session& session,
                                                                     std::shared_ptr<telemetry::telemetry> telemetry,
                                                                     std::vector<std::uint32_t> window);

// Records "verifydrafts.verify_ms_lie" (warn) with `session` and `peer`.
void record_verify_ms_lie(telemetry::telemetry& telemetry, std::string_view session_id, std::string_view peer);

}  // namespace cvn::node
