#pragma once
// The definition of capi_library: the module handles and the entry points,
// typed by the engine's own llama.h. Shared by the adapter's sources only.

#include <llama.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "cvn/runtime/capi_library.hpp"

// Every entry point the adapter may call, in the order in which the loader
// resolves them; a build that lacks any of them is refused.
#define CVN_CAPI_ENTRY_POINTS(X)                                                                          \
  X(llama_backend_init) X(llama_model_default_params) X(llama_model_load_from_file) X(llama_model_free)  \
  X(llama_model_get_vocab) X(llama_context_default_params) X(llama_init_from_model) X(llama_free)         \
  X(llama_n_ctx) X(llama_n_batch) X(llama_get_memory) X(llama_memory_seq_rm) X(llama_memory_seq_pos_max) \
  X(llama_batch_init) X(llama_batch_free) X(llama_decode) X(llama_get_logits_ith) X(llama_vocab_n_tokens) \
  X(llama_tokenize) X(llama_token_to_piece) X(llama_vocab_eos) X(llama_vocab_is_eog)                     \
  X(llama_sampler_chain_default_params) X(llama_sampler_chain_init) X(llama_sampler_chain_add)           \
  X(llama_sampler_free) X(llama_sampler_init_greedy) X(llama_sampler_init_temp) X(llama_sampler_init_top_k) \
  X(llama_sampler_init_top_p) X(llama_sampler_init_dist) X(llama_sampler_sample) X(llama_state_get_size)  \
  X(llama_model_n_layer) X(llama_model_n_embd) X(llama_model_n_head) X(llama_model_n_head_kv)

namespace cvn::runtime {

using ggml_load_all_from_path_fn = void (*)(const char* dir_path);

struct capi_library {
  capi_library() = default;
  ~capi_library();
  capi_library(const capi_library&) = delete;
  capi_library& operator=(const capi_library&) = delete;

  void* ggml_module = nullptr;
  std::filesystem::path bundle_dir;  // as the caller gave it
  std::string tag;                   // the pinned release tag

#define CVN_CAPI_FIELD(name) decltype(&::name) name = nullptr;
  CVN_CAPI_ENTRY_POINTS(CVN_CAPI_FIELD)
#undef CVN_CAPI_FIELD

  void* llama_module = nullptr;
  ggml_load_all_from_path_fn ggml_backend_load_all_from_path = nullptr;
  // Optional: a library without it keeps logging where it does by default.
  decltype(&::llama_log_set) llama_log_set = nullptr;
  // The loaded model's vocabulary size; written once by the adapter before
  // any handle of its engine exists, 0 until then.
  std::atomic<std::int32_t> vocab_size{0};
};

}  // namespace cvn::runtime
