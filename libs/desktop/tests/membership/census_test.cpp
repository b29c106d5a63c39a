/*
 * Exercises the census command against a fake hub's public statistics route. `census_fixture`
 * wraps a desktop state with in-memory telemetry, runs census_command on its runtime, and reads or
 * seeds `census_counts` under the state's lock. The table test scripts one reply per case and
 * seeds an earlier cache. A success must then replace that cache and log nothing, while a failure
 * must clear it and log one census.error warning with the same error text. A second test points at
 * a port with nothing listening.
 */
#include "cvn/desktop/membership/census.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/run_until.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

struct census_fixture {
  desktop_runtime runtime{1};
  std::shared_ptr<telemetry::memory_log> log;
  std::shared_ptr<desktop_state> state;

  explicit census_fixture(std::string tracker) {
    // The memory side of the telemetry pair collects every emitted event as a line, which the
    // tests count and parse.
    auto [recorder, memory] = telemetry::new_memory_telemetry();
    log = memory;
    desktop_inner inner;
    inner.tracker = std::move(tracker);
    state = std::make_shared<desktop_state>(std::move(inner), recorder);
  }
  body_result run() {
    // Blocks the test thread until the command's awaitable finishes on the runtime's io context.
    return testkit::wait_for(runtime.io(), census_command(command_context{state, nullptr, &runtime.blocking()}));
  }
  // Returns the cached map's shared pointer, which is null when no census is held.
  std::shared_ptr<const census_map> counts() {
    auto inner = testkit::wait_for(runtime.io(), state->lock());
    return inner->census_counts;
  }
  void set_counts(census_map m) {
    auto inner = testkit::wait_for(runtime.io(), state->lock());
    inner->census_counts = std::make_shared<const census_map>(std::move(m));
  }
};

// Each case starts from a cache of an earlier census, so both its
// replacement and its removal show.
TEST(Census, AnswersOrFailsOnEachStatisticsBodyOfTheHub) {
  // `failure` is a prefix that the error must start with; `counts` and `answer` are checked only
  // when `failure` is empty.
  struct body_case {
    const char* name;
    int status;
    std::string body;
    std::string failure;  // empty: accepted
    census_map counts;
    std::string answer;
  };
  // One message covers every body whose peersOnline is absent or not a non-negative integer: not
  // an object, empty, 3.0, -1 and "3" all produce it.
  const std::string missing_online = "stats body missing numeric peersOnline";
  // In "later_count_wins" profile p appears with 2 and then 5, and the map keeps 5. In
  // "server_error_with_good_body" a valid body does not rescue a 500.
  const std::vector<body_case> cases = {
      {"two_models", 200, R"({"peersOnline":4,"models":[{"profileId":"b","peers":1},{"profileId":"a","peers":3}]})",
       "", {{"a", 3}, {"b", 1}}, R"({"counts":{"a":3,"b":1},"peers_online":4})"},
      {"empty_models", 200, R"({"peersOnline":0,"models":[]})", "", {}, R"({"counts":{},"peers_online":0})"},
      {"later_count_wins", 200,
       R"({"peersOnline":7,"models":[{"profileId":"p","peers":2},{"profileId":"q","peers":0},{"profileId":"p","peers":5}]})",
       "", {{"p", 5}, {"q", 0}}, R"({"counts":{"p":5,"q":0},"peers_online":7})"},
      {"extra_members", 200, R"({"peersOnline":3,"models":[{"profileId":"a","peers":0,"x":1}],"y":2})", "",
       {{"a", 0}}, R"({"counts":{"a":0},"peers_online":3})"},
      {"not_an_object", 200, "[]", missing_online, {}, ""},
      {"empty_object", 200, "{}", missing_online, {}, ""},
      {"fractional_online", 200, R"({"peersOnline":3.0,"models":[]})", missing_online, {}, ""},
      {"negative_online", 200, R"({"peersOnline":-1,"models":[]})", missing_online, {}, ""},
      {"text_online", 200, R"({"peersOnline":"3","models":[]})", missing_online, {}, ""},
      {"missing_models", 200, R"({"peersOnline":3})", "stats body missing models array", {}, ""},
      {"entry_without_id", 200, R"({"peersOnline":3,"models":[{"profileId":"a","peers":1},{"peers":1}]})",
       "stats model entry missing profileId", {}, ""},
      {"entry_fractional_peers", 200, R"({"peersOnline":3,"models":[{"profileId":"a","peers":1.5}]})",
       "stats model entry missing numeric peers", {}, ""},
      {"server_error_with_good_body", 500, R"({"peersOnline":1,"models":[]})",
       "HTTP status server error (500 Internal Server Error) for url (", {}, ""},
      {"client_error", 404, "{}", "HTTP status client error (404 Not Found) for url (", {}, ""},
      {"not_json", 200, "peers: 3", "error decoding response body", {}, ""},
  };
  testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{});
  std::mutex mutex;
  testkit::scripted_reply reply;  // guarded by mutex
  // The route returns the reply last set under `mutex`; the loop below rewrites it before each
  // case.
  hub.on("GET", "/api/v1/stats", [&](const testkit::hub_request&) {
    std::lock_guard lock(mutex);
    return reply;
  });
  census_fixture f(hub.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      reply = testkit::scripted_reply{c.status, {{"Content-Type", "application/json"}}, c.body};
    }
    // The "earlier" entry is absent from every expected map, so a success must replace the cache
    // rather than merge into it, and a failure must drop it.
    f.set_counts(census_map{{"earlier", 9}});
    // The line count before the run isolates this case's events from those of earlier cases.
    const std::size_t events_before = f.log->lines().size();
    auto got = f.run();
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, json::parse(c.answer));
      ASSERT_TRUE(f.counts());
      EXPECT_EQ(*f.counts(), c.counts);
      EXPECT_EQ(f.log->lines().size(), events_before);
    } else {
      ASSERT_FALSE(got);
      // A prefix check, because the HTTP status messages go on to name the URL, which includes the
      // hub's port.
      EXPECT_TRUE(got.error().starts_with(c.failure)) << got.error();
      EXPECT_FALSE(f.counts());
      const auto lines = f.log->lines();
      // Exactly one new line: the failure is logged once and nothing else is emitted.
      ASSERT_EQ(lines.size(), events_before + 1);
      auto event = json::parse(lines.back());
      EXPECT_EQ(event["event"], "census.error");
      EXPECT_EQ(event["level"], "warn");
      // The logged error is the same text the command returned.
      EXPECT_EQ(event["error"], got.error());
      EXPECT_EQ(event["tracker"], hub.base_url());
    }
  }
  // The statistics are public: no request carries a signature or session.
  for (const auto& r : hub.requests()) {
    EXPECT_FALSE(r.has_authorization);
    EXPECT_FALSE(r.has_session_header);
  }
  // One request per case, so no failing case is retried within a run.
  EXPECT_EQ(hub.requests().size(), cases.size());
}

TEST(Census, UnreachableHubFailsAndIsRecorded) {
  // Nothing listens on the free port, so the request fails at connection time.
  census_fixture f("http://127.0.0.1:" + std::to_string(testkit::free_tcp_port()));
  auto failed = f.run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("error sending request")) << failed.error();
  EXPECT_NE(f.log->lines().at(0).find("\"census.error\""), std::string::npos);
}

}  // namespace
}  // namespace cvn::desktop
