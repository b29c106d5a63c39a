/*
 * Builds the engine used to verify drafts and opens it for a session. load_family_engine registers
 * an engine bundle through the runtime and packs the resulting adapter with the profile, the
 * pinned prompt, the backend and the blocking thread pool. open_verify_engine hands back a
 * source's ready bridge unchanged. Otherwise it loads a context for the family, wraps it in a
 * bridge and prefills that bridge with a prompt before returning it.
 */
#include "cvn/node/verifydrafts_engine_source.hpp"

#include <utility>

namespace cvn::node {

// Only the address of the pool is kept, so the pool must outlive the returned engine and every
// bridge opened from it.
runtime::runtime_result<family_engine> load_family_engine(const runtime::capi_config& config,
                                                          const runtime::bundle_verifier& verify,
                                                          std::string profile_id,
                                                          std::vector<std::uint32_t> pinned_prompt,
                                                          engine_backend backend, asio::thread_pool& blocking) {
  auto adapter = runtime::register_engine_bundle(config, verify);
  if (!adapter) return unexpected(std::move(adapter.error()));
  return family_engine{std::move(*adapter), std::move(profile_id), std::move(pinned_prompt), backend, &blocking};
}

asio::awaitable<runtime::runtime_result<std::shared_ptr<verify_engine_bridge>>> open_verify_engine(
    std::shared_ptr<const verify_engine_source> source, std::optional<std::vector<std::uint32_t>> prompt) {
  // A source that already holds a bridge is shared as it is, so the prompt argument is ignored and
  // no prefill runs.
  if (const auto* opened = std::get_if<std::shared_ptr<verify_engine_bridge>>(&source->form)) co_return *opened;

  const auto& family = std::get<family_engine>(source->form);
  // A prompt passed by the caller wins over the pinned one, and the emptiness check below applies
  // to whichever was chosen.
  std::vector<std::uint32_t> tokens = prompt ? std::move(*prompt) : family.pinned_prompt;
  if (tokens.empty()) co_return unexpected(runtime::runtime_error::malformed(std::string(empty_pinned_prompt_text)));

  auto load = runtime::capi_load(family.adapter.engine, family.profile_id, *family.blocking);
  auto lease = co_await std::move(load);
  if (!lease) co_return unexpected(std::move(lease.error()));
  auto bridge =
      std::make_shared<capi_verify_bridge>(family.adapter.engine, std::move(*lease), family.backend, *family.blocking);
  auto prefill = bridge->prefill(std::move(tokens));
  auto filled = co_await std::move(prefill);
  // A failed prefill drops the bridge, and with it the context.
  if (!filled) co_return unexpected(std::move(filled.error()));
  co_return std::shared_ptr<verify_engine_bridge>(std::move(bridge));
}

}  // namespace cvn::node
