/*
 * Checks that summarize_rtt turns probe round-trip times into millisecond p50 and p95 by nearest
 * rank over sorted values, and jitter as the mean absolute step between consecutive probes in
 * input order; an empty series yields all zeros.
 */
#include "cvn/node/rtt_summary.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cvn::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RttSummary, SummarisesSeries) {
  struct series_case {
    const char* name;
    std::vector<nanoseconds> probes;
    rtt_summary want;
  };
  // Filled from 20 ms down to 1 ms, so the percentiles only come out right if the summary sorts,
  // while jitter still sees input order.
  std::vector<nanoseconds> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(milliseconds(i));
  const std::vector<series_case> cases = {
      {"empty", {}, {0, 0, 0}},
      {"single", {nanoseconds(1'500'000)}, {1.5, 1.5, 0}},
      // sorted 10 20 30 40: rank ceil(2) = 2, ceil(3.8) = 4; jitter (30 + 10 + 10) / 3
      {"four", {milliseconds(40), milliseconds(10), milliseconds(20), milliseconds(50) - milliseconds(20)},
       {20, 40, 50.0 / 3}},
      // rank ceil(10) = 10 and ceil(19) = 19; jitter 1 per step
      {"twenty_descending", twenty, {10, 19, 1}},
      {"seconds_and_nanos", {std::chrono::seconds(2) + nanoseconds(250'000)}, {2000.25, 2000.25, 0}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    const auto got = summarize_rtt(c.probes);
    EXPECT_DOUBLE_EQ(got.p50_ms, c.want.p50_ms);
    EXPECT_DOUBLE_EQ(got.p95_ms, c.want.p95_ms);
    EXPECT_DOUBLE_EQ(got.jitter_ms, c.want.jitter_ms);
  }
}

}  // namespace
}  // namespace cvn::node
