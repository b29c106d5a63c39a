/*
 * Tests the pure sizing and ranking helpers that turn a model file's byte count and a hardware
 * profile into the rows a model picker shows. hardware_fit_explanation derives the download and
 * RAM estimates, and judge_fit maps an estimate onto a GPU or RAM tier plus a feasibility flag.
 * recommendation_score and recommended_rows pick a shortlist, and model_row_before orders the
 * rows. Most tests are tables of cases run under SCOPED_TRACE, so a failure names its case. The
 * row helper chains estimate_fit, judge_fit and hardware_fit_explanation to build a listed row.
 */
#include "cvn/desktop/models/model_fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace cvn::desktop {
namespace {

using nlohmann::json;

// Builds a profile with the given RAM. A GPU named "card" is added only when vram_mb holds a
// value, so std::nullopt means no card and 0 means a card that reports no memory. The fit and
// score tables give these two cases the same result.
resource::hardware_profile machine(std::uint64_t ram_mb, std::optional<std::uint64_t> vram_mb) {
  resource::hardware_profile hw;
  hw.ram_mb = ram_mb;
  if (vram_mb) hw.gpu = resource::gpu_device{"card", *vram_mb};
  return hw;
}

TEST(ModelFit, ExplainsTheDownloadAndTheMemoryEstimate) {
  struct size_case {
    std::uint64_t bytes;
    std::uint64_t download_mb;
    std::uint64_t ram_mb_est;
  };
  // download_mb is the byte count divided by 1,000,000 and floored, so 999,999 gives 0. The
  // expected ram_mb_est values equal 384 plus download_mb rounded up to a multiple of 128. For
  // example, 128 MB gives 384+128=512 and 129 MB gives 384+256=640. 4368 MB rounds up to
  // 35×128=4480, which gives 4864.
  const std::vector<size_case> cases = {
      {0, 0, 384},           {999'999, 0, 384},           {1'000'000, 1, 512},
      {128'000'000, 128, 512}, {129'000'000, 129, 640},   {4'368'000'000, 4368, 4864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const json hw = hardware_fit_explanation(c.bytes);
    EXPECT_EQ(hw, (json{{"download_mb", c.download_mb},
                        {"gpu", "optional \u2014 a Vulkan-capable GPU (any modern NVIDIA/AMD/Intel driver) "
                                "accelerates decode; otherwise CPU"},
                        {"note", "estimates; RAM = weights + KV cache + runtime overhead"},
                        {"ram_mb_est", c.ram_mb_est}}));
  }
  // An unknown size yields JSON null rather than an object, which is what a row's "hw" then holds.
  EXPECT_TRUE(hardware_fit_explanation(std::nullopt).is_null());
  // Checks the top of the range, where multiplying by 9 before dividing by 10 would overflow. The
  // expected value is the floor of 90% of UINT64_MAX, which is the divide-first product plus 4.
  EXPECT_EQ(ninety_percent(UINT64_MAX), UINT64_MAX / 10 * 9 + 4);
}

TEST(ModelFit, TiersAndFeasibility) {
  struct fit_case {
    const char* name;
    std::optional<fit_estimate> estimate;  // download_mb, ram_mb_est
    resource::hardware_profile hw;
    fit_verdict want;
  };
  // With 8192 MB of VRAM, 90% is 7372.8, so a 7372 MB download is gpu_full and 7373 MB drops to
  // gpu_partial. With 16000 MB of RAM the limit is 14400: an estimate of 14400 is feasible, and
  // 14401 is not, even with a card. Zero RAM refuses the estimate. An unknown size gets no tier
  // but stays feasible.
  const std::vector<fit_case> cases = {
      {"unknown_size", std::nullopt, machine(0, std::nullopt), {std::nullopt, true}},
      {"fits_90_percent_of_vram", fit_estimate{7372, 7808}, machine(64000, 8192), {model_fit::gpu_full, true}},
      {"above_90_percent_of_vram", fit_estimate{7373, 7808}, machine(64000, 8192), {model_fit::gpu_partial, true}},
      {"ram_estimate_at_the_limit", fit_estimate{100, 14400}, machine(16000, std::nullopt),
       {model_fit::ram_only, true}},
      {"ram_estimate_over_the_limit", fit_estimate{100, 14401}, machine(16000, 8192), {std::nullopt, false}},
      {"unknown_memory", fit_estimate{1, 512}, machine(0, 8192), {std::nullopt, false}},
      {"card_without_memory", fit_estimate{1, 512}, machine(16000, 0), {model_fit::ram_only, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_fit(c.estimate, c.hw), c.want);
  }
}

TEST(ModelFit, Scores) {
  struct score_case {
    const char* name;
    std::uint64_t download_mb;
    resource::hardware_profile hw;
    double want;
  };
  // A download that fits the card adds 8 to the score (14.265625 against 6.265625). Without a card
  // the score is 2 plus a share of 8 that peaks at 8192 MB. For 4368 MB that share is 4368/8192×8
  // = 4.265625, and 8192 MB gives the full 10. An empty download with a card still gets the bonus
  // (10), but a card with zero memory gets none (2).
  const std::vector<score_case> cases = {
      {"fits_the_card", 4368, machine(32000, 8192), 14.265625},
      {"no_card", 4368, machine(32000, std::nullopt), 6.265625},
      {"sweet_spot_without_card", 8192, machine(32000, std::nullopt), 10.0},
      {"empty_without_card", 0, machine(32000, std::nullopt), 2.0},
      {"empty_with_card", 0, machine(32000, 8192), 10.0},
      {"card_without_memory", 0, machine(32000, 0), 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(recommendation_score(c.download_mb, c.hw), c.want);
  }
  // The 4096 MB card cannot hold the 4368 MB download, so the score falls between the no-card and
  // full-card values. EXPECT_NEAR is used because the expected value is rounded to four places.
  EXPECT_NEAR(recommendation_score(4368, machine(32000, 4096)), 12.4795, 1e-4);
}

// Builds a picker row the way a listing does. The byte count goes through estimate_fit and
// judge_fit for tier and feasibility, and through hardware_fit_explanation for hw. Tests can then
// corrupt single fields and watch recommended_rows react. profile_id defaults to the display name.
json row(std::string name, std::optional<std::uint64_t> bytes, const resource::hardware_profile& hw,
         std::string profile_id = "") {
  const fit_verdict v = judge_fit(bytes ? std::optional(estimate_fit(*bytes)) : std::nullopt, hw);
  return {{"profile_id", profile_id.empty() ? name : profile_id},
          {"display_name", name},
          {"hw", hardware_fit_explanation(bytes)},
          {"fit", v.fit ? json(wire_name(*v.fit)) : json(nullptr)},
          {"feasible", v.feasible}};
}

TEST(ModelFit, ShortlistsTheBestSixByScoreThenSize) {
  const auto no_card = machine(64000, std::nullopt);
  // 6144 MB and 10240 MB both score 8: the larger goes first. The unknown
  // size, the one that does not fit and the one that fits best follow the rule.
  std::vector<json> rows = {
      row("six", 6'144'000'000, no_card),     row("unknown", std::nullopt, no_card),
      row("ten", 10'240'000'000, no_card),    row("huge", 60'000'000'000, no_card),
      row("eight", 8'192'000'000, no_card),
  };
  // Indices 4, 2 and 0 are "eight" (score 10, at the 8192 MB peak), then "ten" and "six". "huge"
  // needs more RAM than 90% of 64000 MB and is infeasible, and "unknown" has no hw.
  EXPECT_EQ(recommended_rows(rows, no_card), (std::vector<std::size_t>{4, 2, 0}));

  // Seven equal candidates: the first six in list order.
  std::vector<json> equal(7, row("same", 1'000'000'000, no_card));
  EXPECT_EQ(recommended_rows(equal, no_card), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

  // A row that is not feasible is never recommended, whatever its fields
  // claim; a row without a usable hw neither.
  json claims = row("claims", 1'000'000, no_card);
  // The row still says feasible: true, but its hw now claims 70000 MB, above the 57600 limit. Its
  // rejection shows the shortlist goes by the hw estimate, not the flag.
  claims["hw"]["ram_mb_est"] = 70000;
  json no_hw = row("no_hw", 1'000'000, no_card);
  no_hw["hw"] = nullptr;
  json negative = row("negative", 1'000'000, no_card);
  // A negative download_mb is no usable size and disqualifies the row.
  negative["hw"]["download_mb"] = -1;
  EXPECT_TRUE(recommended_rows({claims, no_hw, negative}, no_card).empty());
  // With zero RAM nothing is feasible, so even the valid rows drop out.
  EXPECT_TRUE(recommended_rows(rows, machine(0, std::nullopt)).empty());
}

TEST(ModelFit, OrdersRowsForThePicker) {
  auto r = [](std::string name, bool recommended, json fit, std::string id = "") {
    return json{{"display_name", name}, {"recommended", recommended}, {"fit", fit},
                {"profile_id", id.empty() ? name : id}};
  };
  struct order_case {
    const char* name;
    json a;
    json b;
    bool census;
  };
  // Census counts are keyed by profile_id. A profile missing from the map, such as "none", counts
  // as 0.
  const census_map counts = {{"five", 5}, {"three", 3}};
  // Each case: `a` goes before `b`.
  const std::vector<order_case> cases = {
      {"recommended_before_better_tier", r("z", true, "ram_only"), r("a", false, "gpu_full"), false},
      {"tier_order", r("z", false, "gpu_partial"), r("a", false, "ram_only"), false},
      {"tier_before_none", r("z", false, "ram_only"), r("a", false, nullptr), false},
      {"unknown_tier_is_none", r("a", false, nullptr), r("b", false, "cpu_only"), false},
      {"more_peers_first", r("z", false, "ram_only", "five"), r("a", false, "ram_only", "three"), true},
      {"absent_counts_zero", r("z", false, "ram_only", "three"), r("a", false, "ram_only", "none"), true},
      {"prefix_first", r("Alpha", false, nullptr), r("Alpha 2", false, nullptr), false},
      {"capitals_first", r("Zeta", false, nullptr), r("alpha", false, nullptr), false},
  };
  // Each pair is checked both ways, so the relation must be a strict order. The keys apply in
  // turn: recommended first, then the tiers gpu_full, gpu_partial, ram_only, then none (an unknown
  // tier string such as cpu_only counts as none). Next comes the peer count, when a census is
  // given. Last is display_name in byte order, which puts a prefix before its extension and
  // capitals before lower case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const census_map* census = c.census ? &counts : nullptr;
    EXPECT_TRUE(model_row_before(c.a, c.b, census));
    EXPECT_FALSE(model_row_before(c.b, c.a, census));
  }
  // Without a census the counts never decide.
  EXPECT_TRUE(model_row_before(r("a", false, "ram_only", "three"), r("b", false, "ram_only", "five"), nullptr));
  // Rows equal on every key keep their order under a stable sort.
  EXPECT_FALSE(model_row_before(r("same", false, nullptr, "1"), r("same", false, nullptr, "2"), nullptr));
}

TEST(ModelFit, CensusChips) {
  // No census gives "census n/a", zero reads "first peer", and only a count of exactly one takes
  // the singular.
  EXPECT_EQ(census_chip_text(std::nullopt), "census n/a");
  EXPECT_EQ(census_chip_text(0), "first peer");
  EXPECT_EQ(census_chip_text(1), "1 peer");
  EXPECT_EQ(census_chip_text(2), "2 peers");
  EXPECT_EQ(census_chip_text(12), "12 peers");
}

}  // namespace
}  // namespace cvn::desktop
