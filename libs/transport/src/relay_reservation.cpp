#include "cvn/transport/relay_reservation.hpp"

#include <atomic>
#include <limits>

#include "cvn/types/wall_clock.hpp"

namespace cvn::transport {

std::uint64_t unix_now_secs() { return unix_time_s(); }

asio::awaitable<transport_result<reservation_answer>> relay_reserve(std::shared_ptr<relay_connection> connection,
                                                                    steady_deadline deadline, unix_clock clock) {
  auto stream = co_await open_relay_stream(std::move(connection), deadline);
  if (!stream) co_return unexpected(stream.error());
  auto negotiated = co_await multistream_select_outbound(*stream, deadline, std::string(relay_hop_protocol),
                                                         multistream_mode::strict);
  if (!negotiated) co_return unexpected(negotiated.error());
  if (auto w = co_await stream->write(encode_length_prefixed(encode_hop_message(hop_reserve{})), deadline); !w)
    co_return unexpected(w.error());
  if (auto f = co_await stream->finish(); !f) co_return unexpected(f.error());
  auto body = co_await stream->read_message(deadline, max_relay_message_bytes);
  if (!body) co_return unexpected(body.error());
  auto message = decode_hop_message(*body);
  if (!message) co_return unexpected(message.error());
  auto* status = std::get_if<hop_status>(&*message);
  if (!status) co_return unexpected(protocol_error(relay_reserve_context, "unexpected hop message " + debug_text(*message)));
  if (status->code != relay_status::ok || !status->reservation)
    co_return unexpected(
        protocol_error(relay_reserve_context, "relay refused the reservation: " + relay_status_name(status->code)));
  if (status->reservation->expire <= clock())
    co_return unexpected(protocol_error(relay_reserve_context, "relay announced an already-expired reservation"));
  co_return reservation_answer{std::move(*status->reservation), status->limit.value_or(circuit_limits{})};
}

std::chrono::seconds renewal_pause(std::uint64_t expire, std::uint64_t now) {
  const std::uint64_t remaining = expire > now ? expire - now : 0;
  const std::uint64_t max_secs = static_cast<std::uint64_t>(max_relay_renewal_pause.count());
  // remaining / 4 * 3 cannot overflow; compare before converting.
  const std::uint64_t pause = remaining / 4 * 3;
  if (pause == 0) return std::chrono::seconds(1);
  if (pause > max_secs) return max_relay_renewal_pause;
  return std::chrono::seconds(static_cast<std::int64_t>(pause));
}

bool needs_readmission(std::optional<std::int64_t> ticket_expiry, std::uint64_t now) {
  if (!ticket_expiry) return true;
  // now + margin < T - margin, rearranged so that nothing overflows: a
  // clock past the signed range always asks for admission.
  constexpr std::int64_t both_margins = 2 * relay_readmission_margin_secs;
  if (now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - both_margins)) return true;
  return !(static_cast<std::int64_t>(now) + both_margins < *ticket_expiry);
}

std::shared_ptr<reservation_state> make_reservation_state(const reservation_answer& answer) {
  auto s = std::make_shared<reservation_state>();
  s->limit = answer.limits;
  s->addrs = answer.terms.addrs;
  s->expire = answer.terms.expire;
  s->held = 1;
  return s;
}

namespace {

// Writes the loss once; false when the reservation was already given up.
bool lose(reservation_state& s, const transport_error& why) {
  std::lock_guard g(s.lock);
  if (s.held == 0) return false;
  s.held = 0;
  s.loss = why;
  return true;
}

}  // namespace

// Shared by the handle and the keeper's task; the task outlives a released
// handle until its current wait ends, when it sees `stopped` and returns.
struct reservation_keeper::control {
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
  std::atomic<int> renewals{0};
  std::atomic<int> inbound{0};
  // Not owning: the keeper's task holds the connection, and releases it when
  // it ends.
  std::weak_ptr<relay_connection> connection;
};

namespace {

// Gives the reservation up with `why` and tells the owner, unless the
// keeper was stopped meanwhile.
void give_up(reservation_state& state, const reservation_loss_handler& on_lost,
             const reservation_keeper::control& ctl, const transport_error& why) {
  if (ctl.stopped) return;
  if (lose(state, why) && on_lost) on_lost(why);
}

asio::awaitable<void> run_keeper(keeper_inputs in, std::shared_ptr<reservation_keeper::control> ctl) {
  auto due_in = [&] {
    std::uint64_t expire;
    {
      std::lock_guard g(in.state->lock);
      expire = in.state->expire;
    }
    return std::chrono::steady_clock::now() + renewal_pause(expire, in.clock());
  };
  auto due = due_in();
  for (;;) {
    if (ctl->stopped) co_return;
    if (std::chrono::steady_clock::now() >= due) {
      const auto deadline = deadline_after(relay_renewal_round_budget);
      if (needs_readmission(in.ticket_expiry, in.clock())) {
        auto admitted = co_await relay_admission(in.connection, in.tickets, deadline);
        if (ctl->stopped) co_return;
        if (!admitted) {
          give_up(*in.state, in.on_lost, *ctl, admitted.error());
          co_return;
        }
        in.ticket_expiry = *admitted;
      }
      auto answer = co_await relay_reserve(in.connection, deadline, in.clock);
      if (ctl->stopped) co_return;
      if (!answer) {
        give_up(*in.state, in.on_lost, *ctl, answer.error());
        co_return;
      }
      {
        std::lock_guard g(in.state->lock);
        in.state->limit = answer->limits;
        in.state->addrs = std::move(answer->terms.addrs);
        in.state->expire = answer->terms.expire;
      }
      ++ctl->renewals;
      due = due_in();
      continue;
    }
    // One wait covers the relay's next stream, the renewal time (the
    // deadline) and a failing connection; stop() ends it through
    // stop_accepting.
    auto stream = co_await in.connection->accept_stream(due);
    if (ctl->stopped) co_return;
    if (stream) {
      ++ctl->inbound;
      if (in.on_inbound) in.on_inbound(std::move(*stream));
      continue;
    }
    if (stream.error().code == errc::timeout) continue;
    give_up(*in.state, in.on_lost, *ctl, stream.error());  // the relay connection failed
    co_return;
  }
}

std::string fault_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("reservation keeper fault: ") + x.what();
  } catch (...) {
    return "reservation keeper fault";
  }
}

}  // namespace

reservation_keeper::reservation_keeper(asio::any_io_executor ex, keeper_inputs inputs)
    : control_(std::make_shared<control>()) {
  control_->connection = inputs.connection;
  // A fault inside the keeper gives the reservation up like any failure, so
  // the set-up starts over, and the owner learns it.
  asio::co_spawn(ex, run_keeper(inputs, control_),
                 [c = control_, state = inputs.state, on_lost = inputs.on_lost](std::exception_ptr e) {
                   // Nothing may escape into the executor's run: a handler
                   // that throws here has nowhere left to report to.
                   try {
                     if (e) give_up(*state, on_lost, *c, io_error(io_kind::other, fault_text(e)));
                   } catch (...) {
                   }
                   c->finished = true;
                 });
}

reservation_keeper::reservation_keeper(reservation_keeper&&) noexcept = default;
reservation_keeper& reservation_keeper::operator=(reservation_keeper&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}
reservation_keeper::~reservation_keeper() { stop(); }

void reservation_keeper::stop() {
  if (!control_ || control_->stopped.exchange(true)) return;
  if (auto c = control_->connection.lock()) c->stop_accepting();
}
bool reservation_keeper::finished() const { return control_ && control_->finished; }
int reservation_keeper::renewals() const { return control_ ? control_->renewals.load() : 0; }
int reservation_keeper::inbound_streams() const { return control_ ? control_->inbound.load() : 0; }

}  // namespace cvn::transport
