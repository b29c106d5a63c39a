#pragma once
// The resource readout's command: one fresh sample of the processor use of
// this program and its engine processes, the machine's physical memory and
// the busiest graphics adapter, taken on the blocking pool under the panel
// monitor's own lock (no part of the state is locked, so a hosting start
// does not hold the readout up). A reading that cannot be taken is null,
// never estimated or carried over.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/resource/panel_sampler.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The seven members in byte order of their names; a figure that is absent
// or not finite is null.
nlohmann::json panel_sample_json(const resource::panel_sample& s);

enum class resource_sample_errc {
  sampling_failed = 1,  // the sampler refused (`detail`: its text, e.g. a poisoned lock)
};

struct resource_sample_error {
  resource_sample_errc code = resource_sample_errc::sampling_failed;
  std::string detail;
};

// The sampler's text unchanged.
std::string display_text(const resource_sample_error& e);

// The sampler's outcome, its failure text kept as the detail.
result<resource::panel_sample, resource_sample_error> sampled(
    result<resource::panel_sample, std::string> outcome);

// Takes one reading from the cell; blocking. Production passes
// resource::sample_panel (this process and the engine job processes, from
// /proc) through sampled(); tests pass fixtures.
using panel_sampling_fn = std::function<result<resource::panel_sample, resource_sample_error>(
    resource::panel_cell& cell)>;

// A sampling run that throws answers this prefix and what it threw.
inline constexpr std::string_view monitor_task_failed_prefix = "monitor task failed: ";

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<> resource_sample{"resource_sample", {}};
}  // namespace commands

asio::awaitable<body_result> resource_sample_command(command_context ctx, panel_sampling_fn sample);
asio::awaitable<body_result> resource_sample_command(command_context ctx);

}  // namespace cvn::desktop
