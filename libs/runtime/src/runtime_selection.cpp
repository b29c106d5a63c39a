/*
 * Chooses the inference runtime. A supervised engine wins over an external one, and with neither
 * the result is a success holding a null runtime pointer.
 */
#include "cvn/runtime/runtime_selection.hpp"

namespace cvn::runtime {

sidecar_client_config external_sidecar_settings(const external_engine& engine) {
  sidecar_client_config c;
  c.base_url = engine.url;
  c.bearer_token = engine.token;
  // External engines get a fixed 60-second client timeout.
  c.timeout = std::chrono::seconds(60);
  return c;
}

runtime_result<std::shared_ptr<inference_runtime>> select_engine_runtime(
    const std::optional<supervised_engine>& supervised, const std::optional<external_engine>& external) {
  if (supervised) return new_sidecar_client(sidecar_client_settings(*supervised));
  if (external) return new_sidecar_client(external_sidecar_settings(*external));
  return std::shared_ptr<inference_runtime>();
}

}  // namespace cvn::runtime
