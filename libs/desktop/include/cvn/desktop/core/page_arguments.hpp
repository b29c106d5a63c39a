#pragma once
// What the page's command arguments are checked against before a command
// acts on them: a request to add a model to the catalog, the address of the
// hub's device approval page, and the hub address of set_tracker. Pure
// functions of their arguments; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view tracker_scheme_text = "tracker URL must start with http:// or https://";
inline constexpr std::string_view approval_path = "/verify";
inline constexpr std::string_view refused_approval_prefix = "refusing to open non-tracker URL: ";

// A request for the hub to add one model hub file to the catalog, as the
// page sends it. Members outside these eight play no part.
struct model_request {
  std::string hf_repo;
  std::string hf_revision;
  std::string artifact_path;
  std::string artifact_sha256;
  std::uint64_t artifact_bytes = 0;
  std::string quant_method;
  std::uint64_t quant_bits = 0;
  std::string display_name;
};
// The request when every member keeps its rule; nothing otherwise. A text
// member that is absent or not a string counts as "", an integer member
// that is not a non-negative integer (a fraction, an exponent, a sign, a
// string) as 0.
std::optional<model_request> read_model_request(const nlohmann::json& payload);

enum class page_argument_errc {
  tracker_scheme = 1,  // tracker_scheme_text
  not_approval_page,   // refused_approval_prefix and the trimmed `url`
};

struct page_argument_error {
  page_argument_errc code = page_argument_errc::tracker_scheme;
  std::string url;  // not_approval_page: the refused address, trimmed
};

std::string display_text(const page_argument_error& e);

// `url` with Unicode white space trimmed, when it begins with
// `hub_base` + "/verify" (byte for byte); otherwise not_approval_page.
result<std::string, page_argument_error> approval_page_url(std::string_view url,
                                                           std::string_view hub_base);

// The hub address as set_tracker stores it: Unicode white space trimmed at
// both ends, then every trailing "/" removed; it must then begin with
// "http://" or "https://" (lower case), or tracker_scheme is the answer.
// Nothing beyond the scheme is checked here: the hub client refuses an
// address it cannot use when a command uses it.
result<std::string, page_argument_error> normalize_tracker_url(std::string_view url);

}  // namespace cvn::desktop
