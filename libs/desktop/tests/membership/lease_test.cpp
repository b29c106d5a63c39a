/*
 * Tests earn_lease against the lease fixture. The gateway is scripted to answer the timed chat
 * completion, and a fake hub serves challenge start, challenge complete and the lease route. The
 * first test follows one success, then the cache's reuse window and a cache held for another
 * profile. The table test scripts one failure per step, from reading lease.id to the lease request
 * itself, and checks the single lease.earn warning and that a seeded cache survives. Two shorter
 * tests cover the capacity class and the timing and expiry helpers.
 */
#include "cvn/desktop/membership/lease.hpp"

#include <gtest/gtest.h>

#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/types/wall_clock.hpp"
#include "lease_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::lease_fixture;
using testkit::fake_hub;

// Builds a minimal chat completion with one choice; `content` is any JSON, so a test can pass a
// number to get the no_choices refusal.
json chat_answer(json content) {
  return {{"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

TEST(Lease, EarnsCachesAndReusesALease) {
  testkit::hub_membership_options options;
  options.lease_ttl_seconds = 120;  // shorter than the cache's own 300 s
  lease_fixture l(options);
  // An empty string still counts as an answer, so success does not depend on what the model said.
  l.gateway_reply = fake_hub::json_reply(200, chat_answer(""));  // any content passes
  const std::uint64_t now = lease_fixture::now_ms();

  auto token = l.earn(now, l.gateway_addr());
  ASSERT_TRUE(token) << json(l.f.events()).dump();
  EXPECT_EQ(*token, l.members.lease_tokens().back());

  // The timed request, then the challenge with its one measured time.
  const auto asked = l.gateway.requests();
  // One earn sends exactly one timed prompt to the gateway.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1/chat/completions");
  EXPECT_EQ(asked[0].header("content-type"), "application/json");
  // The body is compact JSON with keys in sorted order, so the exact text is compared. The model
  // field carries the profile id.
  EXPECT_EQ(asked[0].body,
            R"({"max_tokens":8,"messages":[{"content":"Say ok.","role":"user"}],"model":")" + l.profile +
                R"(","stream":false,"temperature":0.0})");
  const auto earned = l.events("lease.earned");
  ASSERT_EQ(earned.size(), 1u);
  EXPECT_EQ(earned[0]["profile"], l.profile);
  const auto starts = l.requests_to("/api/v1/peers/challenge/start");
  const auto completes = l.requests_to("/api/v1/peers/challenge/complete");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(json::parse(starts[0].raw.body), (json{{"leaseId", l.lease_id}, {"profileId", l.profile}}));
  const json complete = json::parse(completes[0].raw.body);
  // The request is not streamed, so the one measured time is reported as both first-token and
  // total time.
  EXPECT_EQ(complete["timings"]["firstTokenMs"], complete["timings"]["totalMs"]);
  // The earned event carries the same total as a decimal string.
  EXPECT_EQ(std::to_string(complete["timings"]["totalMs"].get<std::uint64_t>()), earned[0]["challenge_ms"]);
  // Every hub request of the earn, the challenge calls and the lease request alike, passed the
  // fake hub's signature check.
  for (const auto& r : l.hub.requests()) EXPECT_EQ(r.verify_error, "") << r.path;

  // Cached until the token's own expiry, which comes before now + 300 s.
  {
    auto inner = l.f.lock();
    EXPECT_EQ(inner->capacity_class, "cpu");
    ASSERT_TRUE(inner->lease_cache);
    EXPECT_EQ(inner->lease_cache->profile_id, l.profile);
    EXPECT_EQ(inner->lease_cache->token, *token);
    // The bounds bracket the token's 120 s lifetime: for now = 0 the expiry must fall between 100
    // 000 and 121 000, well below the 300 000 that the cache cap alone would allow.
    EXPECT_LE(inner->lease_cache->expires_at_ms, static_cast<std::int64_t>(now + 121'000));
    EXPECT_GE(inner->lease_cache->expires_at_ms, static_cast<std::int64_t>(now + 100'000));
  }

  // Reused strictly while more than 30 s are left; no event for a hit.
  const auto hub_calls = l.hub.requests().size();
  // 30 001 ms left is a hit: the held token comes back with no hub call and no second gateway
  // request.
  l.set_cache(l.profile, "held", now + 30'001);
  EXPECT_EQ(l.earn(now, l.gateway_addr()), "held");
  EXPECT_EQ(l.hub.requests().size(), hub_calls);
  EXPECT_EQ(l.gateway.request_count(), 1u);
  // Exactly 30 000 ms left is not enough, so a fresh challenge runs and the gateway count rises to
  // 2.
  l.set_cache(l.profile, "held", now + 30'000);
  auto fresh = l.earn(now, l.gateway_addr());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "held");
  EXPECT_EQ(l.gateway.request_count(), 2u);

  // Another profile's lease is not used, and the new one replaces it.
  l.set_cache("cvn1:" + std::string(64, 'f'), "other", now + 200'000);
  auto replaced = l.earn(now, l.gateway_addr());
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, "other");
  EXPECT_EQ(l.f.lock()->lease_cache->profile_id, l.profile);
  // Across all three earns no failure event was logged.
  EXPECT_EQ(l.events("lease.earn").size(), 0u);
}

TEST(Lease, EveryFailureIsRecordedAndLeavesTheCacheAsItWas) {
  // `setup` changes the fixture before the earn. With `whole` false, the detail must start with
  // `detail` and be longer than it.
  struct failure_case {
    const char* name;
    std::function<void(lease_fixture&)> setup;
    std::string reason;
    std::string detail;  // the detail begins with this
    bool whole = true;   // the detail is exactly this
  };
  // Builds a setup that replaces the gateway's scripted reply, captured by value.
  auto gateway = [](testkit::scripted_reply r) { return [r](lease_fixture& l) { l.gateway_reply = r; }; };
  // Builds a setup that scripts one hub route's next answer.
  auto hub_says = [](std::string path, testkit::scripted_reply r) {
    return [path, r](lease_fixture& l) { l.members.script(path, r); };
  };
  const std::string start = "/api/v1/peers/challenge/start";
  const std::string complete = "/api/v1/peers/challenge/complete";
  const std::vector<failure_case> cases = {
      {"no_lease_id", [](lease_fixture& l) { std::filesystem::remove(l.f.dir.path() / "lease.id"); },
       "no_lease_id", "lease.id missing \u2014 register first"},
      {"blank_lease_id", [](lease_fixture& l) { l.write_lease_id(" \n\t "); }, "no_lease_id", "lease.id empty"},
      {"tracker_refused", [](lease_fixture& l) { l.tracker = "http://hub.example"; }, "tracker_client", ""},
      {"gateway_down", [](lease_fixture& l) { l.gateway_override = "127.0.0.1:" + std::to_string(testkit::free_tcp_port()); },
       "challenge_engine", "local gateway: ", false},
      {"gateway_body_not_json", gateway({200, {}, "<html>"}), "challenge_engine", "local gateway body: ", false},
      {"gateway_error_code",
       gateway(fake_hub::json_reply(400, {{"error", {{"code", "payload_too_large"}, {"message", "m"}}}})),
       "challenge_engine", "local gateway error: payload_too_large"},
      {"gateway_no_choices", gateway(fake_hub::json_reply(200, {{"id", "x"}})), "challenge_engine",
       "local gateway error: no_choices"},
      {"content_not_text", gateway(fake_hub::json_reply(200, chat_answer(5))), "challenge_engine",
       "local gateway error: no_choices"},
      {"challenge_refused", hub_says(start, fake_hub::error_reply(409, "busy", "later", true)), "challenge_refused",
       "api 409 busy: later (retryable=true)"},
      {"challenge_id_number", hub_says(start, fake_hub::json_reply(200, {{"challengeId", 7}})), "challenge_refused",
       "no challengeId in response"},
      {"completion_refused", hub_says(complete, fake_hub::json_reply(500, json::object())), "challenge_refused",
       "http 500"},
      {"lease_denied",
       [](lease_fixture& l) {
         // The challenge passes here and the lease request itself is refused.
         l.members.script("/api/v1/peers/lease", fake_hub::error_reply(403, "denied", "no", false));
       },
       "lease_denied", "api 403 denied: no (retryable=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lease_fixture l;
    // Every case starts from a gateway that answers, so only its own setup makes the earn fail.
    l.gateway_reply = fake_hub::json_reply(200, chat_answer("ok"));
    const std::uint64_t now = lease_fixture::now_ms();
    // A cache held for another profile forces an earn attempt, and a failure must leave it with
    // token "other".
    l.set_cache("cvn1:" + std::string(64, 'f'), "other", now + 200'000);
    c.setup(l);
    // The gateway_down case sets an override pointing at a free port; every other case uses the
    // scripted gateway.
    EXPECT_FALSE(l.earn(now, l.gateway_override.empty() ? l.gateway_addr() : l.gateway_override));
    const auto failed = l.events("lease.earn");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "warn");
    EXPECT_EQ(failed[0]["reason"], c.reason);
    const std::string detail = failed[0]["detail"];
    // tracker_refused has an empty detail and `whole` true, so it falls to the prefix branch,
    // which then only requires a non-empty detail.
    if (c.whole && !c.detail.empty()) {
      EXPECT_EQ(detail, c.detail);
    } else {
      EXPECT_TRUE(detail.starts_with(c.detail) && detail.size() > c.detail.size()) << detail;
    }
    // A failed earn logs no success event.
    EXPECT_TRUE(l.events("lease.earned").empty());
    auto inner = l.f.lock();
    ASSERT_TRUE(inner->lease_cache);
    EXPECT_EQ(inner->lease_cache->token, "other");
  }
}

TEST(Lease, TheChallengeSetsAndClearsTheCapacityClass) {
  lease_fixture l;
  l.gateway_reply = fake_hub::json_reply(200, chat_answer("ok"));
  const std::uint64_t now = lease_fixture::now_ms();
  ASSERT_TRUE(l.earn(now, l.gateway_addr()));
  // After the fake hub's default completion the state holds "cpu" as its capacity class.
  EXPECT_EQ(l.f.lock()->capacity_class, "cpu");
  // A completion without a class clears it, even when the lease is denied.
  l.members.script("/api/v1/peers/challenge/complete", fake_hub::json_reply(200, {{"passed", true}}));
  l.members.script("/api/v1/peers/lease", fake_hub::error_reply(403, "denied", "no", false));
  // This cache expires at `now`, so 0 ms are left and the earn must run the challenge again.
  l.set_cache(l.profile, "old", now);
  EXPECT_FALSE(l.earn(now, l.gateway_addr()));
  // The completion had no class, so the class is cleared even though the lease request was then
  // denied.
  EXPECT_FALSE(l.f.lock()->capacity_class);
}

TEST(Lease, MeasuredTimeAndCacheExpiry) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  // 1 234 900 µs is cut down to 1234 whole milliseconds, not rounded up.
  EXPECT_EQ(whole_ms_between(t0, t0 + microseconds(1'234'900)), 1234u);
  // An end before the start gives 0 instead of wrapping around.
  EXPECT_EQ(whole_ms_between(t0 + milliseconds(5), t0), 0u);
  // A token that cannot be read is cached the whole 300 s.
  EXPECT_EQ(lease_cache_expiry_ms("not a token", 1'000), 301'000u);
}

}  // namespace
}  // namespace cvn::desktop
