/*
 * Gives the model library its default options, namely the hub origin by model_hub_origin's rule
 * and a wall clock in Unix milliseconds, and answers the hardware query with cores, RAM, and the
 * GPU or null when the profile has none.
 */
#include "cvn/desktop/models/model_library.hpp"

#include "cvn/desktop/models/machine_hardware.hpp"
#include "cvn/desktop/models/model_hub.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {

model_library_options default_model_library_options() {
  model_library_options o;
  o.model_hub = model_hub_origin();
  o.wall_clock_ms = [] { return static_cast<std::int64_t>(unix_time_ms()); };
  return o;
}

asio::awaitable<body_result> analyze_hardware_command(command_context ctx) {
  const resource::hardware_profile hw = co_await machine_hardware(ctx);
  nlohmann::json answer = nlohmann::json::object();
  answer["cpu_cores"] = hw.cpu_cores;
  answer["gpu"] = hw.gpu ? nlohmann::json{{"name", hw.gpu->name}, {"vram_mb", hw.gpu->vram_mb}} : nlohmann::json(nullptr);
  answer["ram_mb"] = hw.ram_mb;
  co_return answer;
}

}  // namespace cvn::desktop
