#pragma once
// Doubles and helpers shared by the cooperative verification tests: a
// scripted verify engine, the recorded events, and leases that hold around
// the real present (the verifier compares a lease's expiry with its own
// wall clock).

#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/eligibility/lease.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/verifydrafts_engine_bridge.hpp"
#include "cvn/telemetry/event_sink.hpp"
#include "cvn/testkit/serving_fixtures.hpp"

namespace cvn::node::test {

// Answers each window with the next scripted verdict (by default the whole
// window and the token 1), and counts what the loop asks of it.
class scripted_bridge final : public verify_engine_bridge {
 public:
  explicit scripted_bridge(std::uint32_t window = 4) : window_(window) {}

  asio::awaitable<runtime::runtime_result<window_verdict>> verify_window(std::vector<std::uint32_t> draft,
                                                                         session::generation_params) override {
    windows.push_back(draft);
    runtime::runtime_result<window_verdict> v = window_verdict{static_cast<std::uint32_t>(draft.size()), 1};
    if (!verdicts.empty()) {
      v = std::move(verdicts.front());
      verdicts.pop_front();
    }
    pending_ = v.has_value();
    co_return v;
  }
  asio::awaitable<bool> commit_verdict() override {
    const bool was = pending_;
    pending_ = false;
    if (was) ++commits;
    co_return was;
  }
  asio::awaitable<void> discard_verdict() override {
    if (pending_) ++discards;
    pending_ = false;
    co_return;
  }
  asio::awaitable<void> settle_verdict(std::vector<std::uint32_t> committed) override {
    if (pending_) ++(committed.empty() ? discards : commits);
    pending_ = false;
    co_return;
  }
  engine_disclosure disclosure() const override { return {engine_backend::cpu, true, window_}; }

  std::deque<runtime::runtime_result<window_verdict>> verdicts;
  std::vector<std::vector<std::uint32_t>> windows;
  int commits = 0;
  int discards = 0;

 private:
  std::uint32_t window_;
  bool pending_ = false;
};

// The events named `name`, parsed.
inline std::vector<nlohmann::json> events_named(const telemetry::memory_log& log, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& line : log.lines()) {
    auto j = nlohmann::json::parse(line);
    if (j.value("event", "") == name) out.push_back(std::move(j));
  }
  return out;
}

// A lease for `peer` on `profile` valid from an hour ago to an hour ahead,
// signed by the test hub.
inline std::string current_lease(std::string peer, std::string profile = served_profile,
                                 std::string installation_id = "inst-requester") {
  auto l = lease_for(std::move(peer), std::move(profile));
  l.installation_id = std::move(installation_id);
  const auto now = identity::unix_seconds(identity::now_utc());
  l.issued_at = identity::format_rfc3339(identity::from_unix(now - 3600, 0, 0)).value();
  l.expires_at = identity::format_rfc3339(identity::from_unix(now + 3600, 0, 0)).value();
  l.lease_expires_at = l.expires_at;
  return token_of(l);
}

}  // namespace cvn::node::test
