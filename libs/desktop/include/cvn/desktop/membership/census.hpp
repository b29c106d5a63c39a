#pragma once
// The swarm census: the hub's public statistics (GET {tracker}/api/v1/stats,
// unsigned, 6 s for the whole exchange) as the page's census and the state's
// per-profile peer counts. Success replaces the counts whole; any failure
// removes them, so no count older than the last poll is shown, and records
// "census.error" with the failure text and the hub address used.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/hub_answers.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view stats_path = "/api/v1/stats";
inline constexpr std::chrono::seconds census_timeout{6};

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<> census{"census", {}};
}  // namespace commands

// The census command's body.
asio::awaitable<body_result> census_command(command_context ctx);

}  // namespace cvn::desktop
