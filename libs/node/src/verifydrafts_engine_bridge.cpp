#include "cvn/node/verifydrafts_engine_bridge.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "cvn/types/run_blocking.hpp"

namespace cvn::node {

namespace {

using runtime::runtime_error;

runtime::engine_sampling sampling_of(const session::generation_params& p) {
  return runtime::engine_sampling{p.seed, p.temperature, p.top_p, p.top_k};
}

}  // namespace

capi_verify_bridge::capi_verify_bridge(std::shared_ptr<runtime::capi_engine> engine, runtime::capi_lease lease,
                                       engine_backend backend, asio::thread_pool& pool)
    : engine_(std::move(engine)),
      lease_(std::move(lease)),
      backend_(backend),
      pool_(&pool),
      window_(runtime::engine_info(*engine_).window),
      context_window_(runtime::engine_info(*engine_).context_window) {}

capi_verify_bridge::~capi_verify_bridge() {
  if (!lease_.handle) return;
  // Freeing a context is engine-library work: it goes to the blocking pool,
  // never onto the thread that happened to drop the last reference.
  try {
    asio::post(*pool_, [handle = std::move(lease_.handle)]() mutable { handle.reset(); });
  } catch (...) {
    // Could not queue the release (out of memory): the handle was freed here.
  }
}

asio::awaitable<runtime::runtime_result<void>> capi_verify_bridge::prefill(std::vector<std::uint32_t> prompt) {
  auto self = shared_from_this();
  auto guard = co_await session_.lock();
  auto task = runtime::capi_prefill(engine_, lease_.id, prompt, *pool_);
  auto done = co_await std::move(task);
  if (!done) co_return unexpected(std::move(done.error()));
  confirmed_ = std::move(prompt);
  pending_.reset();
  ended_ = false;
  co_return runtime::runtime_result<void>{};
}

asio::awaitable<runtime::runtime_result<window_verdict>> capi_verify_bridge::verify_window(
    std::vector<std::uint32_t> draft, session::generation_params params) {
  auto self = shared_from_this();
  const std::size_t n = draft.size();
  // Both refusals cost no engine time and do not wait behind another window.
  if (n == 0) co_return unexpected(runtime_error::malformed(std::string(verify_empty_window_text)));
  if (n > window_) {
    co_return unexpected(runtime_error::api(413, "payload_too_large",
                                            "draft window " + std::to_string(n) +
                                                " exceeds the engine's disclosed batch_window_max " +
                                                std::to_string(window_) + " (before any engine work)"));
  }

  auto guard = co_await session_.lock();
  if (ended_) co_return unexpected(runtime_error::malformed(std::string(verify_after_end_text)));
  if (confirmed_.empty()) co_return unexpected(runtime_error::malformed(std::string(verify_before_prefill_text)));
  const std::size_t c = confirmed_.size();
  // The batch holds the last confirmed token, the draft and one position for
  // the token after it.
  if (c + n + 1 >= context_window_) {
    co_return unexpected(runtime_error::api(400, "prompt_too_long",
                                            "prefix " + std::to_string(c) + " + draft " + std::to_string(n) +
                                                " exceed the context window of " + std::to_string(context_window_)));
  }
  // A verdict still pending belongs to a round that ended uncommitted; the
  // engine's sync below cuts its tokens away.
  pending_.reset();

  const auto started = std::chrono::steady_clock::now();
  auto task =
      runtime::capi_verify_task(engine_, lease_.handle, confirmed_, std::move(draft), sampling_of(params), *pool_);
  auto outcome = co_await std::move(task);
  if (!outcome) co_return unexpected(std::move(outcome.error()));

  const auto accepted = static_cast<std::uint32_t>(outcome->accepted.size());
  // The correction is counted whether or not one came: the pass decoded it.
  runtime::record_decode_rate(*engine_, std::uint64_t{accepted} + 1, std::chrono::steady_clock::now() - started);
  pending p;
  p.tokens = std::move(outcome->accepted);
  if (outcome->replacement) {
    p.tokens.push_back(*outcome->replacement);
  } else {
    p.ends = true;
  }
  pending_ = std::move(p);
  co_return window_verdict{accepted, outcome->replacement};
}

asio::awaitable<bool> capi_verify_bridge::commit_verdict() {
  auto self = shared_from_this();
  auto guard = co_await session_.lock();
  if (!pending_) co_return false;
  confirmed_.insert(confirmed_.end(), pending_->tokens.begin(), pending_->tokens.end());
  if (pending_->ends) ended_ = true;
  pending_.reset();
  co_return true;
}

asio::awaitable<void> capi_verify_bridge::discard_verdict() {
  auto self = shared_from_this();
  auto guard = co_await session_.lock();
  if (!pending_) co_return;
  pending_.reset();
  // The verification left the accepted draft tokens in the engine's memory;
  // a sync to the confirmed tokens cuts them away.
  auto cut = [engine = engine_, handle = lease_.handle, tokens = confirmed_]() -> runtime::runtime_result<void> {
    auto lock = runtime::lock_handle(*handle);
    if (!lock) return unexpected(std::move(lock.error()));
    return runtime::capi_sync_tokens(*engine, *lock, tokens, false);
  };
  try {
    (void)co_await run_blocking(*pool_, std::move(cut));
  } catch (const std::exception&) {
    // The next window's sync brings the engine to the confirmed tokens.
  }
}

asio::awaitable<void> capi_verify_bridge::settle_verdict(std::vector<std::uint32_t> committed) {
  auto self = shared_from_this();
  if (committed.empty()) {
    co_await discard_verdict();
    co_return;
  }
  auto guard = co_await session_.lock();
  if (pending_ && pending_->tokens == committed) {
    if (pending_->ends) ended_ = true;
  }
  // Otherwise the engine's memory still holds this engine's own verdict; the
  // next window's sync reuses the common prefix and decodes the rest.
  confirmed_.insert(confirmed_.end(), committed.begin(), committed.end());
  pending_.reset();
}

engine_disclosure capi_verify_bridge::disclosure() const { return {backend_, true, window_}; }

asio::awaitable<std::vector<std::uint32_t>> capi_verify_bridge::confirmed() {
  auto self = shared_from_this();
  auto guard = co_await session_.lock();
  co_return confirmed_;
}

}  // namespace cvn::node
