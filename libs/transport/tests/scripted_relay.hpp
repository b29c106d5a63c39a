#pragma once
// A relay connection for tests: every stream the client opens gets the next
// scripted reply written into it at once (a silent relay when the script has
// run out), and the relay's end is kept so the test can read what the client
// sent. Streams the relay opens towards the client are pushed by hand.

#include <deque>
#include <string>
#include <vector>

#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/testkit/bytes.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/transport/memory_stream.hpp"
#include "cvn/transport/relay_admission.hpp"
#include "run_coro.hpp"

namespace cvn::transport::test {

inline std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = testkit::as_bytes(s);
  return {b.begin(), b.end()};
}
inline std::string text_of(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class scripted_relay final : public relay_connection {
 public:
  explicit scripted_relay(asio::any_io_executor ex) : ex_(ex), inbound_(ex) {}

  std::deque<std::string> replies;        // one per stream the client opens
  std::vector<std::unique_ptr<peer_stream>> relay_ends;  // in opening order
  std::optional<std::string> broken;      // open_stream fails with this text
  int opened = 0;

  void push_inbound(std::unique_ptr<peer_stream> s) { inbound_.push(std::move(s)); }
  void fail_connection(std::string text) {
    broken = text;
    inbound_.fail(std::move(text));
  }

  asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_stream(steady_deadline) override {
    if (broken) co_return unexpected(io_error(io_kind::not_connected, *broken));
    ++opened;
    auto [client, relay] = make_memory_duplex(ex_);
    if (!replies.empty()) {
      auto w = co_await relay->write(bytes_of(replies.front()), deadline_after(std::chrono::seconds(1)));
      replies.pop_front();
      if (!w) co_return unexpected(w.error());
    }
    relay_ends.push_back(std::move(relay));
    co_return std::move(client);
  }

  asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_stream(steady_deadline until) override {
    co_return co_await inbound_.accept_stream(until);
  }

 private:
  asio::any_io_executor ex_;
  memory_stream_source inbound_;
};

// What the client sent on a relay end, up to its finish or a short pause.
inline std::string received(asio::io_context& ioc, peer_stream& relay_end) {
  std::string out;
  for (;;) {
    auto r = run_coro(ioc, relay_end.read(1 << 20, deadline_after(std::chrono::milliseconds(30))));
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

inline relay_ticket_source ticket_source_of(std::optional<std::string> t) {
  return std::make_shared<const std::function<std::optional<std::string>()>>([t] { return t; });
}

inline std::string framed(std::string_view body) { return text_of(encode_length_prefixed(body)); }
inline std::string multistream_accepts(std::string_view protocol) {
  return framed(multistream_header) + framed(std::string(protocol) + "\n");
}

}  // namespace cvn::transport::test
