/*
 * Registers at most one verified engine bundle per process, loads its model, and builds per-handle
 * inference contexts on it. register_engine_bundle runs the pins check, loads the library, fills
 * the process-wide registration once and fixes the engine's settings. capi_load reserves the
 * engine's KV estimate against the budget, builds the handle on the blocking pool, and stores only
 * a weak reference in the shared table. The lease holds the strong reference, and the handle's
 * destructor frees its context, drops its table entry and returns the reservation. Callers reach a
 * handle through lock_capi_state and lock_handle, then run decode_span on the locked handle.
 */
#include <limits>
#include <mutex>
#include <type_traits>

#include "cvn/types/run_blocking.hpp"
#include "cvn/runtime/engine_pins.hpp"
#include "capi_engine.hpp"
#include "cvn/types/text.hpp"

namespace cvn::runtime {
namespace {

namespace fs = std::filesystem;

// The context parameters are set by name; these are the fields and types the
// adapter relies on. A header of another shape fails here, not at run time.
static_assert(std::is_same_v<decltype(llama_context_params::n_ctx), std::uint32_t>);
static_assert(std::is_same_v<decltype(llama_context_params::n_batch), std::uint32_t>);
static_assert(std::is_same_v<decltype(llama_context_params::n_seq_max), std::uint32_t>);
static_assert(std::is_same_v<decltype(llama_context_params::n_outputs_max), std::uint32_t>);
static_assert(std::is_same_v<decltype(llama_context_params::n_threads), std::int32_t>);
static_assert(std::is_same_v<decltype(llama_context_params::n_threads_batch), std::int32_t>);
// Token ids travel as std::int32_t spans and are copied straight into the batch's token array,
// which needs this identity.
static_assert(std::is_same_v<llama_token, std::int32_t>);

// Upper bound for batch_window_max; with it a verification batch asks for at most 33 output rows.
constexpr std::uint32_t max_window = 32;

// The bundle registered for this process: filled once, by the first
// registration that gets that far, and kept for the life of the process
// (ggml's backend registry cannot be emptied again).
struct registration_cell {
  std::mutex mu;
  // Set even when backend init fails, so a failed init is not retried and every later registration
  // gets the same failure.
  bool filled = false;
  // Canonical bundle directory of the successful registration; later registrations must match it
  // exactly.
  fs::path identity;
  std::optional<std::string> failure;
};

// A function-local static, so its construction is thread-safe on first use.
registration_cell& process_registration() {
  static registration_cell cell;
  return cell;
}

// Bytes of KV cache one context of n_ctx positions would need, e.g. 32 layers, 32 heads, 8 KV
// heads, n_embd 4096, n_ctx 4096: head_dim 128, 4·32·8·4096·128 = 536,870,912 bytes.
std::uint64_t kv_estimate(const capi_library& lib, const llama_model* m, std::uint32_t n_ctx) {
  const std::int32_t n_layer = lib.llama_model_n_layer(m);
  const std::int32_t n_head = lib.llama_model_n_head(m);
  const std::int32_t n_head_kv = lib.llama_model_n_head_kv(m);
  const std::int32_t n_embd = lib.llama_model_n_embd(m);
  // An implausible shape gives 0, so handles reserve nothing against the budget. A model reporting
  // fewer than one KV head is counted as one.
  if (n_head < 1 || n_layer < 1 || n_embd < n_head || n_ctx == 0) return 0;
  // K and V, 2 bytes each (f16), per layer, per KV head, per position, per
  // head dimension.
  const std::uint64_t head_dim = static_cast<std::uint32_t>(n_embd) / static_cast<std::uint32_t>(n_head);
  return 4ULL * static_cast<std::uint64_t>(n_layer) * static_cast<std::uint64_t>(std::max(n_head_kv, 1)) * n_ctx *
         head_dim;
}

// Builds one handle's context and batch; warms it when asked. Blocking.
runtime_result<std::shared_ptr<capi_handle>> create_handle(const std::shared_ptr<capi_engine>& engine,
                                                           std::string profile_id, bool warmup) {
  const auto& lib = *engine->lib;
  llama_context_params params = lib.llama_context_default_params();
  params.n_ctx = engine->n_ctx;
  // n_batch equals n_ctx and the batch capacity below, so one decode may carry a whole context's
  // worth of tokens.
  params.n_batch = engine->n_ctx;
  // A verification asks for logits of every token of its batch: the window
  // plus the last prefix token.
  params.n_outputs_max = engine->window + 1;
  // Without a thread count the library defaults stay. The count is clamped because the fields are
  // signed 32-bit.
  if (engine->threads) {
    const auto t = static_cast<std::int32_t>(std::min<std::uint32_t>(*engine->threads, INT32_MAX));
    params.n_threads = t;
    params.n_threads_batch = t;
  }

  // engine is set before anything can fail. An early return destroys this handle with id 0 and
  // kv_reserved 0, so its destructor finds no table entry and returns nothing; capi_load gives the
  // reservation back itself.
  auto h = std::make_shared<capi_handle>();
  h->engine = engine;
  h->profile_id = std::move(profile_id);
  h->ctx = lib.llama_init_from_model(engine->model.get(), params);
  if (h->ctx == nullptr) {
    return cvn::unexpected(
        runtime_error::http("capi-adapter: context: llama_init_from_model failed (check n_ctx/n_threads)"));
  }
  h->memory = lib.llama_get_memory(h->ctx);
  const std::uint32_t got = lib.llama_n_ctx(h->ctx);
  // A context of another size than requested is refused instead of used.
  if (got != engine->n_ctx) {
    return cvn::unexpected(runtime_error::http("capi-adapter: ABI canary failed \u2014 requested n_ctx " +
                                               std::to_string(engine->n_ctx) + " but the engine allocated " +
                                               std::to_string(got)));
  }
  if (engine->n_ctx > static_cast<std::uint32_t>(INT32_MAX)) {
    return cvn::unexpected(runtime_error::http("capi-adapter: pooled batch: batch capacity out of range"));
  }
  // llama_batch_init takes a signed count, hence the range check above. has_batch tells the
  // destructor to free it.
  h->batch = lib.llama_batch_init(static_cast<std::int32_t>(engine->n_ctx), 0, 1);
  h->has_batch = true;
  h->batch_capacity = static_cast<std::int32_t>(engine->n_ctx);

  if (warmup) {
    auto lock = lock_handle(*h);
    if (!lock) return cvn::unexpected(lock.error());
    // One decode at the largest verification shape: window+1 zero tokens, capped at n_ctx, e.g.
    // window 8 gives 9 tokens, all with logits.
    const std::vector<std::int32_t> zeros(std::min<std::uint32_t>(engine->window + 1, engine->n_ctx), 0);
    if (!decode_span(*engine, *lock, zeros, logits_mode::all)) {
      return cvn::unexpected(runtime_error::api(500, "warmup_failed", "warmup decode at max verify geometry failed"));
    }
    if (lib.llama_get_logits_ith(h->ctx, 0) == nullptr || lib.vocab_size.load() == 0) {
      return cvn::unexpected(runtime_error::api(500, "warmup_failed", "warmup logits row unavailable"));
    }
    // Removes every position of sequence 0 so no warmup token remains as context. The lines after
    // reset the handle's bookkeeping to the empty cache.
    if (!lib.llama_memory_seq_rm(h->memory, 0, -1, -1)) {
      return cvn::unexpected(runtime_error::api(500, "warmup_failed", "warmup KV clear refused"));
    }
    h->committed.clear();
    h->logits_valid = false;
    h->last_position = 0;
    h->decodes = 0;
  }
  return h;
}

}  // namespace

capi_handle::~capi_handle() {
  if (engine) {
    const auto& lib = *engine->lib;
    if (ctx != nullptr) lib.llama_free(ctx);
    if (has_batch) lib.llama_batch_free(batch);
    // The engine member keeps the library and state alive through this cleanup. The table lock is
    // taken without checking the poison mark, so the entry is dropped either way.
    auto& st = *engine->state;
    {
      poisoning_mutex::guard g(st.table_mu);
      // Only our own entry, and only once no one can reach it any more.
      auto it = st.table.find(id);
      if (it != st.table.end() && it->second.expired()) st.table.erase(it);
    }
    // Gives back what capi_load reserved; zero for a handle that never got that far.
    st.committed_kv.fetch_sub(kv_reserved);
  }
}

const std::vector<std::int32_t>& capi_handle_lock::committed() const noexcept { return h_->committed; }
bool capi_handle_lock::logits_valid() const noexcept { return h_->logits_valid; }
std::uint64_t capi_handle_lock::decodes() const noexcept { return h_->decodes; }

// The guard sits on the heap so the lock object stays movable while the guard holds its reference.
// On poison, l is dropped and the mutex released before the error returns.
runtime_result<capi_handle_lock> lock_handle(capi_handle& h) {
  capi_handle_lock l;
  l.guard_ = std::make_unique<poisoning_mutex::guard>(h.mu);
  if (l.guard_->poisoned()) return cvn::unexpected(capi_poisoned());
  l.h_ = &h;
  return l;
}

// The tag the pins resolve to becomes the library's tag in register_engine_bundle.
bundle_verifier pinned_bundle_verifier(std::optional<std::string> variant) {
  return [variant = std::move(variant)](const fs::path& dir) -> cvn::result<std::string, std::string> {
    // The pins list the whole bundle; they are checked through the server
    // program, whose directory is the bundle.
    auto id = resolve_pinned_engine(builtin_runtime_pins(), this_platform_key, dir / "llama-server", variant);
    if (!id) return cvn::unexpected(display_text(id.error()));
    return std::move(id->tag);
  };
}

runtime_result<capi_adapter> register_engine_bundle(const capi_config& config, const bundle_verifier& verify) {
  // Nothing is loaded from a directory that fails the pins check.
  auto tag = verify ? verify(config.bundle_dir) : cvn::result<std::string, std::string>(cvn::unexpected(std::string("no pins check")));
  if (!tag) return cvn::unexpected(capi_error("pins check: " + tag.error()));

  auto loaded = load_capi_library(config.bundle_dir, *tag);
  if (!loaded) return cvn::unexpected(capi_error("pinned library load: " + loaded.error()));
  std::shared_ptr<capi_library> lib = std::move(*loaded);

  std::error_code ec;
  fs::path identity = fs::canonical(config.bundle_dir, ec);
  // Falls back to the path as given, so two spellings of one directory would then compare unequal
  // below.
  if (ec) identity = config.bundle_dir;

  // Installed before the backend init below, so the lines logged during registration already reach
  // the chosen file.
  route_capi_log(*lib);

  {
    auto& cell = process_registration();
    std::lock_guard lock(cell.mu);
    // Only the first registration to reach here initialises the backends. Later ones with the same
    // identity pass without re-init; others are refused.
    if (!cell.filled) {
      if (auto init = init_capi_backends(*lib); !init) {
        cell.failure = "backend registry: " + init.error();
      } else {
        cell.identity = identity;
      }
      cell.filled = true;
    }
    if (cell.failure) return cvn::unexpected(capi_error(*cell.failure));
    if (cell.identity != identity) {
      return cvn::unexpected(capi_error("a different engine bundle is already registered in this process (" +
                                        cell.identity.string() +
                                        "); ADR-031 \u00a72: exactly one pinned bundle per process \u2014 refusing " +
                                        identity.string()));
    }
  }

  const llama_context_params defaults = lib->llama_context_default_params();
  // Defaults outside these bounds suggest the struct read does not match the library's layout.
  if (defaults.n_batch < 256 || defaults.n_ctx == 0 || defaults.n_seq_max != 1 || defaults.n_threads < -1) {
    return cvn::unexpected(capi_error("ABI canary failed: " + lib->tag + " context defaults look wrong (n_ctx=" +
                                      std::to_string(defaults.n_ctx) + ", n_batch=" + std::to_string(defaults.n_batch) +
                                      ", n_seq_max=" + std::to_string(defaults.n_seq_max) +
                                      ", n_threads=" + std::to_string(defaults.n_threads) + ")"));
  }

  // c_str() would cut the path at an embedded NUL, so such a path is refused rather than opening a
  // shorter one.
  const std::string model_path = config.model_path.native();
  if (!cvn::is_valid_utf8(model_path)) return cvn::unexpected(capi_error("model load: model path is not UTF-8: " + model_path));
  if (model_path.find('\0') != std::string::npos) {
    return cvn::unexpected(capi_error("model load: model path: path holds a NUL byte"));
  }
  auto engine = std::make_shared<capi_engine>();
  engine->lib = lib;
  engine->model = std::unique_ptr<llama_model, capi_model_free>(
      lib->llama_model_load_from_file(model_path.c_str(), lib->llama_model_default_params()), capi_model_free{lib});
  if (!engine->model) {
    return cvn::unexpected(capi_error("model load: llama_model_load_from_file failed for " + model_path));
  }
  engine->vocab = lib->llama_model_get_vocab(engine->model.get());
  const std::int32_t n_vocab = lib->llama_vocab_n_tokens(engine->vocab);
  if (n_vocab < 1) return cvn::unexpected(capi_error("model reports an empty vocabulary"));
  // Stored on the shared library object; the warmup check reads it.
  lib->vocab_size.store(n_vocab);

  const llama_token eos = lib->llama_vocab_eos(engine->vocab);
  // A negative id means the model has no end token, and eos stays empty.
  if (eos >= 0) engine->eos = eos;
  engine->kv_budget = config.kv_budget_bytes;
  engine->threads = config.n_threads;
  engine->n_ctx = config.n_ctx;
  engine->kv_cap = config.kv_cap_tokens.value_or(config.n_ctx);
  // For example, 0 becomes 1 and 100 becomes 32.
  engine->window = std::clamp<std::uint32_t>(config.batch_window_max, 1, max_window);
  engine->logits_on_sync = config.logits_on_sync;
  engine->warmup_on_load = config.warmup_on_load;
  // Computed once, so every handle of this engine reserves the same amount.
  engine->kv_estimate = kv_estimate(*lib, engine->model.get(), config.n_ctx);
  return capi_adapter{config, std::move(engine)};
}

asio::awaitable<runtime_result<capi_lease>> capi_load(std::shared_ptr<capi_engine> engine, std::string profile_id,
                                                      asio::thread_pool& pool) {
  // Refused before anything is reserved.
  if (profile_id.empty()) co_return cvn::unexpected(runtime_error::invalid_profile(""));
  auto& st = *engine->state;
  const std::uint64_t estimate = engine->kv_estimate;

  // The estimate is reserved at the check, so two loads racing cannot both
  // pass a budget that only one fits.
  std::uint64_t committed = st.committed_kv.load();
  for (;;) {
    // Tested as committed > budget − estimate so the sum cannot overflow; estimate > budget is
    // checked first so the subtraction cannot wrap. With a 1 GiB budget, 512 MiB estimate and 600
    // MiB committed, 600 > 512 refuses.
    if (engine->kv_budget && (estimate > *engine->kv_budget || committed > *engine->kv_budget - estimate)) {
      co_return cvn::unexpected(runtime_error::api(
          429, "kv_budget_exceeded",
          "loading another handle would commit ~" + std::to_string(estimate / 1024) + " KiB of KV (" +
              std::to_string(committed / 1024) + " KiB already committed across handles) over the " +
              std::to_string(*engine->kv_budget / 1024) + " KiB adapter budget"));
    }
    // On failure, committed is reloaded with the current value and the budget test runs again.
    if (st.committed_kv.compare_exchange_weak(committed, committed + estimate)) break;
  }

  // Taken after the reservation; a load that fails later still uses up its id.
  const std::uint64_t id = st.next_handle_id.fetch_add(1);
  const bool warmup = engine->warmup_on_load;
  runtime_result<std::shared_ptr<capi_handle>> created = cvn::unexpected(runtime_error::http(""));
  // A named call object: GCC 12 destroys a temporary closure inside a
  // co_await expression twice.
  auto create = [engine, profile_id, warmup]() { return create_handle(engine, profile_id, warmup); };
  // An exception from the blocking task becomes an http error, so the reservation is still given
  // back below.
  try {
    created = co_await run_blocking(pool, std::move(create));
  } catch (const std::exception& e) {
    created = cvn::unexpected(runtime_error::http(std::string("capi-adapter: load task failed: ") + e.what()));
  } catch (...) {
    created = cvn::unexpected(runtime_error::http("capi-adapter: load task failed: unknown exception"));
  }
  if (!created) {
    // The handle never took over the reservation, so it is returned here.
    st.committed_kv.fetch_sub(estimate);
    co_return cvn::unexpected(std::move(created.error()));
  }
  std::shared_ptr<capi_handle> h = std::move(*created);
  h->id = id;
  h->kv_reserved = estimate;  // from here the handle gives it back
  {
    poisoning_mutex::guard g(st.table_mu);
    // Returning here destroys h, whose destructor returns the reservation; the id never enters the
    // table.
    if (g.poisoned()) co_return cvn::unexpected(capi_poisoned());
    st.table.insert_or_assign(id, h);
  }
  // The lease holds the only strong reference; dropping it unloads the handle.
  co_return capi_lease{model_handle{std::move(profile_id), id}, std::move(h)};
}

// Two not_loaded cases: an id never inserted or already erased, and an entry whose handle is being
// destroyed but not yet erased.
runtime_result<std::shared_ptr<capi_handle>> lock_capi_state(const capi_engine& engine, const model_handle& id) {
  auto& st = *engine.state;
  poisoning_mutex::guard g(st.table_mu);
  if (g.poisoned()) return cvn::unexpected(capi_poisoned());
  auto it = st.table.find(id.handle);
  if (it == st.table.end()) return cvn::unexpected(runtime_error::not_loaded(id.handle));
  auto h = it->second.lock();
  if (!h) return cvn::unexpected(runtime_error::not_loaded(id.handle));
  return h;
}

runtime_result<bool> decode_span(capi_engine& engine, capi_handle_lock& lock, std::span<const std::int32_t> tokens,
                                 logits_mode mode) {
  auto& h = lock.handle();
  const auto& lib = *engine.lib;
  // No decode runs and logits_valid stays unchanged; the result only reports whether logits were
  // asked for.
  if (tokens.empty()) return mode != logits_mode::none;
  const auto refused = [] { return runtime_error::api(500, "decode_failed", "llama_decode rc=-1"); };
  if (tokens.size() > static_cast<std::size_t>(INT32_MAX) ||
      tokens.size() > static_cast<std::size_t>(h.batch_capacity)) {
    return cvn::unexpected(refused());
  }
  for (auto t : tokens) {
    if (t < 0) return cvn::unexpected(refused());
  }
  // Positions continue after the highest one in sequence 0. An empty cache reports -1, so the
  // first token lands at 0; with positions 0..4 cached, at 5.
  const llama_pos first = lib.llama_memory_seq_pos_max(h.memory, 0) + 1;
  const auto n = static_cast<std::int32_t>(tokens.size());
  h.batch.n_tokens = n;
  for (std::int32_t i = 0; i < n; ++i) {
    h.batch.token[i] = tokens[static_cast<std::size_t>(i)];
    h.batch.pos[i] = first + i;
    h.batch.n_seq_id[i] = 1;
    h.batch.seq_id[i][0] = 0;
    // all marks every token for logits, last only the final one, none no token.
    h.batch.logits[i] = mode == logits_mode::all || (mode == logits_mode::last && i == n - 1) ? 1 : 0;
  }
  const std::int32_t rc = lib.llama_decode(h.ctx, h.batch);
  if (rc != 0) {
    // A batch that failed part-way may have left some of its tokens in the
    // cache; cut back to the committed tokens so cache and list agree.
    lib.llama_memory_seq_rm(h.memory, 0, static_cast<llama_pos>(h.committed.size()), -1);
    h.logits_valid = false;
    return cvn::unexpected(runtime_error::api(500, "decode_failed", "llama_decode rc=" + std::to_string(rc)));
  }
  ++h.decodes;
  engine.state->decodes.fetch_add(1);
  h.logits_valid = mode != logits_mode::none;
  // Index of the batch's last token, e.g. 5 committed plus 3 decoded gives 7. committed itself is
  // not extended here; the caller does that.
  h.last_position = static_cast<std::uint32_t>(h.committed.size() + tokens.size() - 1);
  return h.logits_valid;
}

// Stores tokens per millisecond, e.g. 50 tokens in 250,000 µs gives 0.2. Zero tokens or a
// sub-microsecond duration leave the last value.
void record_decode_rate(capi_engine& engine, std::uint64_t tokens, std::chrono::nanoseconds took) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  if (tokens == 0 || us < 1) return;
  std::unique_lock lock(engine.state->throughput_mu);
  engine.state->throughput.decode_tokens_per_ms = static_cast<double>(tokens) / (static_cast<double>(us) / 1000.0);
}

// The counters are read one by one, so together they need not show one instant. Throughput is
// copied under the shared lock.
capi_engine_info engine_info(const capi_engine& engine) {
  capi_engine_info i;
  i.context_window = engine.n_ctx;
  i.window = engine.window;
  i.kv_cap_tokens = engine.kv_cap;
  i.kv_estimate_bytes = engine.kv_estimate;
  i.committed_kv_bytes = engine.state->committed_kv.load();
  i.decodes = engine.state->decodes.load();
  std::shared_lock lock(engine.state->throughput_mu);
  i.throughput = engine.state->throughput;
  return i;
}

}  // namespace cvn::runtime
