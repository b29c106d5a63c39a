/* A stand-in for libllama.so that exports the adapter's entry points as
   empty functions, for the loader's refusal tests. OMIT_STATE_SIZE and
   OMIT_DECODE leave those exports out. Never called beyond
   llama_backend_init. */
#define EXPORT __attribute__((visibility("default")))
#define F(name) EXPORT void name(void) {}
F(llama_backend_init) F(llama_model_default_params) F(llama_model_load_from_file) F(llama_model_free)
F(llama_model_get_vocab) F(llama_context_default_params) F(llama_init_from_model) F(llama_free)
F(llama_n_ctx) F(llama_n_batch) F(llama_get_memory) F(llama_memory_seq_rm) F(llama_memory_seq_pos_max)
F(llama_batch_init) F(llama_batch_free)
#ifndef OMIT_DECODE
F(llama_decode)
#endif
F(llama_get_logits_ith) F(llama_vocab_n_tokens) F(llama_tokenize) F(llama_token_to_piece) F(llama_vocab_eos)
F(llama_vocab_is_eog) F(llama_sampler_chain_default_params) F(llama_sampler_chain_init) F(llama_sampler_chain_add)
F(llama_sampler_free) F(llama_sampler_init_greedy) F(llama_sampler_init_temp) F(llama_sampler_init_top_k)
F(llama_sampler_init_top_p) F(llama_sampler_init_dist) F(llama_sampler_sample)
#ifndef OMIT_STATE_SIZE
F(llama_state_get_size)
#endif
F(llama_model_n_layer) F(llama_model_n_embd) F(llama_model_n_head) F(llama_model_n_head_kv)
