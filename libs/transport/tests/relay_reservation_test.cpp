/*
 * Tests relay reservations against a clock fixed at now_secs and a scripted_relay. It covers the
 * renewal_pause and needs_readmission rules, a single relay_reserve exchange, and the
 * reservation_keeper loop. Replies are queued in the order the node opens its streams, and
 * relay_ends holds the relay side of each stream in that order so the node's writes can be read
 * back. The keeper updates a shared reservation_state, presents the ticket when readmission is
 * due, renews with RESERVE, passes inbound streams to one callback and reports a loss through
 * another.
 */
#include "cvn/transport/relay_reservation.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/scripted_relay.hpp"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace testkit;

// The clock never moves, so every pause and margin is measured from the same second. With two
// seconds left, each renewal therefore waits the same pause.
constexpr std::uint64_t now_secs = 1'000'000;
std::uint64_t fixed_clock() { return now_secs; }

// The relay's answer on one stream: acceptance of the hop protocol, then the STATUS as a
// length-prefixed frame.
std::string status_reply(const hop_status& s) {
  return multistream_accepts(relay_hop_protocol) + text_of(encode_length_prefixed(encode_hop_message(s)));
}
hop_status reserved(std::uint64_t expire, std::vector<relay_bytes> addrs = {bytes_of("a1")}) {
  return hop_status{100, reservation_terms{expire, std::move(addrs)}, {}};
}
// The last varint here is 100. The admission_refused row sends c8 01 (200) in that place, which is
// reported as reservation_refused(200).
const std::string admitted_reply =
    multistream_accepts(relay_ticket_protocol) + framed("\x08\x01\x18\x64"s);
// The node must write the hop negotiation, then RESERVE (08 00) framed with length 2.
const std::string reserve_request = multistream_accepts(relay_hop_protocol) + "\x02\x08\x00"s;

// 3600 s left gives 2700 s and 7 s gives 3 s. Three seconds or less, including an expiry already
// past, gives 1 s rather than zero or an underflow. Only the difference matters, as the row with
// now at 0 shows.
TEST(RenewalPause, IsThreeQuartersOfTheRemainingTime) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::chrono::seconds>> cases{
      {now_secs + 3600, now_secs, 2700s},
      {now_secs + 7, now_secs, 3s},
      {now_secs + 3, now_secs, 1s},
      {now_secs, now_secs, 1s},
      {now_secs - 10, now_secs, 1s},
      {7, 0, 3s},  // a clock before 1970 reads 0
      // An absurd expiry is clamped instead of overflowing the timer.
      {~0ull, now_secs, max_relay_renewal_pause},
  };
  for (const auto& [expire, now, want] : cases) EXPECT_EQ(renewal_pause(expire, now), want) << expire;
}

// The margin is 240 s and inclusive: an expiry 240 s away readmits and one 241 s away does not. An
// unknown expiry readmits, and the int64 extremes compare without overflow.
TEST(Readmission, PresentsTheTicketOnceLittleIsLeft) {
  const std::int64_t n = now_secs;
  const std::vector<std::tuple<const char*, std::optional<std::int64_t>, bool>> cases{
      {"no_ticket_known", std::nullopt, true},
      {"unreadable_expiry", 0, true},
      {"exactly_at_margin", n + 240, true},
      {"just_before_margin", n + 241, false},
      {"far", n + 720, false},
      {"most_negative", std::numeric_limits<std::int64_t>::min(), true},
      {"largest", std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& [name, t, want] : cases) EXPECT_EQ(needs_readmission(t, now_secs), want) << name;
}

class RelayReserveTest : public ::testing::Test {
 protected:
  // Runs one relay_reserve with a 2 s deadline. Each call opens a new stream, so its reply must be
  // queued beforehand.
  transport_result<reservation_answer> reserve() {
    return run_coro(ioc_, relay_reserve(relay_, deadline_after(2s), fixed_clock));
  }
  asio::io_context ioc_;
  std::shared_ptr<scripted_relay> relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
};

TEST_F(RelayReserveTest, SendsReserveAndReturnsTheTerms) {
  relay_->replies.push_back(
      status_reply(hop_status{100, reservation_terms{now_secs + 1, {bytes_of("x"), bytes_of("y")}}, circuit_limits{120, 1 << 17}}));
  auto got = reserve();
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(got->terms.expire, now_secs + 1);
  EXPECT_EQ(got->terms.addrs, (std::vector<relay_bytes>{bytes_of("x"), bytes_of("y")}));
  EXPECT_EQ(got->limits, (circuit_limits{120, 1 << 17}));
  // Negotiation and RESERVE, then the sending direction is finished.
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(0)), reserve_request);
  auto end = run_coro(ioc_, relay_->relay_ends.at(0)->read(8, deadline_after(1s)));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());

  relay_->replies.push_back(status_reply(reserved(now_secs + 1)));
  // An answer without a limit leaves limits at their empty default.
  auto without_limit = reserve();
  ASSERT_TRUE(without_limit);
  EXPECT_EQ(without_limit->limits, circuit_limits{});
}

// An expiry equal to the clock counts as already expired. A STATUS 100 without terms is still a
// refusal. A relay echoing RESERVE is an unexpected message, and a zero frame length falls outside
// 1 to 4096.
TEST_F(RelayReserveTest, RefusesBadAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {status_reply(reserved(now_secs)), "circuit relay reserve: relay announced an already-expired reservation"},
      {status_reply(hop_status{100, {}, {}}), "circuit relay reserve: relay refused the reservation: ok(100)"},
      {status_reply(hop_status{204, reservation_terms{now_secs + 60, {}}, {}}),
       "circuit relay reserve: relay refused the reservation: no_reservation(204)"},
      {multistream_accepts(relay_hop_protocol) + "\x02\x08\x00"s, "circuit relay reserve: unexpected hop message Reserve"},
      {framed(multistream_header) + framed("na\n"),
       R"(multistream-select: relay refused protocol /libp2p/circuit/relay/0.2.0/hop: "na\n")"},
      {multistream_accepts(relay_hop_protocol) + "\x00"s, "circuit relay wire: announced frame length 0 outside 1..=4096"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    relay_->replies.push_back(reply);
    auto got = reserve();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, text);
  }
}

class KeeperTest : public ::testing::Test {
 protected:
  // Gives each keeper a fresh state holding old terms and limits 60/7. Inbound streams land in
  // inbound_, and each loss is recorded as display text.
  reservation_keeper start(std::uint64_t expire, std::optional<std::int64_t> ticket_expiry,
                           std::optional<std::string> ticket = std::nullopt) {
    state_ = make_reservation_state({reservation_terms{expire, {bytes_of("old")}}, circuit_limits{60, 7}});
    return reservation_keeper(ioc_.get_executor(),
                              keeper_inputs{relay_, state_, ticket_source_of(std::move(ticket)), ticket_expiry,
                                            [this](std::unique_ptr<peer_stream> s) { inbound_.push_back(std::move(s)); },
                                            fixed_clock,
                                            [this](const transport_error& why) { losses_.push_back(display_text(why)); }});
  }
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    return testkit::run_until(ioc_, done, limit);
  }

  asio::io_context ioc_;
  std::shared_ptr<scripted_relay> relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
  std::shared_ptr<reservation_state> state_;
  std::vector<std::unique_ptr<peer_stream>> inbound_;
  std::vector<std::string> losses_;  // what the keeper told its owner
};

TEST_F(KeeperTest, RenewsEverySecondForShortExpiriesAndReplacesTheTerms) {
  // Two seconds left: the pause is one second each time.
  relay_->replies = {status_reply(reserved(now_secs + 2, {bytes_of("n1")})),
                     status_reply(reserved(now_secs + 2, {bytes_of("n2"), bytes_of("n3")}))};
  auto keeper = start(now_secs + 2, now_secs + 3600);
  // Each renewal replaces the addresses and the limit with the answer's, while held stays 1.
  ASSERT_TRUE(wait([&] { return keeper.renewals() == 2; }));
  {
    std::lock_guard g(state_->lock);
    EXPECT_EQ(state_->addrs, (std::vector<relay_bytes>{bytes_of("n2"), bytes_of("n3")}));
    EXPECT_EQ(state_->limit, circuit_limits{});  // the answers carried no limit
    EXPECT_EQ(state_->held, 1);
  }
  // The ticket was far from its end: no admission stream, only RESERVEs.
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(0)), reserve_request);
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(1)), reserve_request);
}

TEST_F(KeeperTest, PresentsTheTicketAgainWhenItNearsItsEnd) {
  const std::string ticket = ticket_with("2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z");
  relay_->replies = {admitted_reply, status_reply(reserved(now_secs + 2)), status_reply(reserved(now_secs + 2))};
  // The ticket expiry is exactly now + 240, on the margin, so the ticket goes before the first
  // RESERVE.
  auto keeper = start(now_secs + 2, now_secs + 240, ticket);
  ASSERT_TRUE(wait([&] { return keeper.renewals() == 2; }));
  // Admission once; its new expiry lies far ahead of the fixed clock.
  ASSERT_EQ(relay_->opened, 3);
  // Three streams for two renewals, with the ticket on stream 0, show that the ticket was sent
  // only once.
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(0)),
            multistream_accepts(relay_ticket_protocol) + text_of(encode_length_prefixed(encode_admission_request(ticket))));
  EXPECT_EQ(received(ioc_, *relay_->relay_ends.at(2)), reserve_request);
}

TEST_F(KeeperTest, WithoutATicketEveryRoundGoesOnToReserve) {
  relay_->replies = {status_reply(reserved(now_secs + 2))};
  // An unknown expiry counts as due, but with no ticket to present only the RESERVE stream opens.
  auto keeper = start(now_secs + 2, std::nullopt);
  ASSERT_TRUE(wait([&] { return keeper.renewals() == 1; }));
  EXPECT_EQ(relay_->opened, 1);
}

TEST_F(KeeperTest, ConnectionLossIsReportedWithoutWaitingForTheTimer) {
  // The renewal is an hour away, so finishing within 2 s with no stream opened means the loss came
  // from the connection itself.
  auto keeper = start(now_secs + 3600, now_secs + 3600);
  relay_->fail_connection("closed by relay");
  ASSERT_TRUE(wait([&] { return keeper.finished(); }, 2s));
  EXPECT_EQ(state_->read_held(), 0);
  EXPECT_EQ(relay_->opened, 0);
  // The owner hears why, once, and the record keeps it.
  EXPECT_EQ(losses_, std::vector<std::string>{"transport i/o error: closed by relay"});
  ASSERT_TRUE(state_->read_loss());
  EXPECT_EQ(display_text(*state_->read_loss()), "transport i/o error: closed by relay");
}

TEST_F(KeeperTest, FailedRenewalOrReadmissionGivesTheReservationUp) {
  struct c {
    const char* name;
    std::optional<std::int64_t> ticket_expiry;
    std::string reply;
    std::string loss;
  };
  const std::vector<c> cases{
      {"renewal_refused", now_secs + 3600, status_reply(hop_status{204, {}, {}}),
       "transport i/o error: circuit relay reserve: relay refused the reservation: no_reservation(204)"},
      {"admission_refused", now_secs, multistream_accepts(relay_ticket_protocol) + framed("\x08\x01\x18\xc8\x01"s),
       "transport i/o error: relay admission: relay refused admission: reservation_refused(200)"},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    // Each row gets a fresh relay and cleared losses so that the queue, the open count and the
    // report belong to that row alone. admission_refused sets its ticket expiry to now, so
    // readmission is due at once.
    relay_ = std::make_shared<scripted_relay>(ioc_.get_executor());
    relay_->replies = {x.reply};
    losses_.clear();
    auto keeper = start(now_secs + 1, x.ticket_expiry, "ticket");
    ASSERT_TRUE(wait([&] { return keeper.finished(); }));
    EXPECT_EQ(state_->read_held(), 0);
    EXPECT_EQ(keeper.renewals(), 0);
    EXPECT_EQ(losses_, std::vector<std::string>{x.loss});
  }
}

TEST_F(KeeperTest, HandsInboundStreamsOverAndStopsWhenReleased) {
  std::optional<reservation_keeper> keeper = start(now_secs + 3600, now_secs + 3600);
  auto [mine, theirs] = make_memory_duplex(ioc_.get_executor());
  relay_->push_inbound(std::move(mine));
  ASSERT_TRUE(wait([&] { return inbound_.size() == 1; }));
  // The keeper waits for its renewal an hour away; stopping it ends that
  // wait at once.
  keeper->stop();
  ASSERT_TRUE(wait([&] { return keeper->finished(); }, 2s));
  // Released, not lost: the state is not written and nothing is reported.
  EXPECT_EQ(state_->read_held(), 1);
  EXPECT_TRUE(losses_.empty());
}

}  // namespace
}  // namespace cvn::transport
