#pragma once
// What the desktop reads of the hub's answers beside the hub client's own
// records: the statistics body of the census, and the answer to a job
// receipt upload. Pure functions of their arguments; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

struct census_answer {
  std::uint64_t peers_online = 0;
  std::map<std::string, std::uint64_t> counts;  // census_map
};

enum class stats_errc {
  undecodable = 1,      // not one JSON value (`detail`: the reader's text)
  no_peers_online,      // no numeric `peersOnline`
  no_models,            // no `models` array
  entry_no_profile_id,  // a `models` entry without a text `profileId`
  entry_no_peers,       // a `models` entry without a numeric `peers`
};

struct stats_error {
  stats_errc code = stats_errc::undecodable;
  std::string detail;
};

// "error decoding response body: " and the detail, or the check's text
// ("stats body missing numeric peersOnline", …).
std::string display_text(const stats_error& e);

// Checks a statistics body in the census's order; the first failed check's
// code. Numbers must be non-negative integers that fit 64 bits; a later
// entry of the same profile replaces the earlier count.
result<census_answer, stats_error> parse_stats_body(std::string_view body);

// What the hub said of an uploaded job receipt, for the upload's event: its
// text `reason` ("unknown" without one) and how many `grants` it made (the
// length of that array, "0" without one).
struct receipt_upload_answer {
  std::string reason = "unknown";
  std::string grants = "0";
};
receipt_upload_answer read_receipt_upload_answer(const nlohmann::json& answer);

}  // namespace cvn::desktop
