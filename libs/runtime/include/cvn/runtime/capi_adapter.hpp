#pragma once
// The in-process engine: llama.cpp's C library loaded into this process
// (capi_library.hpp) for the verifier of cooperative draft verification,
// which needs a KV cache it controls token by token. One engine bundle per
// process is registered; each loaded handle owns one llama.cpp context and
// its pooled batch, under an optional adapter-wide KV budget.
//
// Threads: everything that calls into llama.cpp is blocking and runs on the
// blocking pool; the asynchronous operations only check, count and wait. A
// handle's own lock is held for a whole prefill or verification; the handle
// table's lock only to insert or look up.
//
// Failures are runtime_error: the adapter's own as http with texts that
// begin "capi-adapter: ", coded refusals as api with an HTTP-style status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/runtime/poisoning_mutex.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::runtime {

struct capi_config {
  std::optional<std::uint64_t> kv_cap_tokens;    // most tokens one handle keeps; absent: n_ctx
  std::optional<std::uint64_t> kv_budget_bytes;  // estimated KV over all handles; absent: no budget
  std::filesystem::path bundle_dir;
  std::filesystem::path model_path;
  std::optional<std::pair<std::string, std::string>> caller_data;  // handed back unchanged
  std::optional<std::uint32_t> n_threads;  // absent: the engine's default
  std::uint32_t n_ctx = 4096;              // context window of every handle, tokens
  std::uint32_t batch_window_max = 32;     // largest draft window one verification decodes
  bool logits_on_sync = true;              // a sync without wanted logits still computes the last row
  bool warmup_on_load = true;              // warm each new handle at the largest verification shape
};

// The pins check of a bundle directory, run before anything is loaded from
// it: the pinned release tag, or the reason the directory was refused.
using bundle_verifier =
    std::function<cvn::result<std::string, std::string>(const std::filesystem::path& bundle_dir)>;

// The production check: the directory's files against the built-in engine
// pins of this platform (and `variant`, for a GPU bundle).
bundle_verifier pinned_bundle_verifier(std::optional<std::string> variant = std::nullopt);

struct capi_engine;  // the loaded model and its handles; private to the runtime area
struct capi_handle;  // one llama.cpp context; private to the runtime area

struct capi_adapter {
  capi_config config;
  std::shared_ptr<capi_engine> engine;
};

// Runs the pins check, loads the library, registers the bundle for the
// process (one bundle per process, for good), checks the library's context
// defaults and loads the model. Blocking.
runtime_result<capi_adapter> register_engine_bundle(const capi_config& config, const bundle_verifier& verify);

// A loaded handle, owned by whoever loaded it. The handle (its context,
// batch and share of the committed KV) is released when the last of this
// lease and the references taken by lock_capi_state() goes.
struct capi_lease {
  model_handle id;
  std::shared_ptr<capi_handle> handle;
};

// Loads a handle for `profile_id`; the context is built on `pool`.
asio::awaitable<runtime_result<capi_lease>> capi_load(std::shared_ptr<capi_engine> engine, std::string profile_id,
                                                      asio::thread_pool& pool);

// A new reference to a live handle; not_loaded when it is gone.
runtime_result<std::shared_ptr<capi_handle>> lock_capi_state(const capi_engine& engine, const model_handle& id);

// A handle held for one operation. Blocking operations take it to show the
// caller holds the handle's lock. A failure while it is held poisons the
// handle for good.
class capi_handle_lock {
 public:
  capi_handle& handle() const noexcept { return *h_; }
  const std::vector<std::int32_t>& committed() const noexcept;
  bool logits_valid() const noexcept;
  std::uint64_t decodes() const noexcept;

 private:
  friend runtime_result<capi_handle_lock> lock_handle(capi_handle& h);
  capi_handle* h_ = nullptr;
  std::unique_ptr<poisoning_mutex::guard> guard_;
};

// Takes the handle's lock; http "capi-adapter: state lock poisoned" when an
// earlier holder failed.
runtime_result<capi_handle_lock> lock_handle(capi_handle& h);

enum class logits_mode { none = 0, last = 1, all = 2 };

// Decodes `tokens` after the handle's KV cache in one batch; returns whether
// logits were produced. The caller appends the tokens to the committed list
// where it keeps them.
runtime_result<bool> decode_span(capi_engine& engine, capi_handle_lock& lock, std::span<const std::int32_t> tokens,
                                 logits_mode mode);

// Brings the handle's KV cache and committed tokens to exactly `tokens`,
// reusing the longest prefix it holds; with `want_logits` the last decode's
// logits belong to the last token. Blocking.
runtime_result<void> capi_sync_tokens(capi_engine& engine, capi_handle_lock& lock,
                                      std::span<const std::uint32_t> tokens, bool want_logits);

struct verify_outcome {
  std::vector<std::uint32_t> accepted;        // the longest prefix of the window the model reproduces
  std::optional<std::uint32_t> replacement;  // the model's next token; absent when it ends generation
  friend bool operator==(const verify_outcome&, const verify_outcome&) = default;
};

// Verifies a drafted window after `prefix` in one batched decode. The cache
// ends holding the prefix and the accepted tokens. Blocking.
runtime_result<verify_outcome> capi_verify_window(capi_engine& engine, capi_handle_lock& lock,
                                                  std::span<const std::uint32_t> prefix,
                                                  std::span<const std::uint32_t> window,
                                                  const engine_sampling& sampling);

// Commits `tokens` into the handle (a sync without wanted logits) on `pool`.
asio::awaitable<runtime_result<prefix_span>> capi_prefill(std::shared_ptr<capi_engine> engine, model_handle id,
                                                          std::vector<std::uint32_t> tokens,
                                                          asio::thread_pool& pool);

// Runs capi_verify_window on `pool` under the handle's lock.
asio::awaitable<runtime_result<verify_outcome>> capi_verify_task(std::shared_ptr<capi_engine> engine,
                                                                 std::shared_ptr<capi_handle> handle,
                                                                 std::vector<std::uint32_t> prefix,
                                                                 std::vector<std::uint32_t> window,
                                                                 engine_sampling sampling, asio::thread_pool& pool);

// Stores the decode rate of a verification pass (accepted tokens + 1 over
// its duration).
void record_decode_rate(capi_engine& engine, std::uint64_t tokens, std::chrono::nanoseconds took);

// What the verifier and the budget read.
struct capi_engine_info {
  std::uint32_t context_window = 0;
  std::uint32_t window = 0;             // the largest draft window, 1..32
  std::uint64_t kv_cap_tokens = 0;
  std::uint64_t kv_estimate_bytes = 0;  // one handle's expected KV cache
  std::uint64_t committed_kv_bytes = 0;  // over the live handles
  std::uint64_t decodes = 0;             // successful decodes over all handles
  measured_throughput throughput;
};
capi_engine_info engine_info(const capi_engine& engine);

}  // namespace cvn::runtime
