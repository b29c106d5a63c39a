#pragma once
// The decision, once per hosting start, whether this node can take the
// verifier's side of family verification: a peer hosting the same model
// drafts tokens and this process's in-process verify engine checks them.
//
// prepare_family_engine checks, in order: the node identity, the resource
// governor's admission of a second copy of the weights, the family prompt pin
// (family_prompt_pin.hpp), the choice of an engine library bundle and its
// load. The first check that fails switches the family off with its reason,
// records exactly one "family.fallback" warning and returns; nothing is
// retried before the next hosting start. It never fails toward its caller:
// hosting goes on whatever it answers, serving plain inference when the
// family is off.
//
// Bundles: `engine/` and `engine-vulkan/` beside the program (the folders of
// the two engine servers, engine_paths.hpp), counted only when libllama.so
// there is a plain file; the GPU flag is libggml-vulkan.so being one too. A
// bundle's files are checked against the built-in engine pins before its
// library is loaded into the process; a bundle that fails them is never
// loaded. The process keeps one bundle for good: a later start that picks
// another directory fails with the adapter's refusal.
//
// How hosting calls it: after the node, the peer listener and the relay watch
// are up (and only when the listener is bound and the node has a serving
// executor), while it holds hosting's switch:
//
//   family_preparation_inputs in;
//   in.data_dir = data_dir;  in.profile_id = *node.profile_id;
//   in.model_path = model file path;  in.model_bytes = its size (both empty/0 without one);
//   in.hardware = the hardware probe;  in.engine_backend = node.engine->backend (if any);
//   in.engine = node.runtime;  in.hub_key = the key the serving loop checks leases with;
//   in.content_carriage_allowed = the setting;
//   family_preparation_services services;
//   services.recorder = the desktop's recorder;  services.blocking = ctx.blocking;
//   services.identity_cell = &state.identity_cell;
//   services.engine_dirs = the environment's engine folders;
//   auto prepared = co_await prepare_family_engine(std::move(in), std::move(services));
//
// then stores prepared.status as the state's `family` (and its governor_label
// as `family_governor_verdict`), prepared.engine as `family_context` (null
// clears it), and serves the composed loop with prepared.serving when it is
// set, else the plain loop.
//
// It takes no lock of the desktop state itself. The governor's sampling and
// the engine load run on the blocking pool, each awaited in turn.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// First: the serving session's header names node::admission_wait, which the
// node record's header (through hosting_record.hpp) would hide.
#include "cvn/node/verifydrafts_composed.hpp"
//
#include "cvn/desktop/core/engine_paths.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/desktop/family/family_status.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/resource/hardware_probe.hpp"
#include "cvn/resource/resource_governor.hpp"
#include "cvn/runtime/capi_adapter.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

// The off reasons of the preparation itself.
inline constexpr std::string_view family_off_identity_unavailable = "verifier_identity_unavailable";
inline constexpr std::string_view family_off_governor_unavailable = "governor_unavailable";
inline constexpr std::string_view family_off_resource_ceiling = "resource_ceiling";
inline constexpr std::string_view family_off_prompt_unpinned = "family_prompt_unpinned";
inline constexpr std::string_view family_off_engine_bridge_failed = "engine_bridge_failed";

// The verify engine's load: its context window and largest draft window,
// tokens.
inline constexpr std::uint32_t family_engine_context_tokens = 4096;
inline constexpr std::uint32_t family_engine_window_tokens = 32;

inline constexpr std::string_view family_carriage_on_text =
    "This computer carries other users' conversations (as token ids it can read) through family verification. On "
    "by default \u2014 you can turn it off, and requesting peers are refused honestly when you do.";
inline constexpr std::string_view family_carriage_off_text =
    "This computer is set NOT to carry other users' conversations through family verification \u2014 requesting "
    "peers are refused honestly (content_carriage_refused).";

// What hosting's start hands over; only read.
struct family_preparation_inputs {
  std::filesystem::path data_dir;  // the pin file lies here
  std::string profile_id;          // the hosted model's profile
  std::filesystem::path model_path;  // the hosted GGUF file; empty without one
  std::uint64_t model_bytes = 0;     // its size; 0 without a model file
  resource::hardware_profile hardware;
  std::optional<std::string> engine_backend;           // the node's engine ("cpu", "vulkan")
  std::shared_ptr<runtime::inference_runtime> engine;  // the node's engine, for tokenizing; may be null
  // The hub key the serving side checks leases with; absent: the built-in
  // one. Hosting passes the key it serves with.
  std::optional<identity::verifying_key> hub_key;
  bool content_carriage_allowed = true;
};

// Asks the governor about a second copy of the weights; runs on the
// blocking pool. Arguments: the machine's video memory in bytes when known,
// the weights' bytes, whether they land in video memory.
using family_governor =
    std::function<resource::admission_verdict(std::optional<std::uint64_t>, std::uint64_t, bool)>;

// The pins check for a bundle directory; `gpu` when it carries the GPU
// backend.
using family_bundle_pins = std::function<runtime::bundle_verifier(bool gpu)>;

// What the preparation takes from the program around it. Tests replace the
// governor (to keep the memory cap unarmed), the bundle folders and the
// identity cell.
struct family_preparation_services {
  std::shared_ptr<telemetry::telemetry> recorder;  // the desktop's
  asio::thread_pool* blocking = nullptr;           // also runs the verify engine's work later; outlives it
  node_identity_cell* identity_cell = nullptr;     // null: the process's cell
  engine_search_dirs engine_dirs = program_engine_dirs();
  family_governor governor;  // empty: the governor over this process's tree, the engine job registry's cap
  family_bundle_pins pins;   // empty: the built-in engine pins of this platform
};

// With the family on: the serving part (the composed serving loop serves
// with it) and the engine source (chat and the probe open verify engines
// from it), both or neither; always the status.
struct family_engine_preparation {
  std::shared_ptr<const node::family_verifier_bundle> serving;
  family_status status;
  std::shared_ptr<family_context> engine;
};

asio::awaitable<family_engine_preparation> prepare_family_engine(family_preparation_inputs inputs,
                                                                 family_preparation_services services);

}  // namespace cvn::desktop
