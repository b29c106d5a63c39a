#pragma once
// The verify engine bridge: one cooperative verification session on the
// in-process engine. It owns one context on the loaded model and the list of
// tokens the session has confirmed: the prompt, decoded when the bridge
// opens, then each committed round's accepted draft tokens and correction.
//
// A verdict is not a commitment. verify_window answers how many drafted
// tokens the engine accepts and keeps that verdict pending; only
// commit_verdict, once the requester has committed the round, moves the
// confirmed tokens forward. A round that is never committed (expired,
// cancelled, mismatched, cleared) is dropped with discard_verdict, which
// cuts the engine's memory back to the confirmed tokens, so a later window
// is verified against exactly what both peers agreed on. A pending verdict
// that was neither committed nor discarded is dropped by the next
// verify_window for the same reason.
//
// Shared by reference count; any task may call it. The session's state sits
// behind an asynchronous mutex held across one whole window, the prompt's
// prefill and a roll-back, so the windows of one bridge run strictly one
// after another. Engine work runs on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cvn/runtime/capi_adapter.hpp"
#include "cvn/runtime/runtime_error.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/async_mutex.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::node {

// The engine's answer for one window: how many leading draft tokens it
// accepts, and the token it puts after them (absent when that token ends
// the generation).
struct window_verdict {
  std::uint32_t accepted = 0;
  std::optional<std::uint32_t> correction;

  friend bool operator==(const window_verdict&, const window_verdict&) = default;
};

class verify_engine_bridge {
 public:
  virtual ~verify_engine_bridge() = default;

  // Verifies `draft` after the confirmed tokens; the verdict stays pending.
  virtual asio::awaitable<runtime::runtime_result<window_verdict>> verify_window(std::vector<std::uint32_t> draft,
                                                                                 session::generation_params params) = 0;
  // Confirms the pending verdict's tokens (the accepted draft tokens, then
  // the correction; a verdict without one ends the session). False when
  // nothing was pending.
  virtual asio::awaitable<bool> commit_verdict() = 0;
  // Drops the pending verdict, if any, and cuts the engine's memory back to
  // the confirmed tokens. A failed cut is left for the next window's sync.
  virtual asio::awaitable<void> discard_verdict() = 0;
  // Settles the pending verdict with the tokens a round actually committed,
  // which another verifier decided and may differ from this engine's
  // verdict: `committed` (none for a round that committed nothing) become
  // confirmed in its place. Equal to the pending tokens it is
  // commit_verdict; empty it is discard_verdict; otherwise the engine's
  // memory is brought to the new confirmed tokens at the next window's sync.
  virtual asio::awaitable<void> settle_verdict(std::vector<std::uint32_t> committed) = 0;
  // batch_verify is always true; the window limit is the engine's, 1..32.
  virtual engine_disclosure disclosure() const = 0;
};

inline constexpr std::string_view verify_empty_window_text = "verify_window with empty draft window";
inline constexpr std::string_view verify_after_end_text = "verify_window after end-of-generation (the session is over)";
inline constexpr std::string_view verify_before_prefill_text =
    "verify_window before prefill; commit the session prompt first";

// The bridge over one handle of the in-process engine.
class capi_verify_bridge final : public verify_engine_bridge, public std::enable_shared_from_this<capi_verify_bridge> {
 public:
  // Takes over the handle. The pool runs the engine work and the handle's
  // release; it must outlive the bridge.
  capi_verify_bridge(std::shared_ptr<runtime::capi_engine> engine, runtime::capi_lease lease, engine_backend backend,
                     asio::thread_pool& pool);
  ~capi_verify_bridge() override;
  capi_verify_bridge(const capi_verify_bridge&) = delete;
  capi_verify_bridge& operator=(const capi_verify_bridge&) = delete;

  // Decodes the prompt into the handle and confirms it. Called once, before
  // the bridge is shared.
  asio::awaitable<runtime::runtime_result<void>> prefill(std::vector<std::uint32_t> prompt);

  asio::awaitable<runtime::runtime_result<window_verdict>> verify_window(std::vector<std::uint32_t> draft,
                                                                         session::generation_params params) override;
  asio::awaitable<bool> commit_verdict() override;
  asio::awaitable<void> discard_verdict() override;
  asio::awaitable<void> settle_verdict(std::vector<std::uint32_t> committed) override;
  engine_disclosure disclosure() const override;

  // A copy of the confirmed tokens, taken under the session lock.
  asio::awaitable<std::vector<std::uint32_t>> confirmed();

 private:
  struct pending {
    std::vector<std::uint32_t> tokens;  // accepted draft tokens, then the correction when there is one
    bool ends = false;                  // no correction: committing it ends the session
  };

  const std::shared_ptr<runtime::capi_engine> engine_;
  runtime::capi_lease lease_;
  const engine_backend backend_;
  asio::thread_pool* const pool_;
  const std::uint32_t window_;          // the engine's verify window, 1..32
  const std::uint32_t context_window_;  // tokens

  async_mutex session_;  // guards the three members below
  std::vector<std::uint32_t> confirmed_;
  std::optional<pending> pending_;
  bool ended_ = false;
};

}  // namespace cvn::node
