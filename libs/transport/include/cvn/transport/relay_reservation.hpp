#pragma once
// A reservation on a relay (HOP RESERVE) and the keeper that holds it: the
// keeper renews the reservation at three quarters of its remaining time,
// presents a fresh admission ticket when the last one nears its end, hands
// every stream the relay opens to the inbound-circuit handler, and marks the
// reservation lost, telling its owner why, when anything fails. The one-call
// set-up that hosting uses is reserve_via_relay (relay_client.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cvn/transport/relay_admission.hpp"
#include "cvn/transport/relay_message.hpp"

namespace cvn::transport {

inline constexpr std::string_view relay_reserve_context = "circuit relay reserve";

// Budget of one renewal round (admission and reservation together).
inline constexpr std::chrono::seconds relay_renewal_round_budget{15};
// A ticket is presented again once this little of it is left before its
// expires_at (the admission result already carries the 120 s grace on top).
inline constexpr std::int64_t relay_readmission_margin_secs = 120;
// The longest renewal pause. The expiry comes from the relay, and a pause
// computed from an absurd one would overflow the timer; renewing early is
// harmless, so a far-off expiry is renewed daily.
inline constexpr std::chrono::seconds max_relay_renewal_pause{24 * 60 * 60};

// Wall-clock seconds since 1970 (0 before 1970); injected for tests.
using unix_clock = std::function<std::uint64_t()>;
std::uint64_t unix_now_secs();

struct reservation_answer {
  reservation_terms terms;
  circuit_limits limits;  // both members absent when the relay sent none
};

// RESERVE on a new HOP stream, bounded by `deadline`. Refuses any answer but
// STATUS 100 with a reservation that expires after `clock()`.
asio::awaitable<transport_result<reservation_answer>> relay_reserve(std::shared_ptr<relay_connection> connection,
                                                                    steady_deadline deadline,
                                                                    unix_clock clock = unix_now_secs);

// Pause before renewing a reservation that expires at `expire`:
// 3 * floor(R / 4) seconds of the remaining R, at least 1 s, at most
// max_relay_renewal_pause.
std::chrono::seconds renewal_pause(std::uint64_t expire, std::uint64_t now);

// Whether a renewal round presents the ticket again, given the known ticket
// expiry (nothing when none was admitted).
bool needs_readmission(std::optional<std::int64_t> ticket_expiry, std::uint64_t now);

// One record per reservation, shared by the relay client and its keeper.
// The lock is held only to read or write the fields, never across a wait.
// Only the keeper writes after creation; held goes 1 -> 0 once, never back,
// and the reason for the loss is written with it.
struct reservation_state {
  mutable std::mutex lock;
  circuit_limits limit;
  std::vector<relay_bytes> addrs;
  std::uint64_t expire = 0;
  std::uint8_t held = 1;
  std::optional<transport_error> loss;  // set when held goes to 0

  std::uint8_t read_held() const {
    std::lock_guard g(lock);
    return held;
  }
  std::optional<transport_error> read_loss() const {
    std::lock_guard g(lock);
    return loss;
  }
};

std::shared_ptr<reservation_state> make_reservation_state(const reservation_answer& answer);

// Called with each stream the relay opens on the relay connection; runs the
// STOP exchange on a task of its own, so it must not wait.
using inbound_circuit_handler = std::function<void(std::unique_ptr<peer_stream>)>;

// Told once why the keeper gave the reservation up: the relay connection's
// end (with the relay's close reason when it closed it), the failed
// re-admission or renewal, or a fault inside the keeper. Runs on the
// keeper's executor after the state reads 0; must neither wait nor throw.
// A stopped keeper reports nothing.
using reservation_loss_handler = std::function<void(const transport_error&)>;

struct keeper_inputs {
  std::shared_ptr<relay_connection> connection;
  std::shared_ptr<reservation_state> state;
  relay_ticket_source tickets;
  std::optional<std::int64_t> ticket_expiry;  // the set-up's admission result
  inbound_circuit_handler on_inbound;
  unix_clock clock = unix_now_secs;
  reservation_loss_handler on_lost;  // may be empty
};

// Owns a running keeper: releasing it (or stop()) cancels the keeper without
// writing the state; a keeper waiting for the relay's next stream or its
// renewal time ends at once, one in a renewal round when the round's
// exchange returns. Made and released on any thread.
class reservation_keeper {
 public:
  reservation_keeper(asio::any_io_executor ex, keeper_inputs inputs);
  reservation_keeper(reservation_keeper&&) noexcept;
  reservation_keeper& operator=(reservation_keeper&&) noexcept;
  ~reservation_keeper();

  void stop();
  // True once the keeper's task has returned (after a loss or stop()).
  bool finished() const;
  // Renewal rounds completed successfully, for observers and tests.
  int renewals() const;
  // Streams the relay opened and the keeper handed on (circuits, and the
  // relay's own probes, which the handler refuses), for observers and tests.
  int inbound_streams() const;

  struct control;

 private:
  std::shared_ptr<control> control_;
};

}  // namespace cvn::transport
