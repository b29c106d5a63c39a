#pragma once
// What a verify engine bridge is opened from: a bridge already open (the
// opened form, shared by its holders), or the family engine that hosting
// prepares: the model loaded once for the whole hosting period, from which
// every verification session gets a context of its own, released when the
// session's bridge goes.
//
// open_verify_engine runs on any executor; its engine work (a context, the
// prompt's prefill) runs on the family engine's blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/node/verifydrafts_engine_bridge.hpp"
#include "cvn/runtime/capi_adapter.hpp"
#include "cvn/runtime/runtime_error.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/enumerations.hpp"

namespace cvn::node {

// The family engine of one hosting period. Copies share the loaded model.
struct family_engine {
  runtime::capi_adapter adapter;             // the model, loaded once
  std::string profile_id;                    // names this model's contexts in the adapter's table
  std::vector<std::uint32_t> pinned_prompt;  // the prompt of a session that brings none
  engine_backend backend = engine_backend::cpu;
  asio::thread_pool* blocking = nullptr;  // runs the engine work; outlives every bridge
};

struct verify_engine_source {
  std::variant<std::shared_ptr<verify_engine_bridge>, family_engine> form;
};

inline constexpr std::string_view empty_pinned_prompt_text =
    "family engine source configured with an empty pinned prompt";

// Registers the engine bundle (after its pins check) and loads the model
// that config names. Blocking: run it on the blocking pool, once per
// hosting period.
runtime::runtime_result<family_engine> load_family_engine(const runtime::capi_config& config,
                                                          const runtime::bundle_verifier& verify,
                                                          std::string profile_id,
                                                          std::vector<std::uint32_t> pinned_prompt,
                                                          engine_backend backend, asio::thread_pool& blocking);

// The opened form: the same bridge, `prompt` unused. The family form: a new
// context on the model, with `prompt` (else the pinned prompt) decoded and
// confirmed; an empty prompt fails before anything is loaded, and a load or
// prefill failure (the adapter's KV budget among them) is returned as the
// engine gave it.
asio::awaitable<runtime::runtime_result<std::shared_ptr<verify_engine_bridge>>> open_verify_engine(
    std::shared_ptr<const verify_engine_source> source, std::optional<std::vector<std::uint32_t>> prompt);

}  // namespace cvn::node
