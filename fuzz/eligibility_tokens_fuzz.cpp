// Feeds arbitrary text to the lease and relay ticket decoders. Besides not
// crashing, whatever they accept must survive the round trips that the node
// relies on: a ticket re-encodes to the very token, and a lease read back
// from its signed form is the same lease.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/eligibility/lease.hpp"
#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/types/base64.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void ticket(std::string_view token) {
  using namespace cvn::eligibility;
  auto parsed = parse_relay_ticket(token);
  if (!parsed) {
    (void)describe(parsed.error());
    return;
  }
  auto payload = render_relay_ticket(parsed->ticket);
  check(payload.has_value());
  const std::string rebuilt = cvn::base64_encode(*payload, cvn::base64_alphabet::url_safe, false) + "." +
                              cvn::base64_encode(parsed->signature, cvn::base64_alphabet::url_safe, false);
  check(rebuilt == token);
  check(relay_ticket_expiry(parsed->ticket).has_value() ||
        parsed->ticket.expires_at.compare(0, 4, "9999") == 0);
}

void lease(std::string_view token) {
  using namespace cvn::eligibility;
  auto decoded = decode_lease_token(token);
  if (!decoded) {
    (void)describe(decoded.error());
    return;
  }
  const std::string signed_form = lease_canonical_json(*decoded);
  auto again = decode_lease(signed_form);
  check(again.has_value());
  auto want = *decoded;
  want.issuer_signature.clear();
  check(*again == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: ticket(text); break;
    case 1: lease(text); break;
    default: {
      // Payload bytes straight to the lease reader, skipping base64.
      auto l = cvn::eligibility::decode_lease(text);
      if (l) (void)cvn::eligibility::lease_canonical_json(*l);
      break;
    }
  }
  return 0;
}
