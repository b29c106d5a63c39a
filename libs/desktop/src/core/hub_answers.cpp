/*
 * Decodes hub replies. The stats body becomes a census_answer holding the total of online peers
 * and a peer count for each profile. A receipt upload reply becomes an optional reason and a grant
 * count. parse_stats_body reads one JSON value with nothing after it, checks members in a fixed
 * order and stops at the first problem. display_text turns that problem's code into a message.
 */
#include "cvn/desktop/core/hub_answers.hpp"

#include "cvn/types/json_reader.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// A non-negative integer that fits 64 bits, written without fraction or
// exponent (the reader keeps such numbers as integers).
std::optional<std::uint64_t> census_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed integer is accepted only when it is not negative, so 5 gives 5 and -1 is refused. A
  // floating value such as 5.0 passes neither test.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

unexpected<stats_error> refused(stats_errc code) { return unexpected(stats_error{code, {}}); }

}  // namespace

std::string display_text(const stats_error& e) {
  switch (e.code) {
    case stats_errc::undecodable:
      return "error decoding response body: " + e.detail;
    case stats_errc::no_peers_online:
      return "stats body missing numeric peersOnline";
    case stats_errc::no_models:
      return "stats body missing models array";
    case stats_errc::entry_no_profile_id:
      return "stats model entry missing profileId";
    case stats_errc::entry_no_peers:
      return "stats model entry missing numeric peers";
  }
  return "unknown error";
}

result<census_answer, stats_error> parse_stats_body(std::string_view body) {
  json_reader reader(body);
  auto value = reader.read_value();
  if (!value) return unexpected(stats_error{stats_errc::undecodable, value.error().text()});
  if (auto end = reader.finish(); !end)
    return unexpected(stats_error{stats_errc::undecodable, end.error().text()});
  const json& v = *value;
  census_answer out;
  const json* online = v.is_object() && v.contains("peersOnline") ? &v["peersOnline"] : nullptr;
  auto peers_online = online ? census_number(*online) : std::nullopt;
  // Members are checked in order, so a missing or non-integral peersOnline is reported before any
  // problem with models.
  if (!peers_online) return refused(stats_errc::no_peers_online);
  out.peers_online = *peers_online;
  auto models = v.find("models");
  if (models == v.end() || !models->is_array()) return refused(stats_errc::no_models);
  for (const json& entry : *models) {
    auto id = entry.is_object() ? entry.find("profileId") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_string()) {
      return refused(stats_errc::entry_no_profile_id);
    }
    auto peers = entry.find("peers");
    auto count = peers == entry.end() ? std::nullopt : census_number(*peers);
    if (!count) return refused(stats_errc::entry_no_peers);
    // A profileId that appears twice keeps the count of its last entry.
    out.counts[id->get<std::string>()] = *count;
  }
  return out;
}

receipt_upload_answer read_receipt_upload_answer(const json& answer) {
  receipt_upload_answer out;
  if (answer.is_object()) {
    if (auto it = answer.find("reason"); it != answer.end() && it->is_string()) out.reason = it->get<std::string>();
    // grants is reported as the array's element count in text, so three grants gives "3". A
    // missing or non-array member leaves the field at its default.
    if (auto it = answer.find("grants"); it != answer.end() && it->is_array()) out.grants = std::to_string(it->size());
  }
  return out;
}

}  // namespace cvn::desktop
