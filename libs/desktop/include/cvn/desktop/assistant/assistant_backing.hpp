#pragma once
// The setup assistant's backing: what exists exactly while the assistant can
// answer with this machine's hosted model. It holds the transport to the
// local gateway and the exchange's state under one lock. When there is no
// backing, an assistant_gap says why: the settings file is unusable
// (no_config), the assistant is switched off (disabled) or nothing is hosted
// (not_hosting).
//
// The shell builds a backing at start-up and again whenever hosting starts,
// keeps it beside the gap label, and drops it when hosting stops; every turn
// reaches it under the shell's own lock, so turns never overlap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cvn/desktop/assistant/assistant_exchange.hpp"
#include "cvn/desktop/assistant/assistant_gap.hpp"
#include "cvn/desktop/assistant/assistant_transport.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop::assistant {

class assistant_backing {
 public:
  assistant_backing(std::shared_ptr<assistant_transport> transport, assistant_state state)
      : transport_(std::move(transport)), state_(std::move(state)) {}
  assistant_backing(const assistant_backing&) = delete;
  assistant_backing& operator=(const assistant_backing&) = delete;

  const std::shared_ptr<assistant_transport>& transport() const noexcept { return transport_; }

  // Runs one exchange step on the state under the lock and puts the new
  // state back. The lock is held only for the step, never across a wait.
  struct step_result {
    std::vector<turn_step> steps;
    std::optional<request_key> in_flight;  // the request at the gateway after the step
  };
  step_result step(turn_input input);

  // A copy of the state, for tests and diagnostics.
  assistant_state state() const;

  // Forgets the active conversation and its history; counters, limits, the
  // request in flight and the timed-out keys stay.
  void reset_conversation();

 private:
  const std::shared_ptr<assistant_transport> transport_;
  mutable std::mutex mutex_;  // guards state_; held for one synchronous step at a time
  assistant_state state_;
};

// Where the gateway is, when one runs: its address and the identifier under
// which it serves the hosted model.
struct gateway_target {
  asio::ip::tcp::endpoint address;
  std::string model;
};

// Milliseconds since 1970-01-01 UTC; 0 for a clock set earlier.
std::uint64_t wall_clock_ms() noexcept;

// The first matching rule decides: an unusable advisory.json gives no_config;
// the switch off gives disabled; a ready-made transport is used as it is;
// a gateway gives a transport to it (no_config when it is not loopback);
// otherwise not_hosting. A backing starts afresh: no conversation, counters
// at 0 in the current UTC day and hour. Reads the file: blocking.
result<std::shared_ptr<assistant_backing>, assistant_gap> new_assistant_backing(
    const std::filesystem::path& data_dir, std::optional<gateway_target> gateway,
    std::shared_ptr<assistant_transport> ready_made, asio::thread_pool& blocking);

// What the shell keeps: the backing, or none and the gap label saying why.
struct built_backing {
  std::shared_ptr<assistant_backing> backing;
  std::string gap_label;  // empty beside a backing
};
built_backing build_assistant_backing(const std::filesystem::path& data_dir, std::optional<gateway_target> gateway,
                                      asio::thread_pool& blocking);

void reset_assistant_conversation(assistant_backing& backing);

}  // namespace cvn::desktop::assistant
