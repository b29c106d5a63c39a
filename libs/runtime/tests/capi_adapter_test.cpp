/*
 * Tests the C-API engine adapter against the tiny test model: registering a pinned engine bundle,
 * leasing model handles under a KV byte budget, syncing a handle's committed tokens, and verifying
 * draft windows. The fixture drives awaitable operations by spawning them on its own io_context
 * and running it until a result arrives; the blocking work runs on a two-thread pool. CapiVerify
 * first records the model's own six greedy tokens after an eight-token prompt, and its tests
 * compare verification against them.
 */
#include "cvn/runtime/capi_adapter.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cvn/runtime/capi_library.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::runtime {
namespace {

namespace fs = std::filesystem;
using ids = std::vector<std::uint32_t>;

// The tiny model: 2 layers, 4 heads, 4 KV heads, 64-wide embeddings. At a
// 512-token window one handle's KV estimate is 4 * 2 * 4 * 512 * 16 bytes.
constexpr std::uint64_t tiny_kv_estimate = 262'144;

// A pins check that accepts any bundle, so tests that are not about pinning skip real
// verification.
cvn::result<std::string, std::string> pinned(const fs::path&) { return std::string("test-tag"); }

capi_config tiny_config() {
  capi_config c;
  c.bundle_dir = testkit::engine_dir();
  c.model_path = testkit::tiny_model_path();
  c.n_ctx = 512;
  c.batch_window_max = 4;
  c.n_threads = testkit::tiny_model_threads;
  c.logits_on_sync = true;
  c.warmup_on_load = true;
  return c;
}

ids range(std::uint32_t from, std::uint32_t n) {
  ids out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

ids cat(ids a, const ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::int32_t> as_committed(const ids& v) { return {v.begin(), v.end()}; }

class CapiEngine : public ::testing::Test {
 protected:
  capi_adapter make(capi_config c = tiny_config()) {
    auto a = register_engine_bundle(c, pinned);
    // Throwing turns a failed registration into a test error carrying the error's text.
    if (!a) throw std::runtime_error(display_text(a.error()));
    return std::move(*a);
  }

  template <class T>
  T await(asio::awaitable<T> op) {
    std::optional<T> out;
    // An exception from the coroutine is rethrown from the completion handler, so it leaves
    // run_until instead of being dropped.
    asio::co_spawn(ioc_, std::move(op), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    // Gives up after 120 seconds rather than hanging when the operation never completes.
    if (!testkit::run_until(ioc_, [&] { return out.has_value(); }, std::chrono::seconds(120))) {
      throw std::runtime_error("operation did not finish");
    }
    return std::move(*out);
  }

  capi_lease load(const capi_adapter& a, std::string profile = "tiny") {
    auto l = await(capi_load(a.engine, std::move(profile), pool_));
    if (!l) throw std::runtime_error(display_text(l.error()));
    return std::move(*l);
  }

  asio::io_context ioc_;
  asio::thread_pool pool_{2};
};

TEST_F(CapiEngine, LoadsWarmsAndReleasesAHandleWithItsLastUser) {
  auto a = make();
  const auto info = engine_info(*a.engine);
  // The window reported mirrors batch_window_max from tiny_config.
  EXPECT_EQ(info.context_window, 512U);
  EXPECT_EQ(info.window, 4U);
  EXPECT_EQ(info.kv_estimate_bytes, tiny_kv_estimate);

  auto lease = load(a);
  // The first handle leased on this engine gets id 1.
  EXPECT_EQ(lease.id.handle, 1U);
  EXPECT_EQ(lease.id.profile_id, "tiny");
  {
    auto lock = lock_handle(*lease.handle);
    ASSERT_TRUE(lock);
    // The warm-up decoded and cleared: the first prefill decodes everything.
    EXPECT_TRUE(lock->committed().empty());
    EXPECT_FALSE(lock->logits_valid());
    EXPECT_EQ(lock->decodes(), 0U);
  }
  // The engine-wide decode count includes the warm-up decode, which the handle's own counter does
  // not.
  EXPECT_EQ(engine_info(*a.engine).decodes, 1U);
  EXPECT_EQ(engine_info(*a.engine).committed_kv_bytes, tiny_kv_estimate);

  // A second reference to the handle's state keeps its KV committed after the lease lets go. Only
  // dropping the last reference returns the bytes and makes the id unknown.
  auto second_ref = lock_capi_state(*a.engine, lease.id);
  ASSERT_TRUE(second_ref);
  lease.handle.reset();
  EXPECT_EQ(engine_info(*a.engine).committed_kv_bytes, tiny_kv_estimate);  // still in use
  second_ref->reset();
  EXPECT_EQ(engine_info(*a.engine).committed_kv_bytes, 0U);
  auto gone = lock_capi_state(*a.engine, lease.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), runtime_error::not_loaded(1));
}

TEST_F(CapiEngine, KeepsOneBundlePerProcess) {
  auto first = make();
  // The same directory written differently is the same bundle, with its own
  // model.
  auto c = tiny_config();
  c.bundle_dir = testkit::engine_dir() / ".";
  auto same = register_engine_bundle(c, pinned);
  ASSERT_TRUE(same) << display_text(same.error());
  EXPECT_NE(same->engine, first.engine);

  // A directory holding the fake libraries is a different bundle. It is refused while the first is
  // registered, and the error names both canonical paths.
  testkit::temp_dir other;
  fs::copy_file(CVN_FAKE_LLAMA_FULL, other / "libllama.so");
  fs::copy_file(CVN_FAKE_GGML, other / "libggml.so");
  c.bundle_dir = other.path();
  auto refused = register_engine_bundle(c, pinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            runtime_error::http("capi-adapter: a different engine bundle is already registered in this process (" +
                                fs::canonical(testkit::engine_dir()).string() +
                                "); ADR-031 \u00a72: exactly one pinned bundle per process \u2014 refusing " +
                                fs::canonical(other.path()).string()));
}

TEST_F(CapiEngine, NeverLoadsABundleThatFailsThePinsCheck) {
  testkit::temp_dir bundle;
  fs::copy_file(CVN_FAKE_LLAMA_FULL, bundle / "libllama.so");
  fs::copy_file(CVN_FAKE_GGML, bundle / "libggml.so");
  auto c = tiny_config();
  c.bundle_dir = bundle.path();
  auto got = register_engine_bundle(c, [](const fs::path&) -> cvn::result<std::string, std::string> {
    return cvn::unexpected(std::string("libllama.so: digest mismatch"));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), runtime_error::http("capi-adapter: pins check: libllama.so: digest mismatch"));
  // RTLD_NOLOAD returns null unless the library is already mapped, so a null handle shows the
  // refused bundle was never opened.
  void* h = ::dlopen((bundle / "libllama.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(h, nullptr);
  // Balances the reference dlopen adds when it finds the library mapped.
  if (h != nullptr) ::dlclose(h);
}

TEST_F(CapiEngine, ThePinnedBundleOfThisBuildPassesItsPinsAndACopyOfOtherFilesDoesNot) {
  // pinned_bundle_verifier checks the real bundle against this build's pins, and the copied fake
  // libraries fail it.
  auto a = register_engine_bundle(tiny_config(), pinned_bundle_verifier());
  ASSERT_TRUE(a) << display_text(a.error());

  testkit::temp_dir other;
  fs::copy_file(CVN_FAKE_LLAMA_FULL, other / "libllama.so");
  fs::copy_file(CVN_FAKE_GGML, other / "libggml.so");
  auto c = tiny_config();
  c.bundle_dir = other.path();
  auto refused = register_engine_bundle(c, pinned_bundle_verifier());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("capi-adapter: pins check: ", 0), 0U) << refused.error().text;
}

TEST_F(CapiEngine, TheLibrarysOwnLinesGoToItsLogFileNotToTheTerminal) {
  testkit::temp_dir d;
  const fs::path log = d / "logs" / "engine.log";
  set_capi_log_file(log);
  auto c = tiny_config();
  ::testing::internal::CaptureStderr();
  // Registration loads the model, so its log lines would show up in the captured stderr if they
  // reached the terminal.
  auto a = register_engine_bundle(c, pinned);
  const std::string terminal = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << display_text(a.error());
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Loading the model is what the library reports at length.
  EXPECT_NE(logged.find("llama_model_loader"), std::string::npos) << logged;
  EXPECT_EQ(terminal.find("llama_model_loader"), std::string::npos) << terminal;
}

TEST_F(CapiEngine, RefusesAModelItCannotLoad) {
  auto c = tiny_config();
  testkit::temp_dir d;
  // A path inside a fresh temp dir that was never created, so the model load fails.
  c.model_path = d / "missing.gguf";
  auto got = register_engine_bundle(c, pinned);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            runtime_error::http("capi-adapter: model load: llama_model_load_from_file failed for " + c.model_path.string()));
}

TEST_F(CapiEngine, BudgetBoundsTheLiveHandles) {
  auto c = tiny_config();
  // Room for exactly two handles of 256 KiB each.
  c.kv_budget_bytes = 2 * tiny_kv_estimate;
  auto a = make(c);
  auto one = load(a);
  auto two = load(a);
  // A third handle would bring the total to 768 KiB, over the 512 KiB budget, so it is refused
  // with status 429.
  auto over = await(capi_load(a.engine, "tiny", pool_));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), runtime_error::api(429, "kv_budget_exceeded",
                                             "loading another handle would commit ~256 KiB of KV (512 KiB already "
                                             "committed across handles) over the 512 KiB adapter budget"));
  // An empty profile name is refused with invalid_profile, not a budget error.
  auto empty = await(capi_load(a.engine, "", pool_));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), runtime_error::invalid_profile(""));

  // Letting a handle go gives its share back; refusals consumed no id.
  one = {};
  auto three = load(a);
  // Ids 1 and 2 were taken by the first two leases, so the next successful lease gets 3.
  EXPECT_EQ(three.id.handle, 3U);
}

TEST_F(CapiEngine, SyncReusesTheSharedPrefixAndCutsBackOnDivergence) {
  auto c = tiny_config();
  // With logits_on_sync off, only a sync that asks for logits makes them valid, which lets the
  // counts below show each decode.
  c.logits_on_sync = false;
  c.kv_cap_tokens = 1000;  // above the window, so the window check answers
  auto a = make(c);
  auto lease = load(a);
  auto lock = lock_handle(*lease.handle);
  ASSERT_TRUE(lock);
  auto& e = *a.engine;
  // Ten tokens, 100 through 109.
  const ids A = range(100, 10);

  ASSERT_TRUE(capi_sync_tokens(e, *lock, A, false));
  EXPECT_EQ(lock->decodes(), 1U);
  EXPECT_FALSE(lock->logits_valid());
  ASSERT_TRUE(capi_sync_tokens(e, *lock, A, false));
  EXPECT_EQ(lock->decodes(), 1U);  // nothing new
  ASSERT_TRUE(capi_sync_tokens(e, *lock, A, true));
  EXPECT_EQ(lock->decodes(), 2U);  // the last token again, for its logits
  EXPECT_TRUE(lock->logits_valid());
  ASSERT_TRUE(capi_sync_tokens(e, *lock, A, true));
  EXPECT_EQ(lock->decodes(), 2U);  // its logits are still there
  EXPECT_EQ(lock->committed(), as_committed(A));

  // B keeps A's first six tokens and then diverges with 500 and 501. One decode covers the two new
  // tokens after the cache is cut back to six.
  const ids B = cat(ids(A.begin(), A.begin() + 6), {500, 501});
  ASSERT_TRUE(capi_sync_tokens(e, *lock, B, false));
  EXPECT_EQ(lock->decodes(), 3U);
  EXPECT_EQ(lock->committed(), as_committed(B));

  const ids shorter(B.begin(), B.begin() + 4);
  ASSERT_TRUE(capi_sync_tokens(e, *lock, shorter, false));
  EXPECT_EQ(lock->decodes(), 3U);  // a proper prefix only cuts back
  EXPECT_EQ(lock->committed(), as_committed(shorter));
  EXPECT_GT(engine_info(e).throughput.prefill_tokens_per_ms, 0.0);

  auto empty = capi_sync_tokens(e, *lock, {}, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), runtime_error::malformed("sync of an empty token span"));
  // 513 tokens, one past the 512-token window.
  auto too_long = capi_sync_tokens(e, *lock, range(1, 513), false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(),
            runtime_error::api(400, "prompt_too_long", "513 tokens exceed the context window of 512"));
  // Refused syncs leave the committed tokens untouched.
  EXPECT_EQ(lock->committed(), as_committed(shorter));
}

TEST_F(CapiEngine, SyncRefusesMoreThanTheKvCap) {
  auto c = tiny_config();
  // A cap of 8 tokens, under the 512-token window, so the cap check answers for 9 tokens.
  c.kv_cap_tokens = 8;
  auto a = make(c);
  auto lease = load(a);
  auto lock = lock_handle(*lease.handle);
  auto got = capi_sync_tokens(*a.engine, *lock, range(1, 9), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), runtime_error::api(429, "kv_budget_exceeded",
                                            "9 tokens exceed the per-handle KV cap of 8 (context window 512); the "
                                            "session must not accumulate unbounded KV"));
}

class CapiVerify : public CapiEngine {
 protected:
  void SetUp() override {
    adapter_ = make();
    lease_ = load(adapter_);
    // The model's own greedy continuation of the prompt, one token a step.
    auto lock = lock_handle(*lease_.handle);
    ids prefix = prompt_;
    // Six steps with an empty draft, each accepting nothing and returning the model's next token
    // as the replacement.
    for (int i = 0; i < 6; ++i) {
      auto out = capi_verify_window(*adapter_.engine, *lock, prefix, {}, greedy_);
      ASSERT_TRUE(out) << display_text(out.error());
      ASSERT_TRUE(out->accepted.empty());
      ASSERT_TRUE(out->replacement) << "the tiny model ended generation";
      greedy_ids_.push_back(*out->replacement);
      prefix.push_back(*out->replacement);
    }
  }
  // The first n recorded greedy tokens.
  ids first(std::size_t n) const { return ids(greedy_ids_.begin(), greedy_ids_.begin() + static_cast<long>(n)); }

  capi_adapter adapter_;
  capi_lease lease_;
  const ids prompt_ = range(100, 8);
  ids greedy_ids_;
  // The seedless greedy sampling settings the tests verify against.
  engine_sampling greedy_{std::nullopt, 0.0F, 1.0F, 40};
};

TEST_F(CapiVerify, AcceptsTheModelsOwnContinuationWithABonusToken) {
  auto lock = lock_handle(*lease_.handle);
  auto& e = *adapter_.engine;
  // Neutral defaults verify greedily, exactly as temperature 0.
  for (const auto& sampling : {greedy_, engine_sampling{}}) {
    auto out = capi_verify_window(e, *lock, prompt_, first(4), sampling);
    ASSERT_TRUE(out) << display_text(out.error());
    // Four correct draft tokens are all accepted, and the model's fifth token comes back as the
    // bonus replacement. The committed tokens then end with the last accepted one.
    EXPECT_EQ(*out, (verify_outcome{first(4), greedy_ids_[4]}));
    EXPECT_EQ(lock->committed(), as_committed(cat(prompt_, first(4))));
    EXPECT_TRUE(lock->logits_valid());
  }
  // The next round's prefix ends with the bonus token: the sync decodes
  // nothing and the one batch holds the bonus token and the new window.
  const auto before = lock->decodes();
  // The prefix now ends with the bonus token greedy_ids_[4], and the draft is the model's sixth
  // token.
  auto next = capi_verify_window(e, *lock, cat(prompt_, first(5)), ids{greedy_ids_[5]}, greedy_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->accepted, ids{greedy_ids_[5]});
  EXPECT_EQ(lock->decodes(), before + 1);
}

TEST_F(CapiVerify, AcceptsExactlyThePrefixBeforeTheFirstWrongToken) {
  auto lock = lock_handle(*lease_.handle);
  auto& e = *adapter_.engine;
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ids window = first(4);
    // Position k gets 7, or 8 when the model's own token there is 7, so it never matches the
    // model's token.
    window[k] = greedy_ids_[k] == 7 ? 8 : 7;
    auto out = capi_verify_window(e, *lock, prompt_, window, greedy_);
    ASSERT_TRUE(out) << display_text(out.error());
    // Tokens before k are accepted and the model's own token at k replaces the wrong one. The
    // cache is cut back to the accepted prefix and holds no valid logits.
    EXPECT_EQ(*out, (verify_outcome{first(k), greedy_ids_[k]}));
    EXPECT_EQ(lock->committed(), as_committed(cat(prompt_, first(k))));
    EXPECT_FALSE(lock->logits_valid());
  }
}

TEST_F(CapiVerify, VerifiesADraftAfterAOneTokenPrefix) {
  auto lock = lock_handle(*lease_.handle);
  auto& e = *adapter_.engine;
  // The model's own two tokens after the single token 100.
  ids prefix{100};
  for (int i = 0; i < 2; ++i) {
    auto next = capi_verify_window(e, *lock, prefix, ids{}, greedy_);
    ASSERT_TRUE(next && next->replacement);
    prefix.push_back(*next->replacement);
  }
  const ids draft(prefix.begin() + 1, prefix.end());
  // The cache holds the longer prompt, of which the verification may keep
  // nothing past the single prefix token.
  ASSERT_TRUE(capi_verify_window(e, *lock, prompt_, ids{}, greedy_));
  // The cache is cut back to the one shared token before the two-token draft is checked.
  auto got = capi_verify_window(e, *lock, ids{100}, draft, greedy_);
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(got->accepted, draft);
  EXPECT_EQ(lock->committed(), as_committed(prefix));
  // Five draft tokens exceed the four-token window set by batch_window_max.
  auto wide = capi_verify_window(e, *lock, prompt_, range(1, 5), greedy_);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().code, "window_too_long");
}

TEST_F(CapiVerify, PrefillAndVerifyRunOnThePoolUnderTheHandleLock) {
  const ids prompt{100, 200, 300, 400, 500, 600, 700, 800};
  auto span = await(capi_prefill(adapter_.engine, lease_.id, prompt, pool_));
  ASSERT_TRUE(span) << display_text(span.error());
  // python3: sha256(b"".join(struct.pack("<I", t) for t in prompt))
  EXPECT_EQ(*span, (prefix_span{"ee94e2abcf474c1fc5738e8c77f8f01338c63a3dbb6f1c94d78f9f7e109630b0", 0, 8}));

  const auto before = engine_info(*adapter_.engine).decodes;
  // Extending the prompt by two tokens reuses the first eight, so the span grows to end at 10.
  auto longer = await(capi_prefill(adapter_.engine, lease_.id, cat(prompt, {900, 901}), pool_));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->start, 0U);
  EXPECT_EQ(longer->end, 10U);
  EXPECT_EQ(engine_info(*adapter_.engine).decodes, before + 1);  // only the extension

  auto verified = await(capi_verify_task(adapter_.engine, lease_.handle, prompt_, first(2), greedy_, pool_));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->accepted, first(2));

  auto empty = await(capi_prefill(adapter_.engine, lease_.id, {}, pool_));
  EXPECT_EQ(empty.error(), runtime_error::malformed("prefill of empty token span"));
  // Handle id 99 was never leased, so the error reports not_loaded with that id.
  auto unknown = await(capi_prefill(adapter_.engine, model_handle{"tiny", 99}, prompt, pool_));
  EXPECT_EQ(unknown.error(), runtime_error::not_loaded(99));
}

TEST_F(CapiVerify, AFailureUnderTheHandleLockPoisonsIt) {
  try {
    // Throwing while the lock guard is alive poisons the handle, and both later pool operations
    // report it.
    auto lock = lock_handle(*lease_.handle);
    throw std::runtime_error("failed while holding the handle");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = runtime_error::http("capi-adapter: state lock poisoned");
  EXPECT_EQ(await(capi_prefill(adapter_.engine, lease_.id, prompt_, pool_)).error(), poisoned);
  EXPECT_EQ(await(capi_verify_task(adapter_.engine, lease_.handle, prompt_, first(1), greedy_, pool_)).error(),
            poisoned);
}

TEST_F(CapiEngine, RecordsTheDecodeRate) {
  auto a = make();
  // 5 tokens over 2 ms records 2.5 tokens per ms.
  record_decode_rate(*a.engine, 5, std::chrono::milliseconds(2));
  EXPECT_EQ(engine_info(*a.engine).throughput.decode_tokens_per_ms, 2.5);
  // A zero token count and a duration under one millisecond both leave the recorded rate
  // unchanged.
  record_decode_rate(*a.engine, 0, std::chrono::milliseconds(2));
  record_decode_rate(*a.engine, 5, std::chrono::nanoseconds(999));
  EXPECT_EQ(engine_info(*a.engine).throughput.decode_tokens_per_ms, 2.5);
}

}  // namespace
}  // namespace cvn::runtime
