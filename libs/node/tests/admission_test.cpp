/*
 * Exercises the node's admission control: immediate admission against total and per-peer session
 * limits, replay checks keyed by peer and request id, a weighted fair queue for waiters, and the
 * checks on presented leases and hub keys. Permits and grants hold their slot for as long as they
 * live, so slots are released by popping, dropping or overwriting them. Queue cases run coroutines
 * on one io_context, wait on counters such as waiting(), and only then release a blocker permit
 * that holds the only slot. Time-dependent checks take an injected clock or the test kit's fixed
 * now.
 */
#include "cvn/node/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;

TEST(TryAdmit, HoldsTheSessionAndPerPeerLimits) {
  // Eight sessions in all and at most two per peer; the loop fills all eight, two each for peer-0
  // to peer-3, since i / 2 maps 0 and 1 to peer-0 and 6 and 7 to peer-3.
  auto state = admission_new(8, 2);
  std::vector<session_permit> permits;
  for (int i = 0; i < 8; ++i) {
    auto p = state->try_admit("peer-" + std::to_string(i / 2));
    ASSERT_TRUE(p) << i;
    permits.push_back(std::move(*p));
  }
  // Refused on the total limit even though peer-9 holds nothing yet.
  auto ninth = state->try_admit("peer-9");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), admission_refusal::session_limit);

  permits.pop_back();  // one of peer-3's two
  // Seven are active now, so the total limit has room; peer-0 is refused only because it already
  // holds two.
  auto third = state->try_admit("peer-0");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), admission_refusal::per_peer_session_limit);
  EXPECT_TRUE(state->try_admit("peer-3"));  // released at once: a temporary

  EXPECT_EQ(state->peer_sessions("peer-3"), 1u);
  permits.pop_back();
  EXPECT_EQ(state->peer_sessions("peer-3"), 0u);
  // Eight admitted minus the two peer-3 permits popped gives 6; the peer-3 temporary was released
  // already.
  EXPECT_EQ(state->active(), 6u);
}

TEST(CheckReplay, RefusesTheSamePairWithinTheWindowOnly) {
  // The clock starts an hour past the epoch and is read through the lambda, so advancing now moves
  // the state's time without sleeping.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto state = admission_new(8, 2, [&] { return now; });
  EXPECT_TRUE(state->check_replay("a", "r1"));
  EXPECT_TRUE(state->check_replay("b", "r1"));  // another peer's id is its own
  // 599 s after the first check the pair is still inside the window and is refused.
  now += 599s;
  EXPECT_FALSE(state->check_replay("a", "r1"));
  now += 1s;
  EXPECT_TRUE(state->check_replay("a", "r1"));  // 600 s: fresh, and refreshed
  // The refresh at 600 s restarted the window, so 599 s later, 1199 s after the pair was first
  // seen, it is refused again.
  now += 599s;
  EXPECT_FALSE(state->check_replay("a", "r1"));
}

// Runs acquire_slot for each peer in turn on one io_context; each grant is
// logged and its permit released after `hold` grants have been seen.
struct queue_run {
  // Every coroutine started by start runs on this context, driven only by settle or run_until.
  asio::io_context ioc;
  std::shared_ptr<admission_state> state;
  std::vector<std::string> log;  // "peer" on admission, "peer:reason" on refusal
  // Grants started with keep stay here and hold their slots; the others are destroyed when their
  // coroutine ends, right after logging, which frees the slot for the next waiter.
  std::vector<slot_grant> held;

  explicit queue_run(std::uint64_t limit, std::uint64_t per_peer = 2) : state(admission_new(limit, per_peer)) {}

  void start(std::string peer, std::uint8_t weight, std::chrono::steady_clock::duration wait = 5s,
             bool keep = false) {
    asio::co_spawn(
        ioc,
        [this, peer, weight, wait, keep]() -> asio::awaitable<void> {
          auto got = co_await acquire_slot(state, peer, weight, wait);
          if (!got) {
            log.push_back(peer + ":" + std::string(display_text(got.error())));
          } else {
            log.push_back(peer);
            if (keep) held.push_back(std::move(*got));
          }
        },
        [](std::exception_ptr e) {
          // Rethrows so an exception inside the coroutine escapes from running the context and
          // fails the case instead of vanishing.
          if (e) std::rethrow_exception(e);
        });
  }
  bool settle(std::size_t log_size) {
    // Runs the context until the log has at least log_size entries and returns whatever run_until
    // reports.
    return testkit::run_until(ioc, [&] { return log.size() >= log_size; });
  }
};

TEST(FairQueue, HeavierPeerIsServedFirstAndEqualTagsKeepTheirOrder) {
  // Limit 1: the blocker takes the only slot, so each start below has to queue.
  queue_run run(1);
  auto blocker = run.state->try_admit("x");
  ASSERT_TRUE(blocker);
  run.start("a", 1);   // tag 1.0
  run.start("b", 4);   // tag 0.25
  run.start("b", 4);   // tag 0.5
  run.start("c", 1);   // tag 1.0, after a
  run.start("d", 0);   // weight 0 counts as 1: tag 1.0, after c
  // All five must be queued before the slot is freed, or the first arrival would be admitted
  // before the others had tags.
  ASSERT_TRUE(testkit::run_until(run.ioc, [&] { return run.state->waiting() == 5; }));
  EXPECT_DOUBLE_EQ(run.state->peer_tag("a"), 1.0);
  // peer_tag holds a peer's latest tag: b's second request moved it from 0.25 to 0.5.
  EXPECT_DOUBLE_EQ(run.state->peer_tag("b"), 0.5);
  EXPECT_DOUBLE_EQ(run.state->peer_tag("d"), 1.0);
  *blocker = session_permit(nullptr, {});  // releases x's slot
  ASSERT_TRUE(run.settle(5));
  // Lowest tag first: b at 0.25 and 0.5, then the three at 1.0 in the order they queued; each
  // grant is dropped after logging, freeing the slot for the next.
  EXPECT_EQ(run.log, (std::vector<std::string>{"b", "b", "a", "c", "d"}));
  // Virtual time has advanced to the tag of the last waiter served.
  EXPECT_DOUBLE_EQ(run.state->virtual_now(), 1.0);
  EXPECT_EQ(run.state->active(), 0u);
}

TEST(FairQueue, WaiterReportsItsQueuePosition) {
  queue_run run(1);
  auto blocker = run.state->try_admit("x");
  ASSERT_TRUE(blocker);
  // Kept outside the coroutine so a's slot stays held until the reset below, which leaves b queued
  // until then.
  std::optional<slot_grant> grant;
  asio::co_spawn(
      run.ioc,
      [&]() -> asio::awaitable<void> {
        auto g = co_await acquire_slot(run.state, "a", 1, 5s);
        if (g) grant.emplace(std::move(*g));
      },
      [](std::exception_ptr) {});
  run.start("b", 1, 5s, true);
  ASSERT_TRUE(testkit::run_until(run.ioc, [&] { return run.state->waiting() == 2; }));
  *blocker = session_permit(nullptr, {});
  ASSERT_TRUE(testkit::run_until(run.ioc, [&] { return grant.has_value(); }));
  EXPECT_TRUE(grant->waited);
  // a queued first and reports position 0.
  EXPECT_EQ(grant->queue_position, 0u);
  // Dropping a's grant frees the slot for b.
  grant.reset();
  ASSERT_TRUE(run.settle(1));
  ASSERT_EQ(run.held.size(), 1u);
  // b queued behind a and reports 1.
  EXPECT_EQ(run.held[0].queue_position, 1u);
}

TEST(FairQueue, RefusalsLeaveNoEntryBehind) {
  // One slot and one session per peer, so x, already holding the blocker, cannot queue for
  // another.
  queue_run run(1, 1);
  auto blocker = run.state->try_admit("x");
  ASSERT_TRUE(blocker);
  for (int i = 0; i < 16; ++i) run.start("w" + std::to_string(i), 1, 5s);
  ASSERT_TRUE(testkit::run_until(run.ioc, [&] { return run.state->waiting() == 16; }));
  // With 16 queued, this newcomer is refused at once with session_limit rather than queued.
  run.start("late", 1);
  run.start("x", 1);  // x already holds its one slot
  ASSERT_TRUE(run.settle(2));
  EXPECT_EQ(run.log, (std::vector<std::string>{"late:session_limit", "x:per_peer_session_limit"}));
  // Neither refusal added a queue entry.
  EXPECT_EQ(run.state->waiting(), 16u);
  *blocker = session_permit(nullptr, {});
  // Two refusals plus 16 grants; each grant is released after logging, so the queue drains one
  // waiter at a time.
  ASSERT_TRUE(run.settle(18));
  EXPECT_EQ(run.state->waiting(), 0u);
  EXPECT_EQ(run.state->active(), 0u);
  EXPECT_TRUE(run.state->try_admit("new"));
}

TEST(FairQueue, DeadlineRefusalLeavesNoEntry) {
  queue_run run(1);
  auto blocker = run.state->try_admit("x");
  ASSERT_TRUE(blocker);
  // 30 ms is far shorter than the blocker is held, so a gives up while still queued.
  run.start("a", 1, 30ms);
  ASSERT_TRUE(run.settle(1));
  EXPECT_EQ(run.log[0], "a:queue_deadline");
  EXPECT_EQ(run.state->waiting(), 0u);
  *blocker = session_permit(nullptr, {});
  // The expired waiter left nothing reserving the freed slot.
  EXPECT_TRUE(run.state->try_admit("b"));
}

// A waiter picked by a release that then gives up (its deadline passed
// before it ran) hands the wake-up on, so the free slot does not sit idle
// while another peer waits.
TEST(FairQueue, PickedWaiterThatGivesUpWakesTheNext) {
  auto state = admission_new(1, 2);
  auto blocker = state->try_admit("x");
  ASSERT_TRUE(blocker);
  std::optional<queue_ticket> p, q;
  // decide queues the peer and fills its ticket without any coroutine, so each step can be driven
  // by hand.
  ASSERT_EQ(state->decide("p", 1, p), admission_step::wait);
  ASSERT_EQ(state->decide("q", 1, q), admission_step::wait);
  *blocker = session_permit(nullptr, {});  // picks p (equal tags: first queued)
  EXPECT_EQ(state->waiting(), 1u);
  // While q waits, an immediate admission is refused although a slot is free.
  auto newcomer = state->try_admit("z");
  ASSERT_FALSE(newcomer);
  EXPECT_EQ(newcomer.error(), admission_refusal::session_limit);
  // Abandoning a picked ticket passes the pick on to q, the next waiter.
  state->abandon(p);
  EXPECT_EQ(state->waiting(), 0u);  // q was picked in p's place
  // Calling decide again with q's ticket now admits it into the slot p gave up.
  EXPECT_EQ(state->decide("q", 1, q), admission_step::admit);
}

TEST(FairQueue, ClearsTheTagMapPastItsBound) {
  auto state = admission_new(1, 2);
  auto blocker = state->try_admit("x");
  ASSERT_TRUE(blocker);
  // One more peer than peer_tag_limit, each queued and abandoned at once, so the tag map grows
  // past its bound while nobody waits.
  std::vector<std::optional<queue_ticket>> tickets(peer_tag_limit + 1);
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    ASSERT_EQ(state->decide("p" + std::to_string(i), 1, tickets[i]), admission_step::wait);
    state->abandon(tickets[i]);
  }
  // Abandoning does not remove a peer's tag.
  EXPECT_DOUBLE_EQ(state->peer_tag("p0"), 1.0);
  *blocker = session_permit(nullptr, {});
  // After the release p0's tag reads 0.0, so it is no longer kept.
  EXPECT_DOUBLE_EQ(state->peer_tag("p0"), 0.0);
}

// ---- presented leases ----------------------------------------------------------------

const std::string requester = "12D3KooWRequester";

// One refused token: its trace name, the token text and the expected refusal.
struct lease_case {
  const char* name;
  std::string token;
  std::string want;  // the refusal text, or its start when it ends in "…"
};

// Builds tokens that each break one rule: no token, the f0-unverified form, an undecodable
// f1-unverified token, a wrong signing key, expiry, profile, consume right, slot count and bound
// peer. Each variant starts from lease_for(requester) and changes one field before token_of signs
// it.
std::vector<lease_case> lease_cases() {
  using test::lease_for;
  using test::token_of;
  auto no_consume = lease_for(requester);
  no_consume.can_consume = false;
  auto no_slots = lease_for(requester);
  // A lease with zero slots is refused with the same text as one without the consume right.
  no_slots.slots = 0;
  auto expired = lease_for(requester);
  expired.expires_at = expired.lease_expires_at = "2025-12-31T23:50:00Z";
  return {
      {"empty", "", "no lease presented"},
      {"f0_unverified_with_suffix", "f0-unverified:xyz", "no lease presented"},
      {"f1_unverified_is_decoded", "f1-unverified", "bad lease: malformed wire lease: …"},
      {"signed_by_another_key", token_of(lease_for(requester), test::key_from_byte(7)),
       "lease invalid: lease signature invalid"},
      {"expired", token_of(expired), "lease invalid: lease expired …"},
      {"other_profile", token_of(lease_for(requester, test::other_profile)),
       "lease is for another profile: " + test::other_profile},
      {"no_consume_right", token_of(no_consume), "lease grants no consume right"},
      {"zero_slots", token_of(no_slots), "lease grants no consume right"},
      {"other_peer", token_of(lease_for("12D3KooWSomeoneElse")), "lease is not bound to this peer"},
  };
}

TEST(CheckPresentedLease, RefusesEachFaultWithItsText) {
  for (const auto& c : lease_cases()) {
    SCOPED_TRACE(c.name);
    auto got = check_presented_lease(test::test_hub().verifying(), c.token, test::served_profile, requester,
                                     test::test_now());
    ASSERT_FALSE(got);
    if (c.want.ends_with("…")) {
      // The "…" marker is three bytes in UTF-8, so dropping three bytes leaves the prefix: "lease
      // invalid: lease expired …" becomes "lease invalid: lease expired " with its trailing space.
      EXPECT_TRUE(got.error().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(CheckPresentedLease, AcceptsAValidLeaseWithItsWeight) {
  // The third lease_for argument, 4, comes back as the queue weight.
  auto got = check_presented_lease(test::test_hub().verifying(),
                                   test::token_of(test::lease_for(requester, test::served_profile, 4)),
                                   test::served_profile, requester, test::test_now());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->queue_weight, 4);
  EXPECT_EQ(got->installation_id, "inst-requester");
}

TEST(VerifyFamilyLease, ReturnsExpiryOrTheRefusalKind) {
  const auto hub = test::test_hub().verifying();
  auto ok = verify_family_lease(hub, test::token_of(test::lease_for(requester)), requester, test::served_profile,
                                test::test_now());
  ASSERT_TRUE(ok);
  // Success carries the lease's expiry in milliseconds: the seconds value plus 1800, multiplied by
  // 1000.
  EXPECT_EQ(*ok, (1'767'225'600LL + 1800) * 1000);

  struct refusal {
    const char* name;
    std::string token;
    std::string peer;
    lease_refusal want;
  };
  auto no_slots = test::lease_for(requester);
  no_slots.slots = 0;
  // Unlike check_presented_lease, faults come back as a lease_refusal kind, and an undecodable
  // token and a wrong key share invalid_lease.
  const std::vector<refusal> cases = {
      {"undecodable", "abc", requester, lease_refusal::invalid_lease},
      {"other_key", test::token_of(test::lease_for(requester), test::key_from_byte(7)), requester,
       lease_refusal::invalid_lease},
      {"other_profile", test::token_of(test::lease_for(requester, test::other_profile)), requester,
       lease_refusal::profile_mismatch},
      {"no_slots", test::token_of(no_slots), requester, lease_refusal::no_consume_right},
      {"other_peer", test::token_of(test::lease_for(requester)), "12D3KooWOther", lease_refusal::peer_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_family_lease(hub, c.token, c.peer, test::served_profile, test::test_now());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(ParseHubKey, ReadsTheFirst32BytesAndRefusesBadText) {
  const auto key_hex = to_hex(test::test_hub().public_key());
  struct accepted {
    const char* name;
    std::string text;
  };
  // A key's hex is 64 digits; text beyond them is ignored, even 64 more zeros.
  const std::vector<accepted> keys = {
      {"exact", key_hex},
      // 66 digits: the key of the first 64.
      {"one_byte_longer", key_hex + "ff"},
      {"twice_as_long", key_hex + std::string(64, '0')},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    auto got = parse_hub_key(c.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->bytes(), test::test_hub().public_key());
  }

  struct refusal {
    const char* name;
    std::string text;
    std::string want;
  };
  // 63 digits is odd; 62 digits decode to 31 bytes and fail on length instead.
  const std::vector<refusal> cases = {
      {"odd_length", key_hex.substr(1), "hub key hex: odd number of hex digits"},
      {"bad_digit", "zz" + key_hex.substr(2), "hub key hex: invalid hex digit"},
      {"short", key_hex.substr(0, 62), "hub key: 31 bytes, expected 32"},
      {"empty", "", "hub key: 0 bytes, expected 32"},
      // y = 2^255 - 1 is above the field prime: not a point.
      {"not_a_point", std::string(62, 'f') + "7f", "hub key: Cannot decompress Edwards point"},
  };
  // Pinned text may end in a CRLF line ending, which is stripped before parsing.
  auto pinned = hub_key_from_pinned_text(key_hex + "\r\n");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->bytes(), test::test_hub().public_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_hub_key(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace cvn::node
