/*
 * Answers the resource panel command by sampling the state's panel monitor on the blocking pool
 * and turning the sample into JSON, one field per figure. A missing figure, or a non-finite
 * floating one, becomes null. Failures come back as error text. A sampling error gives its detail,
 * and an exception from the blocking call gives the monitor-failure prefix plus the exception's
 * message.
 */
#include "cvn/desktop/status/resource_sample.hpp"

#include <cmath>
#include <exception>

#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

json figure(const std::optional<double>& v) {
  // Non-finite values are sent as null, the same as a missing figure.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

json figure(const std::optional<std::uint64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

struct sampling_call {
  std::shared_ptr<resource::panel_cell> cell;
  panel_sampling_fn sample;
  // Runs on the blocking pool against the state's own panel monitor.
  result<resource::panel_sample, resource_sample_error> operator()() const { return sample(*cell); }
};

}  // namespace

std::string display_text(const resource_sample_error& e) {
  switch (e.code) {
    case resource_sample_errc::sampling_failed:
      return e.detail;
  }
  return e.detail;
}

result<resource::panel_sample, resource_sample_error> sampled(
    result<resource::panel_sample, std::string> outcome) {
  if (!outcome)
    return unexpected(
        resource_sample_error{resource_sample_errc::sampling_failed, std::move(outcome).error()});
  return std::move(*outcome);
}

json panel_sample_json(const resource::panel_sample& s) {
  json out = json::object();
  out["gpu_utilization_percent"] = figure(s.gpu_utilization_percent);
  out["gpu_vram_used_bytes"] = figure(s.gpu_vram_used_bytes);
  out["process_tree_cpu_percent"] = figure(s.process_tree_cpu_percent);
  out["process_tree_working_set_bytes"] = figure(s.process_tree_working_set_bytes);
  out["system_ram_total_bytes"] = figure(s.system_ram_total_bytes);
  out["system_ram_used_bytes"] = figure(s.system_ram_used_bytes);
  out["system_ram_used_percent"] = figure(s.system_ram_used_percent);
  return out;
}

asio::awaitable<body_result> resource_sample_command(command_context ctx, panel_sampling_fn sample) {
  sampling_call call{ctx.state->panel_monitor, std::move(sample)};
  // Stays empty only when the blocking call threw, which separates a fault from a sampling error.
  std::optional<result<resource::panel_sample, resource_sample_error>> outcome;
  std::string fault;
  try {
    auto got = co_await run_blocking(*ctx.blocking, std::move(call));
    outcome.emplace(std::move(got));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!outcome) co_return unexpected(std::string(monitor_task_failed_prefix) + fault);
  if (!*outcome) co_return unexpected(display_text(outcome->error()));
  co_return panel_sample_json(**outcome);
}

// The real sampler; the two-argument overload takes any `panel_sampling_fn`, so another sampler
// can be passed in.
asio::awaitable<body_result> resource_sample_command(command_context ctx) {
  panel_sampling_fn real = [](resource::panel_cell& cell) {
    return sampled(resource::sample_panel(cell));
  };
  return resource_sample_command(std::move(ctx), std::move(real));
}

}  // namespace cvn::desktop
