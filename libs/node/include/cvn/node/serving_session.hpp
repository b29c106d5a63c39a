#pragma once
// One admitted inbound peer session of a hosting node: its frames are read
// one after another; each inference request is checked (profile, replay,
// lease, prompt size), clamped, run on the node's executor, streamed back as
// token_delta and usage messages and closed with a completed message that
// carries a job receipt signed by this node. The session runs on its
// admission task and holds that task's slot until it ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cvn/gateway/executor.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/transport/peer_session.hpp"
#include "cvn/types/peer_message.hpp"
#include "cvn/types/serving_limits.hpp"

namespace cvn::node {

// The prompt, deadline and token limits are the node's serving limits
// (serving_limits.hpp), shared with the gateway.

// The waits of serving; tests shorten them.
struct serving_timeouts {
  // A stream's first frame, counted from its arrival; both serving loops
  // take a slot only after it, so a silent stream holds none.
  std::chrono::steady_clock::duration first_frame = std::chrono::seconds(10);
  std::chrono::steady_clock::duration admission_wait = cvn::node::admission_wait;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(300);
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
  std::chrono::steady_clock::duration linger = std::chrono::seconds(1);
};

// What every session of one serving loop shares. The handles are shared;
// copies are cheap and any task may hold one.
struct serving_context {
  std::string profile_id;  // the served profile
  std::shared_ptr<const node_identity> identity;
  std::shared_ptr<gateway::executor> executor;
  identity::verifying_key hub_key;
  std::shared_ptr<admission_state> admission;
  std::shared_ptr<telemetry::telemetry> telemetry;
  wall_clock_fn now;  // UTC; empty means identity::now_utc
  serving_timeouts timeouts;
};

// Serves the session to its end and returns the reason it ended ("recv: …",
// "profile_mismatch", "client vanished mid-stream", …). `first` is the frame
// admission already read. The caller owns `session` and awaits at once.
asio::awaitable<std::string> serve_inference_session(transport::peer_session& session, peer_message first,
                                                     serving_context ctx);

// Writes one stream_error (empty request id, message cut to 200 characters,
// the retry hint as given); a failed write is ignored.
asio::awaitable<void> send_stream_error(transport::peer_session& session, std::string code, std::string message,
                                        std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30),
                                        bool retryable_peer_hint = false);

// Milliseconds as the usage message carries them: truncated, saturating at
// 0 and 4294967295, not-a-number giving 0.
std::uint32_t saturating_ms(double ms) noexcept;

}  // namespace cvn::node
