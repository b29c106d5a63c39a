// The protocol's own cost per verification round, without the engine and the
// network: what each peer spends on records, signatures and rule checks for
// one window of 8 drafted tokens.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cvn/identity/peer_id.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/session/requester_session.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/session/verify_session.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"

namespace {

using namespace cvn::session;
using json = nlohmann::json;

// A deterministic key pair from a seed filled with one byte. Seed 1 signs as the requester and
// seed 2 as the verifier in both benchmarks.
cvn::identity::key_pair keys(std::uint8_t fill) {
  cvn::identity::ed25519_seed seed{};
  seed.fill(fill);
  return cvn::identity::key_pair::from_seed(seed);
}

const std::string session_id = "vd-00112233445566778899aabbccddeeff";
const std::string profile_id = "cvn1:" + std::string(64, 'a');
const std::string params_hash(64, 'b');

// Builds an unsigned proposal. `seq` is `round + 1`, so round 1 gives seq 2. Every proposal starts
// from the empty prefix hash with the same 8 window tokens.
draft_window_proposal proposal(const cvn::identity::key_pair& k, std::uint64_t round) {
  draft_window_proposal p;
  p.session_id = session_id;
  p.protocol_version = std::string(protocol_id);
  p.seq = round + 1;
  p.round = round;
  p.profile_id = profile_id;
  p.parent_prefix_hash = std::string(empty_prefix_hash);
  p.generation_params_hash = params_hash;
  p.window_tokens = {1201, 318, 2068, 7586, 21831, 18045, 625, 262};
  p.proposer_id = cvn::identity::peer_id_for_key(k.public_key());
  p.nonce = "00112233445566778899aabbccddeeff";
  p.deadline_ms = 30000;
  p.sender = sender_id_for_key(k.public_key());
  return p;
}

// Requester: build, sign and encode one proposal; then decode the verifier's
// result and run every check on it.
void BM_RequesterRound(benchmark::State& state) {
  // Everything up to the loop is set up once: the session, the round-1 proposal and the verifier's
  // signed, encoded answer to it.
  const auto requester = keys(1), verifier = keys(2);
  auto s = new_requester_session(session_id, profile_id, params_hash, verifier.verifying()).value();
  const auto sent = proposal(requester, 1);
  verify_drafts_result r;
  r.session_id = session_id;
  r.protocol_version = std::string(protocol_id);
  r.seq = 1;
  r.round = 1;
  r.accepted_prefix_len = 5;
  r.divergence_point = 5;
  r.correction = 77;
  // The new prefix hash is chained from the empty hash over the same accepted tokens (5 kept plus
  // correction 77) that the checker derives, so the check can accept it.
  r.new_prefix_hash = next_prefix_hash(empty_prefix_hash, accepted_tokens(sent.window_tokens, 5, 77)).value();
  r.verify_pass_ms = 12;
  r.nonce_echo = sent.nonce;
  r.sender = sender_id_for_key(verifier.public_key());
  // Signed last, once every field it covers has been set.
  r.signature = sign_verify_drafts_result(r, verifier).value();
  // Encoded once. Each iteration decodes this same text.
  const std::string result_text = verify_drafts_to_json(verify_result_value(r));
  const std::string peer = cvn::identity::peer_id_for_key(verifier.public_key());

  std::uint64_t round = 1;
  for (auto _ : state) {
    // A fresh proposal per iteration with a rising round, so each one is signed and encoded over
    // new content.
    auto p = proposal(requester, round);
    p.signature = sign_verify_drafts(p, requester).value();
    std::string out;
    out.reserve(128);
    cvn::append_compact_json(out, draft_window_value(p));
    benchmark::DoNotOptimize(out.data());

    // The result always answers round 1: rewind the record so it is due.
    s.spent_nonces.clear();
    s.last_result_seq.reset();
    (void)register_proposal(s, sent);
    // The same decoding options for both peers: default depth limit and, for a repeated key, the
    // last value.
    auto frame = cvn::parse_json(result_text, cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
    auto check = check_verify_result(s, *frame, peer);
    // `SkipWithError` marks the benchmark failed but lets the loop continue.
    if (!std::holds_alternative<accepted_result>(check)) state.SkipWithError("result refused");
    benchmark::DoNotOptimize(check);
    ++round;
  }
}
BENCHMARK(BM_RequesterRound);

// Verifier: decode and admit one proposal; then build, sign and encode the
// result.
void BM_VerifierRound(benchmark::State& state) {
  const auto requester = keys(1), verifier = keys(2);
  auto p = proposal(requester, 1);
  p.signature = sign_verify_drafts(p, requester).value();
  const std::string proposal_text = verify_drafts_to_json(draft_window_value(p));
  const std::string peer = cvn::identity::peer_id_for_key(requester.public_key());
  // Built once and copied per iteration. Each round is admitted into an untouched session whose
  // result sequence starts at 1.
  const verify_session base = new_verify_session({.params = {},
                                                  .session_id = session_id,
                                                  .profile_id = profile_id,
                                                  .generation_params_hash = params_hash,
                                                  .prefix_hash = std::string(empty_prefix_hash),
                                                  .verifier_installation_id = sender_id_for_key(verifier.public_key()),
                                                  .batch_window_max = 32,
                                                  .requester_key = requester.verifying(),
                                                  .budget = {8, 600, 4096},
                                                  .expires_at_ms = std::numeric_limits<std::uint64_t>::max(),
                                                  .first_result_seq = 1})
                                  .value();
  // A fixed millisecond timestamp, passed as both time arguments, so admission does not depend on
  // the clock. The expiry far above it keeps the session valid.
  const std::uint64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    auto s = base;
    auto frame = cvn::parse_json(proposal_text, cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
    auto admitted = admit_window(s, *frame, now, now, peer);
    if (!std::holds_alternative<window_admitted>(admitted)) state.SkipWithError("window refused");

    verify_drafts_result r;
    r.session_id = s.session_id;
    r.protocol_version = std::string(protocol_id);
    // Takes the current sequence and advances the copy's counter.
    r.seq = s.result_seq++;
    r.round = s.window_round;
    r.accepted_prefix_len = 5;
    r.divergence_point = 5;
    r.correction = 77;
    r.new_prefix_hash =
        next_prefix_hash(s.window->parent_prefix_hash, accepted_tokens(s.window->window_tokens, 5, 77)).value();
    r.nonce_echo = s.window->nonce;
    r.sender = s.verifier_installation_id;
    r.signature = sign_verify_drafts_result(r, verifier).value();
    std::string out;
    out.reserve(128);
    cvn::append_compact_json(out, verify_result_value(r));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_VerifierRound);

}  // namespace
