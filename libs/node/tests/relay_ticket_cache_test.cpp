/*
 * Checks that relay_ticket_cache_store keeps the most recent ticket that parses, leaves it in
 * place on empty, unreadable or wrong-nonce input, and that a source made from the same cache
 * reads each change.
 */
#include "cvn/node/relay_ticket_cache.hpp"

#include <gtest/gtest.h>

#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/types/base64.hpp"

namespace cvn::node {
namespace {

// The ticket text is the base64url payload, a dot, and the base64url of the word "signature". The
// cache still stores it, so storing does not verify the signature.
std::string ticket_text(std::string nonce) {
  eligibility::relay_admission_ticket t{"inst-1", "12D3KooWNode", "2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z",
                                        std::move(nonce)};
  auto payload = eligibility::render_relay_ticket(t);
  return base64_encode(*payload, base64_alphabet::url_safe, false) + "." +
         base64_encode(std::string_view("signature"), base64_alphabet::url_safe, false);
}

TEST(RelayTicketCache, KeepsTheLastValidTicket) {
  auto cache = std::make_shared<relay_ticket_cache>();
  auto source = relay_ticket_source_from(cache);
  // An empty cache gives no ticket.
  EXPECT_EQ((*source)(), std::nullopt);

  // The 32-character nonces are accepted, while the three-character nonce below is refused as
  // invalid.
  const auto first = ticket_text(std::string(32, 'a'));
  const auto second = ticket_text(std::string(32, 'b'));
  struct step {
    const char* name;
    std::string text;
    relay_ticket_store want;
    std::string current;
  };
  const std::vector<step> steps = {
      {"first", first, relay_ticket_store::stored, first},
      {"empty_keeps_it", "", relay_ticket_store::empty, first},
      {"unreadable_keeps_it", "not-a-ticket", relay_ticket_store::invalid, first},
      {"wrong_nonce_keeps_it", ticket_text("ABC"), relay_ticket_store::invalid, first},
      {"second_replaces_it", second, relay_ticket_store::stored, second},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step reports how the text was handled, and the current ticket must stay the same unless
    // the step stored a new one.
    EXPECT_EQ(relay_ticket_cache_store(*cache, s.text), s.want);
    EXPECT_EQ(relay_ticket_cache_current(*cache), s.current);
    EXPECT_EQ((*source)(), s.current);  // the source reads the same cache
  }
}

}  // namespace
}  // namespace cvn::node
