// KV synchronisation and draft verification on one locked handle.

#include <algorithm>
#include <cstring>

#include "cvn/types/run_blocking.hpp"
#include "capi_engine.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::runtime {
namespace {

// A sampler chain with the library reference that keeps its code loaded.
struct sampler_free {
  std::shared_ptr<capi_library> lib;
  void operator()(llama_sampler* s) const noexcept { lib->llama_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<llama_sampler, sampler_free>;

// On success the chain owns every sampler added to it and all are freed together through
// sampler_free.
cvn::result<sampler_ptr, std::string> build_sampler_chain(const std::shared_ptr<capi_library>& lib,
                                                          const engine_sampling& s) {
  sampler_ptr chain(lib->llama_sampler_chain_init(lib->llama_sampler_chain_default_params()), sampler_free{lib});
  if (!chain) return cvn::unexpected(std::string("llama_sampler_chain_init failed"));
  // The neutral defaults (temperature 1, top_p 1, top_k 40, no seed) mean
  // "no preference" and verify greedily, as temperature 0 does.
  const bool neutral = s.top_k == 40 && !s.seed && s.temperature == 1.0F && s.top_p == 1.0F;
  if (s.temperature == 0.0F || neutral) {
    llama_sampler* greedy = lib->llama_sampler_init_greedy();
    if (greedy == nullptr) return cvn::unexpected(std::string("llama_sampler_init_greedy failed"));
    lib->llama_sampler_chain_add(chain.get(), greedy);  // the chain owns it now
    return chain;
  }
  // Only the low 32 bits of the seed are kept, so 0x100000005 becomes 5; an absent seed becomes 0.
  const auto seed = static_cast<std::uint32_t>(s.seed.value_or(0) & 0xFFFFFFFFULL);
  // Applied in this order: temperature, then top_k clamped to INT32_MAX, then top_p keeping at
  // least one candidate, then the seeded draw.
  llama_sampler* parts[] = {
      lib->llama_sampler_init_temp(s.temperature),
      lib->llama_sampler_init_top_k(static_cast<std::int32_t>(std::min<std::uint32_t>(s.top_k, INT32_MAX))),
      lib->llama_sampler_init_top_p(s.top_p, 1),
      lib->llama_sampler_init_dist(seed),
  };
  // The chain has taken none of the parts yet, so those that were made must be freed here.
  if (std::any_of(std::begin(parts), std::end(parts), [](llama_sampler* p) { return p == nullptr; })) {
    for (auto* p : parts) {
      if (p != nullptr) lib->llama_sampler_free(p);
    }
    return cvn::unexpected(std::string("sampler allocation failed"));
  }
  for (auto* p : parts) lib->llama_sampler_chain_add(chain.get(), p);
  return chain;
}

// row indexes the logit rows of the last decode, -1 being the last; a negative token from the
// sampler is returned as 0.
std::uint32_t sample_at(const capi_library& lib, llama_sampler* chain, llama_context* ctx, std::int32_t row) {
  const llama_token t = lib.llama_sampler_sample(chain, ctx, row);
  return t < 0 ? 0U : static_cast<std::uint32_t>(t);
}

// An end-of-generation token becomes no value, which callers return as no replacement.
std::optional<std::uint32_t> unless_end(const capi_engine& engine, std::uint32_t t) {
  if (engine.lib->llama_vocab_is_eog(engine.vocab, static_cast<llama_token>(t))) return std::nullopt;
  return t;
}

runtime_error rollback_refused(const std::string& message) {
  return runtime_error::api(500, "kv_rollback_refused", message);
}

// Cuts the cache and the committed list back to `keep` tokens.
bool cut_back(capi_engine& engine, capi_handle& h, std::size_t keep) {
  // Removes positions keep to the end of sequence 0; the committed list shrinks only after the
  // cache did, so a refusal leaves both unchanged.
  if (!engine.lib->llama_memory_seq_rm(h.memory, 0, static_cast<llama_pos>(keep), -1)) return false;
  if (h.committed.size() > keep) h.committed.resize(keep);
  // The last logits were for a token that is gone.
  if (h.last_position >= keep) h.logits_valid = false;
  return true;
}

std::vector<std::int32_t> as_llama(std::span<const std::uint32_t> ids) {
  std::vector<std::int32_t> out(ids.size());
  // An id above INT32_MAX becomes negative here and is refused by decode_span.
  std::transform(ids.begin(), ids.end(), out.begin(), [](std::uint32_t t) { return static_cast<std::int32_t>(t); });
  return out;
}

// Id 0x01020304 contributes bytes 04 03 02 01; the span starts at 0 and covers every id.
prefix_span span_of(std::span<const std::uint32_t> ids) {
  // SHA-256 over each id as 4 bytes, little endian.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ids.size() * 4);
  for (auto t : ids) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
  }
  return prefix_span{sha256_hex(std::span<const std::uint8_t>(bytes)), 0, static_cast<std::uint32_t>(ids.size())};
}

}  // namespace

// Leaves the handle's cache holding exactly `tokens`, reusing the longest common prefix with what
// is committed and decoding only the rest; with committed [a b c d] and tokens [a b x], the cache
// is cut to 2 and only x is decoded.
runtime_result<void> capi_sync_tokens(capi_engine& engine, capi_handle_lock& lock,
                                      std::span<const std::uint32_t> tokens, bool want_logits) {
  auto& h = lock.handle();
  const std::size_t n = tokens.size();
  if (n == 0) return cvn::unexpected(runtime_error::malformed("sync of an empty token span"));
  // Checked before the context window, so a span over both limits gets 429 rather than 400.
  if (n > engine.kv_cap) {
    return cvn::unexpected(runtime_error::api(
        429, "kv_budget_exceeded",
        std::to_string(n) + " tokens exceed the per-handle KV cap of " + std::to_string(engine.kv_cap) +
            " (context window " + std::to_string(engine.n_ctx) +
            "); the session must not accumulate unbounded KV"));
  }
  if (n > engine.n_ctx) {
    return cvn::unexpected(runtime_error::api(400, "prompt_too_long",
                                              std::to_string(n) + " tokens exceed the context window of " +
                                                  std::to_string(engine.n_ctx)));
  }
  const auto ids = as_llama(tokens);
  // mismatch stops at the shorter list, so a `tokens` that is a prefix of committed gives v equal
  // to n.
  const auto diverge = std::mismatch(h.committed.begin(), h.committed.end(), ids.begin(), ids.end());
  const std::size_t v = static_cast<std::size_t>(diverge.first - h.committed.begin());

  // Cut only when committed runs past the common prefix; a longer committed list is trimmed to
  // exactly n here.
  if (v < h.committed.size() && !cut_back(engine, h, v)) {
    return cvn::unexpected(
        rollback_refused("llama_memory_seq_rm refused rollback to position " + std::to_string(v)));
  }
  if (v < n) {
    // Only the last token's logits are kept, when the caller asks or the engine always keeps them
    // after a sync.
    const auto mode = want_logits || engine.logits_on_sync ? logits_mode::last : logits_mode::none;
    const auto rest = std::span<const std::int32_t>(ids).subspan(v);
    const auto started = std::chrono::steady_clock::now();
    if (auto r = decode_span(engine, lock, rest, mode); !r) return cvn::unexpected(std::move(r.error()));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // committed grows only after a successful decode, so a failed decode leaves the list at v
    // tokens.
    h.committed.insert(h.committed.end(), rest.begin(), rest.end());
    // 512 tokens in 256000 us gives 2 tokens per ms; a run under 1 us is not recorded, which
    // avoids dividing by zero.
    if (us.count() >= 1) {
      std::unique_lock tl(engine.state->throughput_mu);
      engine.state->throughput.prefill_tokens_per_ms =
          static_cast<double>(rest.size()) / (static_cast<double>(us.count()) / 1000.0);
    }
    return {};
  }
  // Every token is already in the cache; if logits are wanted but the current ones are not for
  // position n-1, the last token is dropped and decoded again, e.g. for n 5 the cache is cut to 4
  // and token 4 redecoded.
  if (want_logits && !(h.logits_valid && h.last_position == n - 1)) {
    if (!cut_back(engine, h, n - 1)) {
      return cvn::unexpected(rollback_refused("tail-logits rollback to " + std::to_string(n - 1) + " refused"));
    }
    const std::int32_t last = ids.back();
    if (auto r = decode_span(engine, lock, std::span<const std::int32_t>(&last, 1), logits_mode::last); !r) {
      return cvn::unexpected(std::move(r.error()));
    }
    h.committed.push_back(last);
  }
  return {};
}

// Decodes the last prefix token and the drafted window as one batch with logits for every row, so
// row c gives the model's choice at the place of window[c]; the longest matching run is accepted
// and the model's own next token returned as the replacement.
runtime_result<verify_outcome> capi_verify_window(capi_engine& engine, capi_handle_lock& lock,
                                                  std::span<const std::uint32_t> prefix,
                                                  std::span<const std::uint32_t> window,
                                                  const engine_sampling& sampling) {
  auto& h = lock.handle();
  const auto& lib = *engine.lib;
  const std::size_t n = prefix.size();
  const std::size_t k = window.size();

  // An empty window only samples the token after the prefix, from the last-row logits the sync
  // leaves.
  if (k == 0) {
    if (auto r = capi_sync_tokens(engine, lock, prefix, true); !r) return cvn::unexpected(std::move(r.error()));
    auto chain = build_sampler_chain(engine.lib, sampling);
    if (!chain) return cvn::unexpected(runtime_error::http("capi-adapter: sampler: " + chain.error()));
    const auto s = sample_at(lib, chain->get(), h.ctx, -1);
    return verify_outcome{{}, unless_end(engine, s)};
  }
  // A prefix is required only when there is a draft to verify.
  if (n == 0) return cvn::unexpected(runtime_error::malformed("verification of a draft without a prefix"));
  // The batch holds the window and the last prefix token; more would ask for
  // more logit rows than each context was built for.
  if (k > engine.window) {
    return cvn::unexpected(runtime_error::api(400, "window_too_long",
                                              std::to_string(k) + " drafted tokens exceed the verification window of " +
                                                  std::to_string(engine.window)));
  }
  // The last prefix token is left out of the sync because the batch decodes it again to get its
  // logits row.
  if (n > 1) {
    if (auto r = capi_sync_tokens(engine, lock, prefix.first(n - 1), false); !r) {
      return cvn::unexpected(std::move(r.error()));
    }
  } else if (!h.committed.empty() && !cut_back(engine, h, 0)) {
    // A one-token prefix leaves nothing to bring in before the batch, which
    // decodes that token itself; the cache only has to be emptied.
    return cvn::unexpected(rollback_refused("llama_memory_seq_rm refused rollback to position 0"));
  }
  std::vector<std::uint32_t> batch_ids;
  batch_ids.reserve(k + 1);
  // The batch is [last prefix token, w0 .. w(k-1)], k+1 tokens, and committed reaches n+k after
  // it.
  batch_ids.push_back(prefix.back());
  batch_ids.insert(batch_ids.end(), window.begin(), window.end());
  const auto batch = as_llama(batch_ids);
  if (auto r = decode_span(engine, lock, batch, logits_mode::all); !r) return cvn::unexpected(std::move(r.error()));
  h.committed.insert(h.committed.end(), batch.begin(), batch.end());

  auto chain = build_sampler_chain(engine.lib, sampling);
  if (!chain) return cvn::unexpected(runtime_error::http("capi-adapter: sampler: " + chain.error()));
  std::size_t c = 0;
  std::uint32_t model_token = 0;
  // With window [5 7 9] and samples 5, 7, 8, the loop stops at c 2: [5 7] are accepted and 8 is
  // the replacement.
  for (; c < k; ++c) {
    model_token = sample_at(lib, chain->get(), h.ctx, static_cast<std::int32_t>(c));
    if (model_token != window[c]) break;
  }
  verify_outcome out;
  out.accepted.assign(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(c));
  if (c < k) {
    // Keeps the prefix and the accepted tokens, n+c in all, and drops the rejected draft from the
    // cache.
    if (!cut_back(engine, h, n + c)) {
      return cvn::unexpected(rollback_refused("verify rollback to " + std::to_string(n + c) + " refused"));
    }
    // The context's logits come from the batch and include rows for the dropped tokens, so none
    // are reused for this handle.
    h.logits_valid = false;
    out.replacement = unless_end(engine, model_token);
    return out;
  }
  // Every draft matched, so row k, the logits after the last drafted token, gives one more token;
  // the same chain is used, so a seeded draw continues its sequence.
  out.replacement = unless_end(engine, sample_at(lib, chain->get(), h.ctx, static_cast<std::int32_t>(k)));
  return out;
}

asio::awaitable<runtime_result<prefix_span>> capi_prefill(std::shared_ptr<capi_engine> engine, model_handle id,
                                                          std::vector<std::uint32_t> tokens,
                                                          asio::thread_pool& pool) {
  // Refused before any lock is taken.
  if (tokens.empty()) co_return cvn::unexpected(runtime_error::malformed("prefill of empty token span"));
  auto handle = lock_capi_state(*engine, id);
  if (!handle) co_return cvn::unexpected(std::move(handle.error()));
  // A named call object: GCC 12 destroys a temporary closure inside a
  // co_await expression twice.
  auto sync = [engine, h = std::move(*handle), tokens = std::move(tokens)]() -> runtime_result<prefix_span> {
    // The handle lock is taken inside the call, on the pool thread, so the coroutine's thread
    // never blocks on it.
    auto lock = lock_handle(*h);
    if (!lock) return cvn::unexpected(std::move(lock.error()));
    if (auto r = capi_sync_tokens(*engine, *lock, tokens, false); !r) return cvn::unexpected(std::move(r.error()));
    // The span hashes the whole token list, not only the part that was decoded.
    return span_of(tokens);
  };
  // Exceptions from the blocking call are turned into runtime errors so none escapes the
  // coroutine.
  try {
    co_return co_await run_blocking(pool, std::move(sync));
  } catch (const std::exception& e) {
    co_return cvn::unexpected(runtime_error::http(std::string("capi-adapter: engine task failed: ") + e.what()));
  } catch (...) {
    co_return cvn::unexpected(runtime_error::http("capi-adapter: engine task failed: unknown exception"));
  }
}

asio::awaitable<runtime_result<verify_outcome>> capi_verify_task(std::shared_ptr<capi_engine> engine,
                                                                 std::shared_ptr<capi_handle> handle,
                                                                 std::vector<std::uint32_t> prefix,
                                                                 std::vector<std::uint32_t> window,
                                                                 engine_sampling sampling, asio::thread_pool& pool) {
  // Everything is captured by value or moved in, since the call runs on a pool thread while this
  // coroutine is suspended.
  auto verify = [engine, h = std::move(handle), prefix = std::move(prefix), window = std::move(window),
                 sampling]() -> runtime_result<verify_outcome> {
    auto lock = lock_handle(*h);
    if (!lock) return cvn::unexpected(std::move(lock.error()));
    return capi_verify_window(*engine, *lock, prefix, window, sampling);
  };
  try {
    co_return co_await run_blocking(pool, std::move(verify));
  } catch (const std::exception& e) {
    co_return cvn::unexpected(runtime_error::http(std::string("capi-adapter: engine task failed: ") + e.what()));
  } catch (...) {
    co_return cvn::unexpected(runtime_error::http("capi-adapter: engine task failed: unknown exception"));
  }
}

}  // namespace cvn::runtime
