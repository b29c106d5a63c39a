#include "cvn/transport/relay_client.hpp"

#include "relay_dial.hpp"

namespace cvn::transport {

std::string relay_client::relayed_listen_addr() const {
  return relay_addr + "/p2p-circuit/p2p/" + local_peer.to_text();
}

namespace {

asio::awaitable<transport_result<relay_client>> reserve_in_frame(libp2p_backend backend, std::string relay_address,
                                                                 reservation_loss_handler on_lost) {
  auto addr = multiaddr::parse(relay_address);
  if (!addr) co_return unexpected(protocol_error(relay_address_context, addr.error().text()));
  const auto dial_deadline = deadline_after(relay_dial_budget);
  auto tickets = backend.ticket_source();
  const auto local_peer = peer_id::from_ed25519_key(backend.identity_keypair().public_key());

  auto relay = co_await dial_relay(backend, *addr, dial_deadline);
  if (!relay) co_return unexpected(relay.error());
  const auto reserve_deadline = deadline_after(relay_reserve_budget);

  // On every failure below the relay connection is released on return: no
  // stream or task holds it yet.
  auto admitted = co_await relay_admission(*relay, tickets, dial_deadline);
  if (!admitted) co_return unexpected(admitted.error());
  auto answer = co_await relay_reserve(*relay, reserve_deadline);
  if (!answer) co_return unexpected(answer.error());

  auto state = make_reservation_state(*answer);
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_relayed_session_queue(ex);
  keeper_inputs inputs{*relay, state, std::move(tickets), *admitted, relay_stop_handlers(ex, std::move(sender)),
                       unix_now_secs, std::move(on_lost)};
  reservation_keeper keeper(ex, std::move(inputs));
  co_return relay_client{addr->to_string(), std::move(state), std::move(receiver), std::move(keeper), local_peer};
}

}  // namespace

// A plain function, not a coroutine: GCC 12 mishandles a temporary (a lambda
// with captures, say) passed by value straight into a coroutine's parameter,
// and the handler was seen with corrupted captures. Here the temporaries bind
// to ordinary parameters and are moved into the coroutine frame.
asio::awaitable<transport_result<relay_client>> reserve_via_relay(libp2p_backend backend, std::string relay_address,
                                                                  reservation_loss_handler on_lost) {
  return reserve_in_frame(std::move(backend), std::move(relay_address), std::move(on_lost));
}

}  // namespace cvn::transport
