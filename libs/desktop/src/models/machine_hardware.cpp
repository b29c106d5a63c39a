/*
 * Probes the machine's hardware on the blocking pool. The probe is pointed at the resolved Vulkan
 * engine server, with the bundle's verified flag taken from resource::gpu_bundle_pinned.
 * machine_hardware sends the probe through the state's hardware get_or_init.
 */
#include "cvn/desktop/models/machine_hardware.hpp"

#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/engine_paths.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

struct probe_call {
  resource::hardware_profile operator()() const {
    resource::hardware_probe_options opts;
    opts.gpu_engine_server = resolve_vulkan_engine_path();
    opts.bundle_verified = resource::gpu_bundle_pinned;
    resource::hardware_probe probe(std::move(opts));
    return probe.profile();
  }
};

asio::awaitable<resource::hardware_profile> probe_on(asio::thread_pool* pool) {
  co_return co_await run_blocking(*pool, probe_call{});
}

}  // namespace

asio::awaitable<resource::hardware_profile> machine_hardware(command_context ctx) {
  asio::thread_pool* pool = ctx.blocking;
  // Only the pool pointer is captured, so the factory does not keep ctx or its state alive.
  co_return co_await ctx.state->hardware.get_or_init([pool] { return probe_on(pool); });
}

}  // namespace cvn::desktop
