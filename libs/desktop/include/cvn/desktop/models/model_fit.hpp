#pragma once
// How a model's download size meets this machine's hardware in the model
// picker: the memory estimate shown beside each model (`hw`), the fit tier
// and whether the model can run here at all, the recommended shortlist, the
// canonical order of the picker's rows and the census chip.
//
// Pure functions of their arguments: no I/O, no lock, no failure. Sizes are
// bytes; "MB" is decimal megabytes (10^6 bytes, rounded down) for memory and
// downloads, MiB for video memory as the engine lists it. All integer
// arithmetic is unsigned 64-bit, and "90 % of v" is v·9/10 rounded down.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/model_hub_answers.hpp"
#include "cvn/resource/hardware_probe.hpp"

namespace cvn::desktop {

inline constexpr std::string_view fit_gpu_text =
    "optional \u2014 a Vulkan-capable GPU (any modern NVIDIA/AMD/Intel driver) accelerates decode; otherwise CPU";
inline constexpr std::string_view fit_note_text = "estimates; RAM = weights + KV cache + runtime overhead";

// The shortlist holds at most this many rows.
inline constexpr std::size_t recommended_max = 6;

enum class model_fit {
  gpu_full,     // the download fits in 90 % of the card's memory
  gpu_partial,  // a card is present, but the download is larger than that
  ram_only,     // no card with known memory
};

// "gpu_full", "gpu_partial", "ram_only".
std::string_view wire_name(model_fit f) noexcept;

// 90 % of v, rounded down, without overflow for any v.
constexpr std::uint64_t ninety_percent(std::uint64_t v) noexcept { return v / 10 * 9 + v % 10 * 9 / 10; }

// The download in decimal MB and the memory the model needs with its cache
// and the engine's overhead: the download rounded up to a multiple of 128,
// plus 384.
struct fit_estimate {
  std::uint64_t download_mb = 0;
  std::uint64_t ram_mb_est = 0;
};
fit_estimate estimate_fit(std::uint64_t bytes) noexcept;

// The `hw` object {download_mb, gpu, note, ram_mb_est}; null for an unknown
// size.
nlohmann::json hardware_fit_explanation(std::optional<std::uint64_t> bytes);

// The tier (none when the size is unknown or the memory estimate does not
// fit in 90 % of main memory) and whether the model can run here: an unknown
// size (no estimate) counts as feasible, a machine of unknown memory
// (`ram_mb` 0) runs nothing of known size. A card with no memory counts as
// no card.
struct fit_verdict {
  std::optional<model_fit> fit;
  bool feasible = true;
  bool operator==(const fit_verdict&) const = default;
};
fit_verdict judge_fit(const std::optional<fit_estimate>& estimate, const resource::hardware_profile& hw);

// How well a model of this download size suits the machine: with a card, a
// model that fits in 90 % of its memory scores 10 plus its size in GiB, a
// larger one between 6 and 12 plus a fifth of its size; without a card the
// score peaks at 10 for 8192 MB and falls by one per GiB away from it.
double recommendation_score(std::uint64_t download_mb, const resource::hardware_profile& hw) noexcept;

// The indices of the rows to mark recommended (at most recommended_max):
// rows with a tier and a usable `hw`, best score first, then the larger
// download, then list order.
std::vector<std::size_t> recommended_rows(const std::vector<nlohmann::json>& rows,
                                          const resource::hardware_profile& hw);

// Whether row `a` goes before row `b` in the picker: recommended first, then
// by tier (gpu_full, gpu_partial, ram_only, none), then more census peers
// first (only when a census is held), then display name in byte order. For
// a stable sort; missing or mistyped members count as false, no tier, 0 and
// "".
bool model_row_before(const nlohmann::json& a, const nlohmann::json& b, const census_map* census);


// "census n/a" without a census, "first peer" for 0, "1 peer", "{n} peers".
std::string census_chip_text(std::optional<std::uint64_t> count);

}  // namespace cvn::desktop
