/*
 * Judges how a model file fits this machine and orders the picker's rows. estimate_fit turns a
 * byte size into download and RAM figures. judge_fit weighs those figures against RAM and GPU
 * memory. recommendation_score ranks the fitting rows so recommended_rows can pick the best.
 * model_row_before then orders rows by recommended flag, fit tier, peer count and name; it reads
 * the JSON members "recommended", "fit", "profile_id" and "display_name", and recommended_rows
 * reads hw's "download_mb" and "ram_mb_est", so rows must use those names.
 */
#include "cvn/desktop/models/model_fit.hpp"

#include <algorithm>
#include <cmath>

#include "cvn/types/json_reader.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// A card counts only with memory it can report.
std::optional<std::uint64_t> card_vram_mb(const resource::hardware_profile& hw) {
  // Zero VRAM makes judge_fit fall back to ram_only, and recommendation_score to its no-card
  // formula.
  if (!hw.gpu || hw.gpu->vram_mb == 0) return std::nullopt;
  return hw.gpu->vram_mb;
}

// 0 to 2 for the tiers, 3 for none or anything else.
int fit_rank(const json& row) {
  auto it = row.find("fit");
  // Tiers are matched against wire_name's text. A null "fit" (cloud rows, or an unknown or
  // infeasible size) therefore ranks 3, after every tier.
  if (it == row.end() || !it->is_string()) return 3;
  const auto& s = it->get_ref<const std::string&>();
  if (s == wire_name(model_fit::gpu_full)) return 0;
  if (s == wire_name(model_fit::gpu_partial)) return 1;
  if (s == wire_name(model_fit::ram_only)) return 2;
  return 3;
}

// The view points into row, so it is valid only while row lives; a missing or non-string member
// gives an empty view.
std::string_view census_text_member(const json& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool recommended(const json& row) {
  auto it = row.find("recommended");
  // Only a JSON true counts; a string "true" or the number 1 does not.
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t census_count(const json& row, const census_map& census) {
  auto it = census.find(std::string(census_text_member(row, "profile_id")));
  return it == census.end() ? 0 : it->second;
}

}  // namespace

std::string_view wire_name(model_fit f) noexcept {
  switch (f) {
    case model_fit::gpu_full: return "gpu_full";
    case model_fit::gpu_partial: return "gpu_partial";
    case model_fit::ram_only: return "ram_only";
  }
  return "ram_only";
}

fit_estimate estimate_fit(std::uint64_t bytes) noexcept {
  fit_estimate e;
  // The RAM estimate rounds the download up to a multiple of 128 MB and adds 384: 4000 MB gives
  // 4096 + 384 = 4480, and 4096 MB gives the same.
  e.download_mb = resource::decimal_mb(bytes);
  // download_mb is at most 2^64 / 10^6, so the rounding cannot overflow.
  e.ram_mb_est = (e.download_mb + 127) / 128 * 128 + 384;
  return e;
}

json hardware_fit_explanation(std::optional<std::uint64_t> bytes) {
  // An unknown size yields JSON null, so the row's hw is null and recommended_rows skips it.
  if (!bytes) return nullptr;
  const fit_estimate e = estimate_fit(*bytes);
  json hw = json::object();
  hw["download_mb"] = e.download_mb;
  hw["gpu"] = fit_gpu_text;
  hw["note"] = fit_note_text;
  hw["ram_mb_est"] = e.ram_mb_est;
  return hw;
}

fit_verdict judge_fit(const std::optional<fit_estimate>& estimate, const resource::hardware_profile& hw) {
  // With no size there is no tier, but the model still counts as feasible.
  if (!estimate) return {std::nullopt, true};
  const fit_estimate& e = *estimate;
  // RAM of 0 means unknown. Like an estimate above 90 % of RAM, it marks the model infeasible with
  // no tier.
  if (hw.ram_mb == 0 || e.ram_mb_est > ninety_percent(hw.ram_mb)) return {std::nullopt, false};
  if (auto vram = card_vram_mb(hw)) {
    return {e.download_mb > ninety_percent(*vram) ? model_fit::gpu_partial : model_fit::gpu_full, true};
  }
  return {model_fit::ram_only, true};
}

double recommendation_score(std::uint64_t download_mb, const resource::hardware_profile& hw) noexcept {
  // g is the download in units of 1024 MB. With a card, files within 90 % of VRAM score g + 10, so
  // larger fitting files rank first. Without a card, the score peaks at 10 for g = 8: 4096 MB
  // gives 6 and 16384 MB gives 2.
  const double g = static_cast<double>(download_mb) / 1024.0;
  if (auto vram = card_vram_mb(hw)) {
    // download_mb > 90 % of vram here implies download_mb > 0.
    if (download_mb > ninety_percent(*vram)) {
      // With VRAM 8192 and a download of 16384, the score is 3.2 + 3 + 6 = 12.2. That ranks below
      // a 4096 MB full fit, which scores 14.
      return 0.2 * g + 6.0 * std::min(static_cast<double>(*vram) / static_cast<double>(download_mb), 1.0) + 6.0;
    }
    return g + 10.0;
  }
  return 10.0 - std::abs(g - 8.0);
}

std::vector<std::size_t> recommended_rows(const std::vector<json>& rows, const resource::hardware_profile& hw) {
  struct candidate {
    std::size_t index;
    double score;
    std::uint64_t download_mb;
  };
  std::vector<candidate> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    // Rows with no fit tier are never recommended.
    if (fit_rank(row) > 2) continue;
    auto hw_member = row.find("hw");
    if (hw_member == row.end() || !hw_member->is_object()) continue;
    auto ram_est = unsigned_member(*hw_member, "ram_mb_est");
    auto download = unsigned_member(*hw_member, "download_mb");
    if (!ram_est || !download || hw.ram_mb == 0 || *ram_est > ninety_percent(hw.ram_mb)) continue;
    candidates.push_back({i, recommendation_score(*download, hw), *download});
  }
  // Higher score comes first, then the larger download; stable_sort keeps row order when both are
  // equal.
  std::stable_sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    // Scores are finite: no NaN reaches the comparison.
    if (a.score != b.score) return a.score > b.score;
    return a.download_mb > b.download_mb;
  });
  std::vector<std::size_t> out;
  // The indexes point into rows as passed, and there are at most recommended_max of them.
  for (std::size_t i = 0; i < candidates.size() && i < recommended_max; ++i) out.push_back(candidates[i].index);
  return out;
}

bool model_row_before(const json& a, const json& b, const census_map* census) {
  const bool ra = recommended(a);
  const bool rb = recommended(b);
  if (ra != rb) return ra;
  const int fa = fit_rank(a);
  const int fb = fit_rank(b);
  if (fa != fb) return fa < fb;
  if (census != nullptr) {
    const std::uint64_t ca = census_count(a, *census);
    const std::uint64_t cb = census_count(b, *census);
    // More peers come first; without a census this step is skipped.
    if (ca != cb) return ca > cb;
  }
  // std::string_view compares bytes as unsigned char: byte order.
  return census_text_member(a, "display_name") < census_text_member(b, "display_name");
}

std::string census_chip_text(std::optional<std::uint64_t> count) {
  if (!count) return "census n/a";
  if (*count == 0) return "first peer";
  if (*count == 1) return "1 peer";
  return std::to_string(*count) + " peers";
}

}  // namespace cvn::desktop
