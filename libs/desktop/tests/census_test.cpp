/*
 * Tests the census command's parsing of the hub's statistics body and its effect on the shared
 * desktop state. A table of bodies checks which shapes are accepted and which failure text each
 * rejected shape gets. A scripted HTTP hub then drives census_command through a fixture, first
 * with a good reply and then with a failing status. The test checks the answer, whether
 * census_counts is set, and the one warning logged to memory telemetry. A final case points the
 * tracker at a port nothing serves.
 */
#include "cvn/desktop/census.hpp"

#include <gtest/gtest.h>

#include "cvn/desktop/desktop_runtime.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

TEST(Census, ChecksTheStatisticsBodyInOrder) {
  struct body_case {
    const char* name;
    std::string body;
    // An empty failure text marks a body that must be accepted.
    std::string failure;  // empty: accepted
  };
  const std::vector<body_case> cases = {
      {"empty_models", R"({"peersOnline":0,"models":[]})", ""},
      {"extra_members", R"({"peersOnline":3,"models":[{"profileId":"a","peers":0,"x":1}],"y":2})", ""},
      {"array_body", "[]", "stats body missing numeric peersOnline"},
      {"fraction", R"({"peersOnline":3.0,"models":[]})", "stats body missing numeric peersOnline"},
      {"negative", R"({"peersOnline":-1,"models":[]})", "stats body missing numeric peersOnline"},
      {"text", R"({"peersOnline":"3","models":[]})", "stats body missing numeric peersOnline"},
      {"no_models", R"({"peersOnline":3})", "stats body missing models array"},
      {"entry_without_id", R"({"peersOnline":3,"models":[{"peers":1}]})", "stats model entry missing profileId"},
      {"entry_bad_peers", R"({"peersOnline":3,"models":[{"profileId":"a","peers":1.5}]})",
       "stats model entry missing numeric peers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_stats_body(c.body);
    if (c.failure.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.failure);
    }
  }
  // When a profile id appears twice, the later entry sets the count, so "p" ends with 5 and not 2
  // or 7.
  auto repeated = parse_stats_body(R"({"peersOnline":1,"models":[{"profileId":"p","peers":2},{"profileId":"p","peers":5}]})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->counts, (census_map{{"p", 5}}));
}

struct census_fixture {
  desktop_runtime runtime{1};
  std::shared_ptr<telemetry::memory_log> log;
  std::shared_ptr<desktop_state> state;

  explicit census_fixture(std::string tracker) {
    auto [recorder, memory] = telemetry::new_memory_telemetry();
    log = memory;
    desktop_inner inner;
    inner.tracker = std::move(tracker);
    state = std::make_shared<desktop_state>(std::move(inner), recorder);
  }
  body_result run() {
    // There is no shell in the context, so the census command under test must not emit. The
    // blocking pool comes from the runtime.
    return testkit::wait_for(runtime.io(), census_command(command_context{state, nullptr, &runtime.blocking()}));
  }
  bool has_counts() {
    auto inner = testkit::wait_for(runtime.io(), state->lock());
    return inner->census_counts != nullptr;
  }
};

TEST(Census, SuccessReplacesTheCountsAndFailureClearsThem) {
  std::atomic<int> status{200};
  testkit::scripted_http_server hub([&](const testkit::recorded_request& r) {
    testkit::scripted_reply reply;
    reply.status = status;
    // The stats body is served only for the stats path with no authorization header. Any other
    // request gets a body that fails to parse.
    reply.body = r.target == "/api/v1/stats" && r.header("authorization").empty()
                     ? R"({"peersOnline":4,"models":[{"profileId":"b","peers":1},{"profileId":"a","peers":3}]})"
                     : "unexpected request";
    return reply;
  });
  census_fixture f(hub.base_url());
  auto ok = f.run();
  ASSERT_TRUE(ok) << ok.error();
  // The hub listed "b" before "a". The answer is compared as JSON, and peersOnline comes back as
  // peers_online.
  EXPECT_EQ(*ok, json::parse(R"({"counts":{"a":3,"b":1},"peers_online":4})"));
  EXPECT_TRUE(f.has_counts());

  status = 503;  // a good body with a failing status still fails
  auto failed = f.run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "HTTP status server error (503 Service Unavailable) for url (" + hub.base_url() + "/api/v1/stats)");
  // After a failure census_counts is null again, so the model list falls back to its no-census
  // chip.
  EXPECT_FALSE(f.has_counts());
  const auto lines = f.log->lines();
  // The successful run logged nothing, so the failure is the only line.
  ASSERT_EQ(lines.size(), 1u);
  auto event = json::parse(lines[0]);
  EXPECT_EQ(event["event"], "census.error");
  EXPECT_EQ(event["level"], "warn");
  EXPECT_EQ(event["tracker"], hub.base_url());
  EXPECT_EQ(event["error"], failed.error());
}

TEST(Census, UnreachableHubFailsAndIsRecorded) {
  // A free port is one nothing listens on, so the request fails at the connection.
  census_fixture f("http://127.0.0.1:" + std::to_string(testkit::free_tcp_port()));
  auto failed = f.run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("error sending request")) << failed.error();
  EXPECT_NE(f.log->lines().at(0).find("\"census.error\""), std::string::npos);
}

}  // namespace
}  // namespace cvn::desktop
