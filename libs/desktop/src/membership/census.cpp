/*
 * Fetches the tracker's stats body and turns it into JSON with per-profile peer counts and the
 * total online. census_command reads the tracker address from settings, lets tracker_refusal
 * reject it, and otherwise runs census_exchange on the blocking pool. A success replaces the
 * shared census_counts in membership state; any failure clears it and records a "census.error"
 * warn event.
 */
#include "cvn/desktop/membership/census.hpp"

#include "cvn/desktop/settings/settings_commands.hpp"
#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// Runs on the blocking pool, so the blocking send is acceptable here; a new client is built for
// every call, with the DoH resolver installed and census_timeout as its limit.
struct census_exchange {
  std::string url;
  result<census_answer, std::string> operator()() const {
    if (!dns::parse_http_url(url)) return unexpected(dns::http_failure_text(dns::http_failure_kind::builder, url));
    auto client = dns::install_doh_resolver(dns::http_client::builder{})
                      .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(census_timeout))
                      .build();
    dns::http_request req;
    req.url = url;
    auto got = client.send(req);
    if (!got) return unexpected(dns::http_failure_text(got.error(), url));
    // Only 400 to 599 count as HTTP failures; any other status still goes on to parsing the body.
    if (got->status >= 400 && got->status <= 599) return unexpected(dns::http_status_failure_text(got->status, url));
    auto parsed = parse_stats_body(got->body);
    if (!parsed) return unexpected(display_text(parsed.error()));
    return std::move(*parsed);
  }
};

}  // namespace

asio::awaitable<body_result> census_command(command_context ctx) {
  std::string hub;
  {
    // The settings lock is held only inside this block, so it is released before the network wait.
    auto inner = co_await ctx.state->settings.lock();
    hub = inner->tracker;
  }
  // A placeholder error; both branches below overwrite it before it is read.
  result<census_answer, std::string> outcome = unexpected(std::string());
  if (auto refused = tracker_refusal(hub)) {
    outcome = unexpected(std::move(*refused));
  } else {
    census_exchange exchange{hub + std::string(stats_path)};
    outcome = co_await run_blocking(*ctx.blocking, std::move(exchange));
  }

  auto inner = co_await ctx.state->membership.lock();
  if (!outcome) {
    // A failed census drops the old counts rather than leaving stale numbers in place.
    inner->census_counts.reset();
    ctx.state->telemetry->record_event(telemetry::telemetry_level::warn, "census.error",
                                       {{"error", outcome.error()}, {"tracker", hub}});
    co_return unexpected(std::move(outcome.error()));
  }
  // A shared const map lets readers keep this snapshot after the membership lock is released.
  auto counts = std::make_shared<const census_map>(outcome->counts);
  inner->census_counts = counts;
  json answer = json::object();
  answer["counts"] = json::object();
  for (const auto& [profile, peers] : *counts) answer["counts"][profile] = peers;
  answer["peers_online"] = outcome->peers_online;
  co_return answer;
}

}  // namespace cvn::desktop
