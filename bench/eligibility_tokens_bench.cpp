// Costs on the serving path: checking a presented lease (decode + verify),
// checking a relay ticket, signing a receipt phase, reading a peer id back
// to its key, and the id derivations.

#include <benchmark/benchmark.h>

#include <string>

#include "cvn/eligibility/lease.hpp"
#include "cvn/eligibility/receipt.hpp"
#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/types/base64.hpp"

namespace {

using namespace cvn;
using namespace cvn::eligibility;

// Fills the seed with each byte's own index, so every call yields the same key pair; the token is
// signed with one call's pair and verified with another call's public key, which only agree
// because the seed is fixed.
identity::key_pair hub() {
  identity::ed25519_seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return identity::key_pair::from_seed(seed);
}

// Sets every field of the lease; the time BM_LeaseDecodeAndVerify passes to verify_lease lies
// between issued_at and expires_at.
eligibility_lease sample_lease() {
  eligibility_lease l;
  l.peer_id = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
  l.installation_id = "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW";
  l.model_profile_id = "cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4";
  l.issued_at = "2025-01-01T00:00:00Z";
  l.expires_at = "2025-01-01T01:00:00Z";
  l.lease_expires_at = "2025-01-01T01:00:00Z";
  l.can_host = l.can_consume = true;
  l.slots = 4;
  l.audit_epoch = 9;
  l.challenge_id = "ch-1";
  l.nonce = "n-1";
  return l;
}

// The token is the payload then the signature, each in url-safe base64, joined by a dot; the
// signature is made over the canonical string, while the payload is re-dumped after parsing.
std::string lease_token() {
  const auto l = sample_lease();
  nlohmann::json payload = nlohmann::json::parse(lease_canonical_json(l));
  auto sig = hub().sign(lease_canonical_json(l));
  return base64_encode(payload.dump(), base64_alphabet::url_safe, false) + "." +
         base64_encode(*sig, base64_alphabet::url_safe, false);
}

// The token and key are made once, before the timing loop, so each iteration times decoding plus
// verification only.
void BM_LeaseDecodeAndVerify(benchmark::State& state) {
  const std::string token = lease_token();
  const auto key = hub().verifying();
  for (auto _ : state) {
    auto lease = decode_lease_token(token);
    auto ok = verify_lease(*lease, key, "2025-01-01T00:30:00Z");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_LeaseDecodeAndVerify);

void BM_RelayTicketParse(benchmark::State& state) {
  const relay_admission_ticket t{"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",
                                 "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV", "2025-01-01T00:00:00Z",
                                 "2025-01-01T00:10:00Z", "00112233445566778899aabbccddeeff"};
  // The second part is 64 repeated bytes where a signature sits; only parse_relay_ticket runs
  // inside the loop.
  const std::string token = base64_encode(*render_relay_ticket(t), base64_alphabet::url_safe, false) + "." +
                            base64_encode(std::string(64, 's'), base64_alphabet::url_safe, false);
  for (auto _ : state) benchmark::DoNotOptimize(parse_relay_ticket(token));
}
BENCHMARK(BM_RelayTicketParse);

// A receipt with two peers and two budgets, signed under the same hub key on every iteration.
void BM_ReceiptSignPhase1(benchmark::State& state) {
  const auto key = hub();
  receipt_v2 r;
  r.request_id = "req-1";
  r.peers = {{"a", "b", "requester"}, {"c", "d", "server"}};
  r.budgets = {{"deadline_ms", 30000}, {"max_tokens", 256}};
  for (auto _ : state) benchmark::DoNotOptimize(sign_receipt_phase1(r, key));
}
BENCHMARK(BM_ReceiptSignPhase1);

void BM_PeerVerifyingKey(benchmark::State& state) {
  const std::string id = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
  for (auto _ : state) benchmark::DoNotOptimize(identity::peer_verifying_key(id));
}
BENCHMARK(BM_PeerVerifyingKey);

// Both ids come from the same public key in each iteration, so the time reported is the sum of the
// two derivations.
void BM_IdDerivations(benchmark::State& state) {
  const auto key = hub().public_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(identity::installation_id_for_key(key));
    benchmark::DoNotOptimize(identity::peer_id_for_key(key));
  }
}
BENCHMARK(BM_IdDerivations);

}  // namespace
