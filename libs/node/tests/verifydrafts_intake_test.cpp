/*
 * Tests how a verifier sorts the frames that open a session and how the refusal senders write
 * their frames. In the sorting test, each case gets a fresh io_context and in-memory duplex, so no
 * frame or closed stream carries over from one case to the next. The requester end queues the
 * follow-up frames before reading starts. The case's first frame is handed to
 * read_session_carriers directly, and that function pulls the rest from the wire under a 200 ms
 * limit. The sender test reads back the exact compact JSON of each frame, then repeats the sends
 * on a stream that has already been finished.
 */
#include "cvn/node/verifydrafts_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/session_fixtures.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::run_coro;
namespace st = session::test;

// The frame that ends carrier reading: once it arrives, it is returned as next_frame.
const json offer = session::session_offer_value({st::session_id,
                                                 "cvn-cooperative-v1",
                                                 execution_preset::fast,
                                                 {1, 60, 100},
                                                 engine_backend::cpu,
                                                 st::profile_id,
                                                 st::params_hash});
// A lease carrier is an object whose single member "lease" holds text; the cases below show that
// an extra member or a non-text value gives invalid_lease.
const json lease = json{{"lease", "payload.signature"}};
const session::wire_pin_carrier pin = st::pin_carrier(st::requester_keys());
const json pin_value = session::pin_carrier_value(pin);

// A pin carrier whose compact JSON is `bytes` long, padded in its nonce.
json pin_of_size(std::size_t bytes) {
  auto v = pin_value;
  // base is the compact JSON size without the nonce's characters, so a nonce of bytes - base
  // characters makes the whole frame exactly `bytes` long; bytes must be at least base.
  const auto base = session::verify_drafts_to_json(v).size() - v["nonce"].get<std::string>().size();
  v["nonce"] = std::string(bytes - base, 'n');
  return v;
}

struct intake_case {
  const char* name;
  json first;
  // The first frame is not in this list; it is given to the reader as an argument.
  std::vector<json> then;  // what the requester sends after the first frame
  bool then_closes = false;
  // Holds either the failure the reader must return or the carriers it must find.
  std::variant<carrier_failure, session_carriers> want;
};

session_carriers found(std::optional<std::string> l, std::optional<session::wire_pin_carrier> p, json next) {
  return {std::move(l), std::move(p), std::move(next)};
}

TEST(ReadSessionCarriers, SortsTheOpeningFrames) {
  auto with_member = [](json v, const char* name, json value) {
    v[name] = std::move(value);
    return v;
  };
  // A lease may come first and a pin may follow it, but a second lease or a second pin is
  // out_of_order. At 262144 compact bytes a pin is still read, and one byte more gives too_large.
  // A carrier followed by silence times out, and one followed by a closed stream gives wire.
  const std::vector<intake_case> cases = {
      {"offer_first", offer, {}, false, found(std::nullopt, std::nullopt, offer)},
      {"lease_then_offer", lease, {offer}, false, found("payload.signature", std::nullopt, offer)},
      {"lease_and_pin", lease, {pin_value, offer}, false, found("payload.signature", pin, offer)},
      {"pin_then_offer", pin_value, {offer}, false, found(std::nullopt, pin, offer)},
      {"pin_then_lease", pin_value, {lease}, false, found(std::nullopt, pin, lease)},
      {"lease_with_second_member", with_member(lease, "peer", "x"), {}, false, carrier_failure::invalid_lease},
      {"lease_not_text", json{{"lease", 7}}, {}, false, carrier_failure::invalid_lease},
      {"two_leases", lease, {lease}, false, carrier_failure::out_of_order},
      {"lease_pin_pin", lease, {pin_value, pin_value}, false, carrier_failure::out_of_order},
      {"pin_at_frame_limit",
       pin_of_size(262144),
       {offer},
       false,
       found(std::nullopt, session::read_pin_carrier(pin_of_size(262144)).value(), offer)},
      {"pin_over_frame_limit", pin_of_size(262145), {}, false, carrier_failure::too_large},
      {"pin_thirteenth_member", with_member(pin_value, "extra", 1), {}, false, carrier_failure::schema},
      {"nothing_after_lease", lease, {}, false, carrier_failure::timeout},
      {"nothing_after_pin", pin_value, {}, false, carrier_failure::timeout},
      {"closed_after_pin", pin_value, {}, true, carrier_failure::wire},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [a, b] = testkit::make_memory_duplex(ioc.get_executor());
    const auto peer = transport::peer_id::from_ed25519_key(st::requester_keys().public_key());
    verify_wire wire(ioc.get_executor(), transport::peer_session(std::move(a), peer));
    transport::peer_session requester(std::move(b), peer);
    // Frames are queued on the requester end before reading starts, so each read finds its frame
    // already waiting.
    for (const auto& frame : c.then) ASSERT_TRUE(run_coro(ioc, requester.send_json_frame(frame, 1s)));
    if (c.then_closes) {
      // Finishing the requester's stream makes the next read see a closed stream rather than
      // silence.
      ASSERT_TRUE(run_coro(ioc, (*run_coro(ioc, requester.session_stream(1s)))->finish()));
    }

    // The short 200 ms limit keeps the timeout cases quick.
    auto got = run_coro(ioc, read_session_carriers(200ms, c.first, wire));
    if (const auto* failure = std::get_if<carrier_failure>(&c.want)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *failure) << display_text(got.error());
    } else {
      const auto& want = std::get<session_carriers>(c.want);
      ASSERT_TRUE(got) << display_text(got.error());
      EXPECT_EQ(got->lease, want.lease);
      EXPECT_EQ(got->pin, want.pin);
      EXPECT_EQ(got->next_frame, want.next_frame);
    }
  }
}

TEST(RefusalSenders, WriteOneFrameEach) {
  asio::io_context ioc;
  auto [a, b] = testkit::make_memory_duplex(ioc.get_executor());
  const auto peer = transport::peer_id::from_ed25519_key(st::requester_keys().public_key());
  verify_wire wire(ioc.get_executor(), transport::peer_session(std::move(a), peer));
  transport::peer_session requester(std::move(b), peer);

  // send_session_reject returns nothing to check; its frame is checked on the read side below.
  run_coro(ioc, send_session_reject(1s, wire, "vd-1", "cvn-cooperative-v1", session_reject_reason::params_mismatch));
  EXPECT_TRUE(
      run_coro(ioc, send_rejection_frame(1s, wire, {"vd-1", peer_error_code::bad_frame, std::nullopt, std::nullopt})));
  EXPECT_TRUE(run_coro(ioc, send_cancel_round(1s, wire, {"vd-1", 4, prefix_mismatch::parent_mismatch})));
  // Keys appear in alphabetical order, and an absent round or prefix hash is written as null
  // rather than left out.
  for (const char* want :
       {R"({"protocol_version":"cvn-cooperative-v1","reason":"params_mismatch","session_id":"vd-1"})",
        R"({"code":"bad_frame","prefix_hash":null,"round":null,"session_id":"vd-1"})",
        R"({"reason":"parent_mismatch","round":4,"session_id":"vd-1"})"}) {
    auto got = run_coro(ioc, requester.read_frame(1s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }

  // A stream that is gone: the senders say so (the reject says nothing).
  auto [c, d] = testkit::make_memory_duplex(ioc.get_executor());
  verify_wire lost(ioc.get_executor(), transport::peer_session(std::move(c), peer));
  // Finishes the verifier's own stream, so every later send on `lost` has nowhere to go.
  ASSERT_TRUE(run_coro(ioc, (*run_coro(ioc, lost.session().session_stream(1s)))->finish()));
  run_coro(ioc, send_session_reject(1s, lost, "vd-1", "cvn-cooperative-v1", session_reject_reason::pin_mismatch));
  EXPECT_FALSE(run_coro(ioc, send_cancel_round(1s, lost, {"vd-1", 4, prefix_mismatch::parent_mismatch})));
  EXPECT_FALSE(run_coro(ioc, send_rejection_frame(1s, lost, {"vd-1", peer_error_code::overloaded, 1, "h"})));
}

}  // namespace
}  // namespace cvn::node
