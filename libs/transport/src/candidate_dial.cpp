/*
 * Dials a peer from a list of candidate multiaddr texts and returns the first session that
 * connects. Every text is parsed first. Then each direct candidate is tried in list order, and
 * only after all of them fail are circuit-relay candidates tried. Each failure is recorded in
 * `attempts` with its stage. A success carries those earlier failures along, and when nothing
 * connects the most recent error becomes the outcome's error.
 */
#include "cvn/transport/candidate_dial.hpp"

#include "cvn/transport/direct_dial.hpp"

namespace cvn::transport {

// Only the error's display text is stored, so the attempt record keeps no transport_error value.
void push_dial_attempt(std::vector<dial_attempt>& attempts, std::string_view address, std::string_view stage,
                       const transport_error& error) {
  attempts.push_back({std::string(address), display_text(error), std::string(stage)});
}

asio::awaitable<dial_outcome> dial_candidates(libp2p_backend backend, std::vector<std::string> candidates,
                                              peer_id expected_peer, std::chrono::steady_clock::duration timeout,
                                              circuit_dialer circuit_dial) {
  // Only an empty list fails here with no attempts; a list of only unparsable texts still reaches
  // the end with one attempt per text.
  if (candidates.empty())
    co_return dial_failure{protocol_error("dial candidates", "no candidate addresses"), {}};

  // An empty dialer falls back to circuit_relay_dial, so the relay pass always has something to
  // call.
  if (!circuit_dial) circuit_dial = circuit_relay_dial;
  std::vector<dial_attempt> attempts;
  // Overwritten by each failure. If a direct dial times out and a relay dial then fails, the
  // outcome reports the relay error.
  std::optional<transport_error> remembered;
  // `text` points into `candidates`, a by-value parameter kept in the coroutine frame and not
  // modified after this loop, so the pointer stays valid.
  struct parsed {
    const std::string* text;
    dial_candidate candidate;
  };
  std::vector<parsed> ok;
  for (const auto& text : candidates) {
    auto c = parse_dial_candidate(text);
    if (!c) {
      push_dial_attempt(attempts, text, stage_unparsed, c.error());
      remembered = c.error();
      continue;
    }
    ok.push_back({&text, std::move(*c)});
  }

  for (auto& p : ok) {
    // Because direct candidates get their own pass, they are preferred even when a relay candidate
    // comes earlier in the list.
    if (!std::holds_alternative<direct_candidate>(p.candidate)) continue;
    auto s = co_await connect_direct(backend, *p.text, expected_peer, timeout);
    if (s) co_return dial_success{std::move(*s), dial_route::direct, *p.text, std::move(attempts)};
    push_dial_attempt(attempts, *p.text, stage_direct, s.error());
    remembered = s.error();
  }

  for (auto& p : ok) {
    auto* c = std::get_if<circuit_candidate>(&p.candidate);
    if (!c) continue;
    // A circuit address naming another destination is skipped without contacting its relay; one
    // naming no destination is still dialed toward expected_peer.
    if (c->destination && *c->destination != expected_peer) {
      auto e = protocol_error("circuit relay address",
                              "circuit address names destination " + c->destination->to_text() + ", not the expected " +
                                  expected_peer.to_text() + " \u2014 skipped (possible impostor address)");
      push_dial_attempt(attempts, *p.text, stage_relay, e);
      remembered = std::move(e);
      continue;
    }
    // The destination asked of the relay is always the expected peer.
    const auto deadline = deadline_after(timeout);
    // The ticket source is read for each attempt, so a source replaced by set_ticket_source in
    // between is used.
    auto circuit = co_await circuit_dial(backend, c->relay_addr, expected_peer, backend.ticket_source(), deadline);
    if (circuit) {
      peer_session session(std::move(circuit->stream), expected_peer, std::move(circuit->unconsumed));
      // The reported address is the relay's multiaddr text, not the full candidate text.
      co_return dial_success{std::move(session), dial_route::relay, c->relay_addr.to_string(), std::move(attempts)};
    }
    push_dial_attempt(attempts, *p.text, stage_relay, circuit.error());
    remembered = circuit.error();
  }

  // Used only when no attempt left an error behind.
  if (!remembered) remembered = protocol_error("dial candidates", "every candidate failed");
  co_return dial_failure{std::move(*remembered), std::move(attempts)};
}

}  // namespace cvn::transport
