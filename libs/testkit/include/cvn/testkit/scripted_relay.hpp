#pragma once
// Relays for tests.
//
// scripted_relay: a relay connection whose every stream the client opens
// gets the next scripted reply written into it at once (a silent relay when
// the script has run out), and the relay's end is kept so the test can read
// what the client sent. Streams the relay opens towards the client are
// pushed by hand.
//
// piping_relay: a relay on QUIC (loopback unless told) that speaks enough
// of circuit relay v2 to join two nodes: admission by ticket, RESERVE, and
// CONNECT, which it answers by opening a STOP stream to the reserved
// destination and then piping bytes both ways.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/testkit/bytes.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/transport/relay_admission.hpp"
#include "cvn/transport/relay_reservation.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::testkit {

inline std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = as_bytes(s);
  return {b.begin(), b.end()};
}
inline std::string text_of(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class scripted_relay final : public transport::relay_connection {
 public:
  explicit scripted_relay(asio::any_io_executor ex) : ex_(ex), inbound_(ex) {}

  std::deque<std::string> replies;        // one per stream the client opens
  std::vector<std::unique_ptr<transport::peer_stream>> relay_ends;  // in opening order
  std::optional<std::string> broken;      // open_stream fails with this text
  int opened = 0;

  void push_inbound(std::unique_ptr<transport::peer_stream> s) { inbound_.push(std::move(s)); }
  void fail_connection(std::string text) {
    broken = text;
    inbound_.fail(std::move(text));
  }

  using stream_result = transport::transport_result<std::unique_ptr<transport::peer_stream>>;

  asio::awaitable<stream_result> open_stream(transport::steady_deadline) override {
    if (broken) co_return unexpected(transport::io_error(transport::io_kind::not_connected, *broken));
    ++opened;
    auto [client, relay] = make_memory_duplex(ex_);
    if (!replies.empty()) {
      auto w = co_await relay->write(bytes_of(replies.front()), transport::deadline_after(std::chrono::seconds(1)));
      replies.pop_front();
      if (!w) co_return unexpected(w.error());
    }
    relay_ends.push_back(std::move(relay));
    co_return std::move(client);
  }

  void stop_accepting() override { inbound_.stop_accepting(); }

  asio::awaitable<stream_result> accept_stream(transport::steady_deadline until) override {
    co_return co_await inbound_.accept_stream(until);
  }

 private:
  asio::any_io_executor ex_;
  memory_stream_source inbound_;
};

// What the client sent on a relay end, up to its finish or a short pause.
inline std::string received(asio::io_context& ioc, transport::peer_stream& relay_end) {
  std::string out;
  for (;;) {
    auto r = run_coro(ioc, relay_end.read(1 << 20, transport::deadline_after(std::chrono::milliseconds(30))));
    if (!r || r->empty()) return out;
    out += text_of(*r);
  }
}

// A well-formed ticket text with the given times; its signature is filler,
// since the node never checks it.
inline std::string ticket_with(std::string issued_at, std::string expires_at) {
  eligibility::relay_admission_ticket t{"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",
                                        "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV", std::move(issued_at),
                                        std::move(expires_at), "00112233445566778899aabbccddeeff"};
  const auto payload = eligibility::render_relay_ticket(t);
  if (!payload) throw std::runtime_error("ticket does not render");
  return base64_encode(*payload, base64_alphabet::url_safe, false) + "." +
         base64_encode("signature", base64_alphabet::url_safe, false);
}

inline transport::relay_ticket_source ticket_source_of(std::optional<std::string> t) {
  return std::make_shared<const std::function<std::optional<std::string>()>>([t] { return t; });
}

inline std::string framed(std::string_view body) { return text_of(transport::encode_length_prefixed(body)); }
inline std::string multistream_accepts(std::string_view protocol) {
  return framed(transport::multistream_header) + framed(std::string(protocol) + "\n");
}

class piping_relay {
 public:
  // What the relay answers to an admission request; nothing: it does not
  // speak the admission protocol and answers "na".
  std::optional<std::int32_t> admission_status = transport::relay_status::ok;

  // Listens on `host` (a port of the system's choosing); its UDP socket is
  // made in the network namespace of the constructing thread.
  piping_relay(asio::io_context& ioc, const identity::ed25519_seed& seed,
               const asio::ip::address& host = asio::ip::address_v4::loopback())
      : st_(std::make_shared<state>()) {
    transport::libp2p_backend me(seed);
    auto t = transport::new_quic_transport(me, ioc.get_executor());
    if (!t || !t->listen(asio::ip::udp::endpoint(host, 0)))
      throw std::runtime_error("relay does not listen");
    address_ = transport::quic_multiaddr_text(*t->local_endpoint()) + "/p2p/" +
               transport::peer_id::from_ed25519_key(me.identity_keypair().public_key()).to_text();
    st_->transport.emplace(std::move(*t));
    st_->owner = this;
    asio::co_spawn(ioc, accept_loop(st_), [](std::exception_ptr) {});
  }
  ~piping_relay() {
    st_->owner = nullptr;
    st_->transport->close();
  }

  const std::string& address() const { return address_; }
  // Closes every node's connection to the relay, as a relay that goes away
  // does (streams still open hold theirs until they end).
  void close_connections() {
    for (auto& [id, conn] : st_->peers) conn->stop_accepting();
    st_->peers.clear();
  }
  int admissions() const { return st_->admissions; }
  int reserves() const { return st_->reserves; }
  int connects() const { return st_->connects; }
  int streams() const { return st_->streams; }

 private:
  struct state {
    std::optional<transport::quic_transport> transport;
    piping_relay* owner = nullptr;
    std::map<std::string, std::shared_ptr<transport::quic_connection>> peers;  // by peer id text
    std::set<std::string> reserved;
    int admissions = 0, reserves = 0, connects = 0, streams = 0;  // streams the nodes opened
  };
  using sp = std::shared_ptr<state>;

  static transport::steady_deadline later() { return transport::deadline_after(std::chrono::seconds(20)); }

  static asio::awaitable<void> accept_loop(sp st) {
    for (;;) {
      auto e = co_await st->transport->next_listener_event();
      if (e.what == transport::listener_event::kind::closed) co_return;
      if (e.what != transport::listener_event::kind::incoming) continue;
      auto conn = co_await e.connection->complete(later());
      if (!conn) continue;
      const auto peer = transport::peer_id::from_ed25519_key((*conn)->remote_identity_key());
      st->peers[peer.to_text()] = *conn;
      asio::co_spawn(co_await asio::this_coro::executor, serve_connection(st, *conn, peer), [](std::exception_ptr) {});
    }
  }

  static asio::awaitable<void> serve_connection(sp st, std::shared_ptr<transport::quic_connection> conn,
                                                transport::peer_id peer) {
    for (;;) {
      auto s = co_await conn->accept_stream(transport::deadline_after(std::chrono::hours(1)));
      if (!s) co_return;
      ++st->streams;
      asio::co_spawn(co_await asio::this_coro::executor, serve_stream(st, std::move(*s), peer),
                     [](std::exception_ptr) {});
    }
  }

  static asio::awaitable<void> send(transport::relay_stream& s, std::vector<std::byte> body) {
    (void)co_await s.write(transport::encode_length_prefixed(body), later());
  }

  // A last answer, then the end of the relay's direction: a stream released
  // unfinished is reset, and a reset may overtake the answer's bytes when
  // the machine is slow to send them.
  static asio::awaitable<void> answer_last(transport::relay_stream& s, std::vector<std::byte> body) {
    co_await send(s, std::move(body));
    (void)co_await s.finish();
  }

  static asio::awaitable<void> serve_stream(sp st, std::unique_ptr<transport::peer_stream> stream,
                                            transport::peer_id peer) {
    auto s = std::make_shared<transport::relay_stream>(std::move(stream));
    auto header = co_await s->read_message(later(), transport::max_multistream_message_bytes);
    if (!header || text_of(*header) != transport::multistream_header) co_return;
    (void)co_await s->write(transport::encode_length_prefixed(transport::multistream_header), later());
    auto proposal = co_await s->read_message(later(), transport::max_multistream_message_bytes);
    if (!proposal) co_return;
    const auto protocol = text_of(*proposal);
    const bool ticket = protocol == std::string(transport::relay_ticket_protocol) + "\n";
    const bool hop = protocol == std::string(transport::relay_hop_protocol) + "\n";
    if ((ticket && !(st->owner && st->owner->admission_status)) || (!ticket && !hop)) {
      (void)co_await s->write(transport::encode_length_prefixed(std::string_view("na\n")), later());
      (void)co_await s->finish();
      co_return;
    }
    (void)co_await s->write(transport::encode_length_prefixed(protocol), later());
    auto request = co_await s->read_message(later(), transport::max_relay_message_bytes);
    if (!request) co_return;
    if (ticket) {
      ++st->admissions;
      std::vector<std::byte> status{std::byte{0x08}, std::byte{0x01}, std::byte{0x18}};
      transport::append_uvarint(status, static_cast<std::uint64_t>(*st->owner->admission_status));
      co_await answer_last(*s, std::move(status));
      co_return;
    }
    auto message = transport::decode_hop_message(*request);
    if (!message) co_return;
    if (std::holds_alternative<transport::hop_reserve>(*message)) {
      ++st->reserves;
      st->reserved.insert(peer.to_text());
      // Messages are built before co_await: GCC 12 destroys aggregate
      // temporaries inside a co_await expression twice.
      const transport::reservation_terms terms{transport::unix_now_secs() + 3600, {}};
      auto answer = transport::encode_hop_message(transport::hop_status{transport::relay_status::ok, terms, {}});
      co_await answer_last(*s, std::move(answer));
      co_return;
    }
    const auto* connect = std::get_if<transport::hop_connect>(&*message);
    if (!connect) co_return;
    ++st->connects;
    const auto dst = transport::peer_id::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(connect->dst.data()), connect->dst.size()));
    auto refuse = [&](std::int32_t code) {
      auto answer = transport::encode_hop_message(transport::hop_status{code, {}, {}});
      return answer_last(*s, std::move(answer));
    };
    if (!dst || !st->reserved.count(dst->to_text())) co_return co_await refuse(transport::relay_status::no_reservation);
    auto far = co_await st->peers.at(dst->to_text())->open_stream(later());
    if (!far) co_return co_await refuse(transport::relay_status::connection_failed);
    auto stop = std::make_shared<transport::relay_stream>(std::move(*far));
    if (!co_await transport::multistream_select_outbound(*stop, later(), std::string(transport::relay_stop_protocol),
                                              transport::multistream_mode::strict))
      co_return co_await refuse(transport::relay_status::connection_failed);
    const auto& src = peer.bytes();
    auto connect_src = transport::encode_stop_message(transport::stop_connect{
        transport::relay_bytes(reinterpret_cast<const std::byte*>(src.data()),
                               reinterpret_cast<const std::byte*>(src.data()) + src.size()),
        std::nullopt});
    co_await send(*stop, std::move(connect_src));
    auto answer = co_await stop->read_message(later(), transport::max_relay_message_bytes);
    if (!answer) co_return co_await refuse(transport::relay_status::connection_failed);
    auto connected = transport::encode_hop_message(transport::hop_status{transport::relay_status::ok, {}, {}});
    co_await send(*s, std::move(connected));
    auto [near_stream, near_rest] = std::move(*s).into_parts();
    auto [far_stream, far_rest] = std::move(*stop).into_parts();
    std::shared_ptr<transport::peer_stream> a(std::move(near_stream)), b(std::move(far_stream));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pipe(a, b, std::move(near_rest)), [](std::exception_ptr) {});
    asio::co_spawn(ex, pipe(b, a, std::move(far_rest)), [](std::exception_ptr) {});
  }

  // Copies one direction until it ends, then finishes the other side's.
  // Both coroutines hold both streams, so neither is reset under the other.
  static asio::awaitable<void> pipe(std::shared_ptr<transport::peer_stream> from,
                                    std::shared_ptr<transport::peer_stream> to,
                                    std::vector<std::byte> first) {
    if (!first.empty() && !co_await to->write(std::move(first), later())) co_return;
    for (;;) {
      auto got = co_await from->read(1 << 16, transport::deadline_after(std::chrono::hours(1)));
      if (!got) co_return;
      if (got->empty()) {
        (void)co_await to->finish();
        co_return;
      }
      if (!co_await to->write(std::move(*got), later())) co_return;
    }
  }

  std::shared_ptr<state> st_;
  std::string address_;
};

}  // namespace cvn::testkit
