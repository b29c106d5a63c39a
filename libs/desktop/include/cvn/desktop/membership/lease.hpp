#pragma once
// Earning an eligibility lease for one model profile, so that a chat turn or
// the family probe can present it to serving peers as the capability token
// of their requests. The node times one tiny completion on its own loopback
// gateway, opens a capacity challenge at the hub, reports the measured time
// and asks the hub for the lease. The token is passed on as the hub wrote
// it and cached in the desktop state for later turns.
//
// `earn_lease` never fails towards its caller: it gives a token or nothing,
// and records every reason for nothing as the event "lease.earn" (warn,
// `reason` and `detail`). It runs on the shared executor; the membership
// part's lock is taken three times, each only to read or write
// `lease_cache` and `capacity_class`, never across the file read, the
// gateway request or a hub call, which run on the blocking pool. Several
// calls may run at once; each that misses the cache runs its own challenge
// and the last one to finish leaves its lease in the cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

// A cached lease is handed out again only while more than this much of its
// life is left.
inline constexpr std::uint64_t lease_reuse_margin_ms = 30'000;
// A lease is cached this long at most, and never past the token's own
// `expires_at`.
inline constexpr std::uint64_t lease_cache_lifetime_ms = 300'000;
// The whole timed gateway request, reading the answer included.
inline constexpr std::chrono::seconds lease_challenge_timeout{60};
inline constexpr std::uint32_t lease_challenge_max_tokens = 8;
inline constexpr std::string_view lease_challenge_prompt = "Say ok.";

struct lease_request {
  std::string tracker;  // the hub's base address (the `tracker` setting)
  std::filesystem::path data_dir;  // lease.id is read from here
  std::string gateway_addr;  // the node's own gateway, host:port (127.0.0.1:11435)
  std::string profile_id;
  // Now in ms since 1970 from the system clock (0 before 1970): the cache's
  // clock.
  std::uint64_t now_ms = 0;
  // Where the hub client comes from; null: the hub built into the program.
  std::shared_ptr<const hub_service> hub = nullptr;
};

// The lease token for `request.profile_id`, or nothing. Records
// "lease.earned" (info: `profile`, `challenge_ms`) for each lease it earns
// and sets the state's `capacity_class` from each challenge it completes.
// The desktop's recorder (state->telemetry) receives the events and the
// state's identity cell signs the hub requests.
asio::awaitable<std::optional<std::string>> earn_lease(std::shared_ptr<desktop_state> state,
                                                       asio::thread_pool* blocking, lease_request request);

// Records "lease.earn" with `reason` "challenge_refused" and `detail`.
void record_lease_refusal(telemetry::telemetry& recorder, std::string_view detail);

// How long a lease earned at `now_ms` stays in the cache: until the earlier
// of now + 300 s and the token's own `expires_at`, read from its payload
// without verifying it (a payload that cannot be read gives now + 300 s).
std::uint64_t lease_cache_expiry_ms(std::string_view token, std::uint64_t now_ms);

}  // namespace cvn::desktop
