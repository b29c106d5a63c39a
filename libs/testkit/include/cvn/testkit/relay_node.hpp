#pragma once
// Two of our nodes talking through a relay, for the end-to-end tests: one
// holds a reservation made the way hosting makes it (reserve_via_relay),
// the other dials its circuit address through the candidate dial.

#include <gtest/gtest.h>

#include "cvn/transport/candidate_dial.hpp"
#include "cvn/transport/relay_client.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::testkit {

inline identity::ed25519_seed seed_of(std::uint8_t b) {
  identity::ed25519_seed s;
  s.fill(b);
  return s;
}

struct reserved_node {
  explicit reserved_node(std::uint8_t seed) : backend(seed_of(seed)) {}
  explicit reserved_node(const identity::ed25519_seed& seed) : backend(seed) {}

  transport::peer_id id() const {
    return transport::peer_id::from_ed25519_key(backend.identity_keypair().public_key());
  }
  std::string circuit_address(const std::string& relay) const { return relay + "/p2p-circuit/p2p/" + id().to_text(); }

  transport::libp2p_backend backend;
  std::optional<transport::relay_client> client;  // once reserved
  std::vector<transport::transport_error> losses;  // what the keeper reported
};

// The one-call reservation for `node` on the relay at `relay_address`.
inline asio::awaitable<transport::transport_result<void>> reserve(reserved_node* node, std::string relay_address) {
  auto client = co_await transport::reserve_via_relay(
      node->backend, std::move(relay_address),
      [node](const transport::transport_error& why) { node->losses.push_back(why); });
  if (!client) co_return unexpected(client.error());
  node->client.emplace(std::move(*client));
  co_return transport::transport_result<void>{};
}

// Frames both ways: the dialler sends a few frames of 200 kB each (over a
// MiB in all), the listener checks each and answers with a few kB.
inline constexpr int big_frames = 6;
inline constexpr std::size_t big_frame_bytes = 200'000;
inline std::string frame_doc(char c, std::size_t n) { return "\"" + std::string(n, c) + "\""; }
inline const std::string& reply_doc() {
  static const std::string r = frame_doc('z', 4000);
  return r;
}

// Each side's failure text, empty when it did its part.
inline asio::awaitable<void> send_big_then_read(transport::peer_session* s, std::string* failure) {
  using std::chrono::seconds;
  for (int i = 0; i < big_frames; ++i) {
    if (auto w = co_await s->write_frame_bytes(frame_doc(char('a' + i), big_frame_bytes), seconds(20)); !w) {
      *failure = "dialler write: " + transport::display_text(w.error());
      co_return;
    }
  }
  auto r = co_await s->read_frame(seconds(20));
  if (!r) *failure = "dialler read: " + transport::display_text(r.error());
  else if (*r != reply_doc()) *failure = "reply differs";
}

inline asio::awaitable<void> read_big_then_reply(transport::peer_session* s, std::string* failure) {
  using std::chrono::seconds;
  for (int i = 0; i < big_frames; ++i) {
    auto r = co_await s->read_frame(seconds(20));
    if (!r) {
      *failure = "listener read: " + transport::display_text(r.error());
      co_return;
    }
    if (*r != frame_doc(char('a' + i), big_frame_bytes)) {
      *failure = "frame " + std::to_string(i) + " differs";
      co_return;
    }
  }
  if (auto w = co_await s->write_frame_bytes(reply_doc(), seconds(20)); !w)
    *failure = "listener write: " + transport::display_text(w.error());
}

inline void exchange_frames(asio::io_context& ioc, transport::peer_session& dialler,
                            transport::peer_session& listener) {
  std::string failures[2];
  int done = 0;
  auto finished = [&](std::exception_ptr e) {
    if (e) failures[0] += " fault";
    ++done;
  };
  asio::co_spawn(ioc, send_big_then_read(&dialler, &failures[0]), finished);
  asio::co_spawn(ioc, read_big_then_reply(&listener, &failures[1]), finished);
  ASSERT_TRUE(run_until(ioc, [&] { return done == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
}

// The dialler's session through `relay` to `target`, and the target's
// session that the relay's circuit made.
inline void expect_circuit_carries_frames(asio::io_context& ioc, transport::libp2p_backend dialler,
                                          const std::string& relay,
                                          reserved_node& target) {
  auto out = run_coro(ioc, transport::dial_candidates(dialler, {target.circuit_address(relay)}, target.id(),
                                           std::chrono::seconds(10)));
  auto* ok = std::get_if<transport::dial_success>(&out);
  ASSERT_TRUE(ok) << std::get<transport::dial_failure>(out).attempts.at(0).error;
  EXPECT_EQ(ok->route, transport::dial_route::relay);
  EXPECT_EQ(ok->address, relay);
  EXPECT_EQ(ok->session.remote_peer(), target.id());
  auto inbound =
      run_coro(ioc, target.client->sessions.receive(transport::deadline_after(std::chrono::seconds(10))));
  ASSERT_TRUE(inbound) << cvn::display_text(inbound.error());
  EXPECT_EQ(inbound->remote_peer(), transport::peer_id::from_ed25519_key(dialler.identity_keypair().public_key()));
  exchange_frames(ioc, ok->session, *inbound);
}

}  // namespace cvn::testkit
