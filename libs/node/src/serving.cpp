#include "cvn/node/serving.hpp"

#include "cvn/transport/peer_id.hpp"

namespace cvn::node {

namespace {

using telemetry::telemetry_level;

// Every spawned serving task ends here; an escaped exception is recorded.
auto record_fault(std::shared_ptr<telemetry::telemetry> telemetry, std::string_view task) {
  return [telemetry = std::move(telemetry), task](std::exception_ptr e) {
    if (!e || !telemetry) return;
    telemetry->record_event(telemetry_level::error, "serving.task_failed", {{"task", task}});
  };
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// ---- relay slot ----------------------------------------------------------------------

namespace {

class relay_client_source final : public relayed_session_source {
 public:
  explicit relay_client_source(transport::relay_client client) : client_(std::move(client)) {}

  bool reservation_live() const override { return client_.held() != 0; }
  asio::awaitable<transport::transport_result<transport::peer_session>> next_relayed_session(
      std::chrono::steady_clock::duration timeout) override {
    auto got = co_await client_.sessions.receive(transport::deadline_after(timeout));
    if (!got) co_return unexpected(session_queue_error(got.error()));
    co_return std::move(*got);
  }
  std::string relay_address() const override { return client_.relay_addr; }
  std::string local_peer_id() const override { return client_.local_peer.to_text(); }

 private:
  transport::relay_client client_;
};

}  // namespace

std::shared_ptr<relayed_session_source> relayed_session_source_of(transport::relay_client client) {
  return std::make_shared<relay_client_source>(std::move(client));
}

void relay_slot::attach(std::shared_ptr<relayed_session_source> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

void relay_slot::detach() {
  std::lock_guard lock(mutex_);
  client_.reset();
}

std::shared_ptr<relayed_session_source> relay_slot::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

std::optional<std::string> current_relay_circuit_addr(const relay_slot& slot) {
  auto client = slot.client();
  if (!client || !client->reservation_live()) return std::nullopt;
  return client->relay_address() + "/p2p-circuit/p2p/" + client->local_peer_id();
}

// ---- accept loops --------------------------------------------------------------------

namespace {

using accept_slots = bounded_queue_receiver<bool>;

// One incoming connection: its handshake within direct_accept_handshake_wait,
// then the session into the queue. Gives its slot back when done.
asio::awaitable<void> complete_incoming(transport::pending_connection incoming, session_sender queue,
                                        std::shared_ptr<accept_slots> slots) {
  auto connection = co_await incoming.complete(transport::deadline_after(direct_accept_handshake_wait));
  // A failed or slow handshake drops the connection.
  if (connection) {
    auto peer = transport::peer_id::from_ed25519_key((*connection)->remote_identity_key());
    transport::peer_session session(std::shared_ptr<transport::inbound_stream_source>(*connection), std::move(peer));
    (void)co_await queue.send(std::move(session));
  }
  // This task's own token is in the queue, so the take never waits.
  (void)co_await slots->receive(transport::deadline_after(std::chrono::seconds(0)));
}

}  // namespace

asio::awaitable<void> libp2p_accept_loop(transport::listener_receiver listener, session_sender queue,
                                         std::shared_ptr<telemetry::telemetry> telemetry) {
  // Handshakes are completed side by side, so that one that never finishes
  // holds up no other. A bounded queue of tokens counts them: the loop puts
  // one in per connection and waits while direct_accept_concurrency are
  // out; each task takes one out when it ends.
  auto ex = co_await asio::this_coro::executor;
  auto [take_slot, give_back] = make_bounded_queue<bool>(ex, direct_accept_concurrency);
  auto slots = std::make_shared<accept_slots>(std::move(give_back));
  for (;;) {
    auto item = co_await listener.receive(transport::deadline_after(direct_accept_wait));
    if (!item) {
      if (item.error() == queue_errc::closed) co_return;
      continue;
    }
    if (auto* failure = std::get_if<transport::listener_failure_item>(&*item)) {
      if (failure->closed) co_return;
      continue;
    }
    auto* incoming = std::get_if<transport::incoming_item>(&*item);
    if (!incoming) continue;  // listen addresses are hosting's concern
    if (queue.receiver_gone()) co_return;
    if (!co_await take_slot.send(true)) co_return;
    asio::co_spawn(ex, complete_incoming(std::move(incoming->connection), queue, slots),
                   record_fault(telemetry, "direct_handshake"));
  }
}

asio::awaitable<void> relay_accept_loop(std::shared_ptr<relay_slot> slot, session_sender queue) {
  // Ends with the serving loop: without this check a loop with no relayed
  // session to send would poll for ever after hosting stopped, one more
  // for every time hosting was switched on.
  while (!queue.receiver_gone()) {
    auto client = slot->client();
    if (client && client->reservation_live()) {
      auto session = co_await client->next_relayed_session(relay_accept_wait);
      if (session) {
        if (!co_await queue.send(std::move(*session))) co_return;
        continue;
      }
    }
    co_await pause(relay_idle_pause);
  }
}

session_receiver spawn_serving_accept_loops(asio::any_io_executor ex, transport::listener_receiver listener,
                                            std::shared_ptr<relay_slot> relay,
                                            std::shared_ptr<telemetry::telemetry> telemetry) {
  auto [sender, receiver] = make_session_queue(ex);
  asio::co_spawn(ex, libp2p_accept_loop(std::move(listener), sender, telemetry), record_fault(telemetry, "direct_accept"));
  asio::co_spawn(ex, relay_accept_loop(std::move(relay), sender), record_fault(telemetry, "relay_accept"));
  return std::move(receiver);
}

// ---- admission task ------------------------------------------------------------------

asio::awaitable<void> admit_serving_stream(transport::peer_session session, serving_context ctx) {
  const std::string peer = session.remote_peer_text();
  auto& events = *ctx.telemetry;

  auto first = co_await session.recv_peer_message(ctx.timeouts.first_frame);
  if (!first) {
    events.record_event(telemetry_level::warn, "serving.first_frame_timeout", {{"peer", peer}});
    co_return;
  }

  // Only a lease that passes the full check may raise the weight: anyone can
  // write a large queue_weight into a token the hub never signed.
  std::uint8_t weight = 1;
  if (const auto* req = std::get_if<inference_request>(&*first)) {
    const auto now = ctx.now ? ctx.now() : identity::now_utc();
    if (auto lease = check_presented_lease(ctx.hub_key, req->capability_token, ctx.profile_id, peer, now)) {
      weight = lease->queue_weight;
    }
  }

  auto grant = co_await acquire_slot(ctx.admission, peer, weight, ctx.timeouts.admission_wait);
  if (!grant) {
    const std::string reason(display_text(grant.error()));
    events.record_event(telemetry_level::warn, "serving.refused", {{"peer", peer}, {"reason", reason}});
    co_await send_stream_error(session, "overloaded", reason, ctx.timeouts.write);
    co_await session.close();
    co_return;
  }

  if (const auto* req = std::get_if<inference_request>(&*first); req && grant->waited) {
    peer_message note = accepted{req->request_id, grant->queue_position, 0};
    (void)co_await session.send_peer_message(std::move(note), ctx.timeouts.write);
    events.record_event(telemetry_level::info, "serving.accepted_after_wait",
                        {{"peer", peer}, {"weight", std::to_string(weight)}});
  }

  auto telemetry = ctx.telemetry;
  const std::string reason = co_await serve_inference_session(session, std::move(*first), std::move(ctx));
  telemetry->record_event(telemetry_level::warn, "serving.session_ended", {{"code", reason}});
  // The slot goes back before the close's drain, which may take a second.
  { auto released = std::move(grant->permit); }
  co_await session.close();
}

// ---- serving loop --------------------------------------------------------------------

asio::awaitable<void> serving_loop(session_receiver queue, serving_context ctx, runtime::shutdown_receiver stop) {
  if (!ctx.admission) ctx.admission = admission_new(serving_session_limit, serving_per_peer_session_limit);
  auto ex = co_await asio::this_coro::executor;
  // A stop closes the queue's receiving end, which ends the receive the loop
  // waits in; the watch may fire on any thread, and a call already under way
  // when the loop ends finds the queue gone.
  auto queue_held = std::make_shared<session_receiver>(std::move(queue));
  auto watch = stop.on_change([weak = std::weak_ptr<session_receiver>(queue_held), stop] {
    if (!stop.closed() && !stop.value()) return;  // a false sent: serving goes on
    if (auto q = weak.lock()) q->close();
  });
  for (;;) {
    if (stop.closed()) {
      ctx.telemetry->record_event(telemetry_level::warn, "serving.stopped", {{"reason", "shutdown_sender_dropped"}});
      co_return;
    }
    if (stop.value()) co_return;
    auto session = co_await queue_held->receive(std::chrono::steady_clock::time_point::max());
    // Closed by a stop (the checks above tell which), or every accept loop
    // has ended and nothing can arrive any more.
    if (!session) {
      if (stop.closed() || stop.value()) continue;
      co_return;
    }
    asio::co_spawn(ex, admit_serving_stream(std::move(*session), ctx), record_fault(ctx.telemetry, "admission"));
  }
}

}  // namespace cvn::node
