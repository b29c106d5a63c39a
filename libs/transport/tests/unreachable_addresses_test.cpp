/*
 * Checks unreachable_addresses, which remembers dial failures per peer and address pair. A failure
 * is passed over until its hold lapses, a later failure restarts the hold, and a success forgets
 * it. Once max_unreachable_entries is exceeded, the oldest failure is dropped. Times are passed in
 * explicitly, so no real clock is involved.
 */
#include "cvn/transport/unreachable_addresses.hpp"

#include <gtest/gtest.h>

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using clock = unreachable_addresses::clock;

constexpr const char* peer = "12D3KooWPeer";
constexpr const char* addr = "/ip4/10.0.0.2/udp/4001/quic-v1";

TEST(UnreachableAddresses, AFailureIsPassedOverForItsPeerAndAddressUntilTheHoldLapses) {
  // Starting at the clock's epoch makes every offset exact.
  const clock::time_point t0{};
  unreachable_addresses memory(10min);
  EXPECT_FALSE(memory.recently_failed(peer, addr, t0));
  memory.note_failure(peer, addr, t0);

  struct probe {
    const char* name;
    const char* peer;
    const char* address;
    clock::duration after;
    bool passed_over;
  };
  // The hold is half-open: passed over at 10min - 1ms, but not at exactly 10min. Only the exact
  // peer and address pair is held, so another peer or another port is unaffected.
  for (const probe& p : {probe{"at_once", peer, addr, 0s, true},
                         probe{"just_before_the_hold", peer, addr, 10min - 1ms, true},
                         probe{"at_the_hold", peer, addr, 10min, false},
                         probe{"another_peer_at_the_address", "12D3KooWOther", addr, 1s, false},
                         probe{"another_address_of_the_peer", peer, "/ip4/10.0.0.2/udp/4002/quic-v1", 1s, false}}) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(memory.recently_failed(p.peer, p.address, t0 + p.after), p.passed_over);
  }

  // A later failure starts the hold again; a success forgets it.
  memory.note_failure(peer, addr, t0 + 9min);
  // The failure at 9min holds until 19min, so at 18min it is still passed over.
  EXPECT_TRUE(memory.recently_failed(peer, addr, t0 + 18min));
  memory.note_success(peer, addr);
  EXPECT_FALSE(memory.recently_failed(peer, addr, t0 + 9min));
}

TEST(UnreachableAddresses, BeyondItsBoundTheOldestFailureIsForgotten) {
  const clock::time_point t0{};
  unreachable_addresses memory;
  // This writes one entry more than the bound, each a second apart, so address 0 is the oldest and
  // the one forgotten.
  for (std::size_t i = 0; i <= max_unreachable_entries; ++i)
    memory.note_failure(peer, "/ip4/10.0.0.2/udp/" + std::to_string(i) + "/quic-v1", t0 + std::chrono::seconds(i));
  const auto now = t0 + std::chrono::seconds(max_unreachable_entries + 1);
  EXPECT_FALSE(memory.recently_failed(peer, "/ip4/10.0.0.2/udp/0/quic-v1", now));
  EXPECT_TRUE(memory.recently_failed(peer, "/ip4/10.0.0.2/udp/1/quic-v1", now));
  EXPECT_TRUE(memory.recently_failed(
      peer, "/ip4/10.0.0.2/udp/" + std::to_string(max_unreachable_entries) + "/quic-v1", now));
}

}  // namespace
}  // namespace cvn::transport
