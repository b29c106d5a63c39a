/*
 * Keeps a relay reservation for the hosting node and publishes the node's listen addresses, adding
 * the circuit address while a reservation is live. relay_watch_task takes the relay address from a
 * file in the data directory, or else waits for the hub to send one. It then hands the address to
 * reserve_relay_listener. On each pass that loop checks the slot and makes a new reservation
 * through the given attempt when none is live. It then sleeps until stop changes or the check
 * interval passes. reserve_relay_once makes one reservation from the node identity and the relay
 * tickets.
 */
#include "cvn/desktop/hosting/relay_watch.hpp"

#include "core/identity_call.hpp"
#include "cvn/desktop/core/engine_paths.hpp"
#include "cvn/desktop/hosting/peer_listener.hpp"
#include "cvn/transport/relay_client.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using telemetry::telemetry_level;
using duration = std::chrono::steady_clock::duration;

// Wakes one coroutine when a watched cell changes or closes, or when a wait
// of its own passes. Callbacks of the cells run on the sending thread and
// only push into the queue; the coroutine and its timer live on one strand.
// A wake-up that came while nobody waited is kept, so the caller re-reads
// the cells after every wait.
class wakeup {
 public:
  wakeup() {
    // The sender is shared so that timer and cell callbacks outliving a wait can still push.
    auto [tx, rx] = make_async_queue<std::uint64_t>();
    tx_ = std::make_shared<queue_sender<std::uint64_t>>(std::move(tx));
    rx_ = std::move(rx);
  }

  template <class T>
  typename broadcast_receiver<T>::watch watch(const broadcast_receiver<T>& cell) {
    // Every change pushes cell_changed; a change that lands between waits stays queued and ends
    // the next wait at once.
    return cell.on_change([tx = tx_] { tx->push(cell_changed); });
  }

  // Until a cell changes, or `limit` passes when one is given. A timer of an
  // earlier wait that fired late wakes nobody: each wait counts its own.
  asio::awaitable<void> wait(std::optional<duration> limit) {
    // Generations start at 1, so a timer's number never equals cell_changed, which is 0.
    const std::uint64_t mine = ++generation_;
    std::optional<asio::steady_timer> timer;
    if (limit) {
      timer.emplace(co_await asio::this_coro::executor, *limit);
      timer->async_wait([tx = tx_, mine](const boost::system::error_code& ec) {
        // A cancelled timer reports an error and pushes nothing.
        if (!ec) tx->push(mine);
      });
    }
    for (;;) {
      auto item = co_await rx_.next();
      // Stale numbers from earlier waits are skipped, e.g. wait 3 ignores a late 2; a closed queue
      // also ends the wait.
      if (!item || *item == cell_changed || *item == mine) break;
    }
    // Cancelling keeps a timer that has not fired from pushing a number that no later wait would
    // accept.
    if (timer) timer->cancel();
  }

 private:
  static constexpr std::uint64_t cell_changed = 0;
  std::shared_ptr<queue_sender<std::uint64_t>> tx_;
  queue_receiver<std::uint64_t> rx_;
  std::uint64_t generation_ = 0;
};

bool stop_says_stop(const broadcast_receiver<bool>& stop) { return stop.closed() || stop.value(); }

// With no client there is no reservation.
bool reservation_live(const node::relay_slot& slot) {
  auto client = slot.client();
  return client && client->reservation_live();
}

struct relay_file_read {
  std::filesystem::path data_dir;
  std::optional<std::string> operator()() const { return read_relay_addr_file(data_dir); }
};

}  // namespace

// Identity failures show the node error; reservation failures, and any other code, show the stored
// detail text.
std::string display_text(const relay_error& e) {
  switch (e.code) {
    case relay_errc::identity_failed:
      return node::display_text(e.identity);
    case relay_errc::reservation_failed:
      return e.detail;
  }
  return e.detail;
}

std::string circuit_address_of(const node::relayed_session_source& client) {
  return client.relay_address() + "/p2p-circuit/p2p/" + client.local_peer_id();
}

void publish_listen_addrs(const std::weak_ptr<listen_addrs_sender>& cell,
                          const std::string& listen_address,
                          const std::optional<std::string>& circuit) {
  // The cell may already be gone along with its owner; then nothing is published.
  auto sender = cell.lock();
  if (!sender) return;
  std::vector<std::string> list{listen_address};
  if (circuit) list.push_back(*circuit);
  // An unchanged list is not resent, so watchers wake only on a real change.
  if (sender->value() == list) return;
  sender->send(std::move(list));
}

asio::awaitable<void> reserve_relay_listener(relay_watch_inputs in, std::string relay_address) {
  wakeup wake;
  auto stop_watch = wake.watch(in.stop);
  std::uint32_t attempt = 0;
  for (;;) {
    if (stop_says_stop(in.stop)) co_return;
    if (reservation_live(*in.slot)) {
      publish_listen_addrs(in.listen_addrs, in.listen_address,
                           node::current_relay_circuit_addr(*in.slot));
    } else {
      // Without a live reservation only the direct address is advertised while a new one is
      // attempted.
      publish_listen_addrs(in.listen_addrs, in.listen_address, std::nullopt);
      auto pending = in.attempt(relay_address);
      auto made = co_await std::move(pending);
      if (made) {
        // A success resets the failure count, so the next failure is reported again as attempt 1.
        attempt = 0;
        const std::string circuit = circuit_address_of(**made);
        in.recorder->record_event(telemetry_level::info, event_listener_bound, {{"addr", circuit}});
        in.slot->attach(std::move(*made));  // the client it replaces goes, and its keeper with it
        publish_listen_addrs(in.listen_addrs, in.listen_address,
                             node::current_relay_circuit_addr(*in.slot));
      } else {
        ++attempt;
        // Failures are reported on the first attempt and then on every
        // relay_failure_report_every-th one, e.g. with 10: attempts 1, 10, 20.
        if (attempt == 1 || attempt % relay_failure_report_every == 0) {
          const std::string count = std::to_string(attempt);
          in.recorder->record_event(telemetry_level::warn, event_listener_error,
                                    {{"phase", relay_reserve_phase},
                                     {"error", display_text(made.error())},
                                     {"attempt", count}});
        }
      }
    }
    // Checked again after the attempt, so a stop that came during it ends the loop without another
    // wait.
    if (stop_says_stop(in.stop)) co_return;
    co_await wake.wait(in.check_interval);
  }
}

asio::awaitable<void> relay_watch_task(relay_watch_inputs in) {
  relay_file_read read{in.data_dir};
  // A relay address in the data directory takes precedence over the hub's, and the hub cell is
  // then never watched.
  auto from_file = co_await run_blocking(*in.blocking, std::move(read));
  if (from_file) {
    co_await reserve_relay_listener(std::move(in), std::move(*from_file));
    co_return;
  }
  wakeup wake;
  auto relay_watch = wake.watch(in.hub_relay_addr);
  auto stop_watch = wake.watch(in.stop);
  for (;;) {
    // The cell starts empty, so an address in it was sent after it was
    // made.
    if (auto address = in.hub_relay_addr.value()) {
      // The watches are dropped before in is moved into the reservation loop, which sets up its
      // own watch on stop.
      relay_watch = {};
      stop_watch = {};
      co_await reserve_relay_listener(std::move(in), std::move(*address));
      co_return;
    }
    // A hub cell closed without an address, or a stop, ends the task without any reservation.
    if (in.hub_relay_addr.closed() || stop_says_stop(in.stop)) co_return;
    co_await wake.wait(std::nullopt);
  }
}

asio::awaitable<relay_attempt_result> reserve_relay_once(relay_attempt_inputs in,
                                                         std::string relay_address) {
  identity_call load{in.identity, in.data_dir, in.recorder};
  auto identity = co_await run_blocking(*in.blocking, std::move(load));
  // An identity failure carries the node error and no detail text.
  if (!identity)
    co_return unexpected(relay_error{relay_errc::identity_failed, std::move(identity).error(), {}});
  transport::libp2p_backend backend(identity->keys().seed());
  transport::set_relay_ticket_source(backend, node::relay_ticket_source_from(in.tickets));
  auto client = co_await transport::reserve_via_relay(std::move(backend), std::move(relay_address));
  if (!client) {
    // Transport errors are kept only as their display text.
    co_return unexpected(
        relay_error{relay_errc::reservation_failed, {}, transport::display_text(client.error())});
  }
  co_return node::relayed_session_source_of(std::move(*client));
}

}  // namespace cvn::desktop
