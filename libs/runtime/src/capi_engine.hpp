#pragma once
// The definitions behind capi_adapter.hpp, shared by the adapter's sources.

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "capi_library_table.hpp"
#include "cvn/runtime/capi_adapter.hpp"

namespace cvn::runtime {

// Adapter failures: http with the adapter's prefix.
inline runtime_error capi_error(const std::string& detail) { return runtime_error::http("capi-adapter: " + detail); }
inline runtime_error capi_poisoned() { return runtime_error::http("capi-adapter: state lock poisoned"); }

struct capi_state {
  mutable std::shared_mutex throughput_mu;
  measured_throughput throughput;  // guarded by throughput_mu
  std::atomic<std::uint64_t> next_handle_id{1};  // only grows; ids are never reused
  poisoning_mutex table_mu;
  // Live handles; the owners hold them, the table only finds them.
  std::unordered_map<std::uint64_t, std::weak_ptr<capi_handle>> table;  // guarded by table_mu
  std::atomic<std::uint64_t> committed_kv{0};  // estimated bytes of the live handles
  std::atomic<std::uint64_t> decodes{0};
};

struct capi_model_free {
  std::shared_ptr<capi_library> lib;
  void operator()(llama_model* m) const noexcept { lib->llama_model_free(m); }
};

struct capi_engine {
  std::optional<std::uint64_t> kv_budget;
  std::optional<std::int32_t> eos;
  std::optional<std::uint32_t> threads;
  std::shared_ptr<capi_library> lib;
  std::unique_ptr<llama_model, capi_model_free> model;
  std::shared_ptr<capi_state> state = std::make_shared<capi_state>();
  const llama_vocab* vocab = nullptr;
  std::uint64_t kv_cap = 0;
  std::uint64_t kv_estimate = 0;
  std::uint32_t n_ctx = 0;
  std::uint32_t window = 1;
  bool logits_on_sync = false;
  bool warmup_on_load = false;
};

struct capi_handle {
  capi_handle() = default;
  ~capi_handle();
  capi_handle(const capi_handle&) = delete;
  capi_handle& operator=(const capi_handle&) = delete;

  std::string profile_id;
  std::vector<std::int32_t> committed;  // KV position = index
  bool logits_valid = false;
  std::uint32_t last_position = 0;
  llama_context* ctx = nullptr;
  llama_memory_t memory = nullptr;
  llama_batch batch{};
  bool has_batch = false;
  std::int32_t batch_capacity = 0;
  std::uint64_t decodes = 0;
  poisoning_mutex mu;

  // Keeps the model and library alive; set once the handle is complete.
  std::shared_ptr<capi_engine> engine;
  std::uint64_t id = 0;
  std::uint64_t kv_reserved = 0;  // given back to committed KV on release
};

}  // namespace cvn::runtime
