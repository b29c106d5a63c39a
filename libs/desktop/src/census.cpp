/*
 * Fetches a tracker's stats over HTTP and turns the body into a census_answer of peers online and
 * per-profile peer counts. census_command copies the tracker under the state lock and lets
 * tracker_refusal veto it. Otherwise it runs census_exchange through run_blocking; the exchange
 * builds a DoH-resolving client bounded by census_timeout, requests the tracker URL plus
 * stats_path, turns transport failures and 4xx/5xx statuses into text, and hands the body to
 * parse_stats_body. Under a second lock the counts go into the shared state's census_counts, or
 * are reset with a warning event on failure, and the answer is returned as JSON.
 */
#include "cvn/desktop/census.hpp"

#include "cvn/desktop/settings_commands.hpp"
#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// A non-negative integer that fits 64 bits, written without fraction or
// exponent (the reader keeps such numbers as integers).
std::optional<std::uint64_t> census_number(const json& v) {
  // Unsigned is tried first so values above the signed 64-bit range still count; a negative
  // integer or a float such as 3.0 yields none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

struct census_exchange {
  std::string url;
  result<census_answer, std::string> operator()() const {
    // A URL the parser rejects fails before any client is built, reported as a builder failure.
    if (!dns::parse_http_url(url)) return unexpected(dns::http_failure_text(dns::http_failure_kind::builder, url));
    auto client = dns::install_doh_resolver(dns::http_client::builder{})
                      .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(census_timeout))
                      .build();
    dns::http_request req;
    req.url = url;
    auto got = client.send(req);
    if (!got) return unexpected(dns::http_failure_text(got.error(), url));
    // Only statuses 400 to 599 become failures here; any other status reaches the body parser.
    if (got->status >= 400 && got->status <= 599) return unexpected(dns::http_status_failure_text(got->status, url));
    return parse_stats_body(got->body);
  }
};

}  // namespace

result<census_answer, std::string> parse_stats_body(std::string_view body) {
  json_reader reader(body);
  auto value = reader.read_value();
  if (!value) return unexpected("error decoding response body: " + value.error().text());
  // Reading one value is not enough: finish must succeed too, and its error gets the same prefix.
  if (auto end = reader.finish(); !end) return unexpected("error decoding response body: " + end.error().text());
  const json& v = *value;
  census_answer out;
  // A body that is not an object, such as an array, ends in the missing peersOnline error.
  const json* online = v.is_object() && v.contains("peersOnline") ? &v["peersOnline"] : nullptr;
  auto peers_online = online ? census_number(*online) : std::nullopt;
  if (!peers_online) return unexpected(std::string("stats body missing numeric peersOnline"));
  out.peers_online = *peers_online;
  auto models = v.find("models");
  if (models == v.end() || !models->is_array()) return unexpected(std::string("stats body missing models array"));
  for (const json& entry : *models) {
    auto id = entry.is_object() ? entry.find("profileId") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_string()) {
      return unexpected(std::string("stats model entry missing profileId"));
    }
    auto peers = entry.find("peers");
    auto count = peers == entry.end() ? std::nullopt : census_number(*peers);
    if (!count) return unexpected(std::string("stats model entry missing numeric peers"));
    // A repeated profileId overwrites the earlier count, so the last entry wins; other members of
    // an entry are ignored.
    out.counts[id->get<std::string>()] = *count;
  }
  return out;
}


asio::awaitable<body_result> census_command(command_context ctx) {
  std::string tracker;
  {
    auto inner = co_await ctx.state->lock();
    tracker = inner->tracker;
  }
  // Placeholder only; both branches below replace it.
  result<census_answer, std::string> outcome = unexpected(std::string());
  if (auto refused = tracker_refusal(tracker)) {
    outcome = unexpected(std::move(*refused));
  } else {
    census_exchange exchange{tracker + std::string(stats_path)};
    // The lock taken above is already released, so the blocking exchange never holds the state.
    outcome = co_await run_blocking(*ctx.blocking, std::move(exchange));
  }

  // Relocked after the exchange; the stored counts and the telemetry event use the tracker read
  // before it.
  auto inner = co_await ctx.state->lock();
  if (!outcome) {
    // Any failure clears earlier counts rather than leaving stale ones.
    inner->census_counts.reset();
    ctx.state->telemetry->record_event(telemetry::telemetry_level::warn, "census.error",
                                       {{"error", outcome.error()}, {"tracker", tracker}});
    co_return unexpected(std::move(outcome.error()));
  }
  // An immutable shared map lets readers keep the counts after the lock is released.
  auto counts = std::make_shared<const census_map>(outcome->counts);
  inner->census_counts = counts;
  json answer = json::object();
  answer["counts"] = json::object();
  for (const auto& [profile, peers] : *counts) answer["counts"][profile] = peers;
  answer["peers_online"] = outcome->peers_online;
  co_return answer;
}

}  // namespace cvn::desktop
