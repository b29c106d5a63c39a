#include "cvn/desktop/updates/updater_loop.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using telemetry::telemetry_level;
using ctx_ptr = std::shared_ptr<const updater_context>;

void record(const ctx_ptr& ctx, telemetry_level level, std::string_view event,
            std::initializer_list<telemetry::event_field> fields) {
  if (ctx->telemetry) ctx->telemetry->record_event(level, event, fields);
}

// An exception that escaped a call of the facility, as its failure.
update_error fault_of(const std::exception& e) {
  return update_error::of(update_errc::fault, e.what());
}

// A blocking call of the facility that turns an escaped exception into a
// failure, so that no fault of one cycle ends the loop.
template <class T>
struct guarded_call {
  std::function<result<T, update_error>()> call;
  result<T, update_error> operator()() const {
    try {
      return call();
    } catch (const std::exception& e) {
      return unexpected(fault_of(e));
    } catch (...) {
      return unexpected(update_error::of(update_errc::unknown_fault));
    }
  }
};

enum class race_event { done, cap, timeout };

// One download racing its cap and its time limit. The chunk callback runs on
// the blocking pool's thread that drives the transfer; the cycle reads the
// outcome on its executor. `mu` guards everything but the queues' own
// thread-safe ends.
struct download_race {
  std::mutex mu;
  bool settled = false;  // the cycle took an outcome: the callback stops the transfer
  progress_gate gate;
  queue_sender<update_progress> progress;
  queue_sender<race_event> wake;
  // Atomic as well as guarded: the cycle reads it for the final size check.
  std::atomic<std::uint64_t> received{0};
  std::optional<std::uint64_t> cap_count;  // the first count over the cap; the signal goes once
  std::optional<result<std::string, update_error>> done;

  bool on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
    std::lock_guard l(mu);
    if (settled) return false;
    const std::uint64_t n = received.fetch_add(length) + length;
    if (n > update_download_cap_bytes) {
      if (!cap_count) {
        cap_count = n;
        wake.push(race_event::cap);
      }
      return false;  // nothing more is wanted of this transfer
    }
    if (gate.should_send(n, total)) progress.push({n, total});
    return true;
  }
};

// The outcome of a download: the verified bytes or why there are none.
using download_outcome = result<std::string, download_failure>;

download_outcome resolve(download_race& race, race_event first) {
  const auto too_large = [](std::uint64_t n) {
    return unexpected(download_failure{download_failure_kind::too_large, n, {}});
  };
  // A download that finished as the limit passed keeps its own outcome.
  if (first == race_event::cap && race.cap_count) return too_large(*race.cap_count);
  if (first == race_event::timeout && !race.done) {
    return unexpected(download_failure{download_failure_kind::timeout, 0, {}});
  }
  if (!race.done) return unexpected(download_failure{download_failure_kind::failed, 0, "no outcome"});
  const std::uint64_t n = race.received.load();
  if (n > update_download_cap_bytes) return too_large(n);
  // download_failure belongs to core, below this feature, and holds the
  // failure as the text the status and the log show.
  if (!*race.done) {
    return unexpected(
        download_failure{download_failure_kind::failed, 0, display_text(race.done->error())});
  }
  return std::move(**race.done);
}

// Runs one download against its cap and time limit, feeding `progress`.
asio::awaitable<download_outcome> race_download(ctx_ptr ctx, std::shared_ptr<self_updater> updater,
                                                queue_sender<update_progress> progress) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<download_race>();
  auto [wake_tx, wake_rx] = make_async_queue<race_event>();
  race->progress = std::move(progress);
  race->wake = std::move(wake_tx);

  auto timer = std::make_shared<asio::steady_timer>(ex, ctx->download_limit);
  timer->async_wait([race](boost::system::error_code ec) {
    if (!ec) race->wake.push(race_event::timeout);
  });
  asio::post(*ctx->blocking_pool, [race, updater] {
    const self_updater::chunk_fn on_chunk = [race](std::uint64_t length, std::optional<std::uint64_t> total) {
      return race->on_chunk(length, total);
    };
    guarded_call<std::string> call{[&] { return updater->download(on_chunk); }};
    auto r = call();
    std::lock_guard l(race->mu);
    race->done = std::move(r);
    race->wake.push(race_event::done);
  });

  auto first = co_await wake_rx.next();
  timer->cancel();
  std::lock_guard l(race->mu);
  race->settled = true;
  // Closing the channel here lets the progress task end even while a
  // transfer cut off by the limit is still winding down on the pool.
  race->progress.finish();
  co_return resolve(*race, first.value_or(race_event::timeout));
}

}  // namespace

asio::awaitable<void> set_updater_status(ctx_ptr ctx, updater_status_change change) {
  auto guard = co_await ctx->state_mutex->lock();
  apply_updater_change(*ctx->status, change);
}

asio::awaitable<void> updater_progress_task(ctx_ptr ctx, queue_receiver<update_progress> progress) {
  for (;;) {
    auto next = co_await progress.next();
    if (!next) co_return;
    auto change = updater_status_change::progress(next->downloaded, next->total);
    co_await set_updater_status(ctx, std::move(change));
  }
}

before_exit_hook updater_before_exit(std::shared_ptr<telemetry::telemetry> telemetry,
                                     std::function<std::uint64_t()> close_engine_jobs) {
  return [telemetry = std::move(telemetry), close = std::move(close_engine_jobs)] {
    const std::uint64_t closed =
        close ? close() : runtime::engine_job_registry::instance().close_engine_jobs();
    const std::string count = std::to_string(closed);
    if (telemetry) telemetry->record_event(telemetry_level::info, "updater.before_exit", {{"jobs_closed", count}});
  };
}

asio::awaitable<void> updater_check_and_install(ctx_ptr ctx) {
  co_await set_updater_status(ctx, updater_status_change::checking());

  bool hook_ran = false;
  auto hook_flag = std::make_shared<std::atomic<bool>>(false);
  auto before_exit = updater_before_exit(ctx->telemetry, ctx->close_engine_jobs);
  auto built = [&]() -> result<std::shared_ptr<self_updater>, update_error> {
    try {
      return ctx->make_updater([before_exit, hook_flag] {
        hook_flag->store(true);
        before_exit();
      });
    } catch (const std::exception& e) {
      return unexpected(fault_of(e));
    }
  }();
  if (!built) {
    const std::string e = display_text(built.error());
    record(ctx, telemetry_level::warn, "updater.unavailable", {{"detail", e}});
    co_await set_updater_status(ctx, updater_status_change::check_failed("updater unavailable: " + e));
    co_return;
  }
  std::shared_ptr<self_updater> updater = std::move(*built);

  guarded_call<std::optional<std::string>> check{[updater] { return updater->check(); }};
  auto checked = co_await run_blocking(*ctx->blocking_pool, std::move(check));
  if (!checked) {
    const std::string e = display_text(checked.error());
    record(ctx, telemetry_level::warn, "updater.check", {{"result", "failed"}, {"detail", e}});
    co_await set_updater_status(ctx, updater_status_change::check_failed(e));
    co_return;
  }
  if (!*checked) {
    record(ctx, telemetry_level::info, "updater.check", {{"result", "up_to_date"}});
    co_await set_updater_status(ctx, updater_status_change::up_to_date());
    co_return;
  }
  const std::string version = **checked;
  record(ctx, telemetry_level::info, "updater.check", {{"result", "available"}, {"version", version}});
  co_await set_updater_status(ctx, updater_status_change::available(version));

  // The progress task owns the receiving end; the download's race holds the
  // sending end and closes it when the outcome is taken.
  auto [progress_tx, progress_rx] = make_async_queue<update_progress>();
  auto [ended_tx, ended_rx] = make_async_queue<bool>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, updater_progress_task(ctx, std::move(progress_rx)),
                 [ended = std::make_shared<queue_sender<bool>>(std::move(ended_tx))](std::exception_ptr) {
                   ended->finish();
                 });
  auto outcome = co_await race_download(ctx, updater, std::move(progress_tx));
  (void)co_await ended_rx.next();  // every progress change of this download is applied

  if (!outcome) {
    const download_failure& f = outcome.error();
    const std::string detail = f.event_detail();
    record(ctx, telemetry_level::warn, "updater.download", {{"version", version}, {"detail", detail}});
    co_await set_updater_status(ctx, updater_status_change::install_failed(f.text()));
    co_return;
  }

  record(ctx, telemetry_level::info, "updater.install", {{"version", version}});
  guarded_call<void> prepare{[updater, release = std::make_shared<std::string>(std::move(*outcome))] {
    return updater->prepare(std::move(*release));
  }};
  auto prepared = co_await run_blocking(*ctx->blocking_pool, std::move(prepare));
  if (prepared) {
    co_await set_updater_status(ctx, updater_status_change::ready());
    guarded_call<void> install{[updater] { return updater->install(); }};
    auto installed = co_await run_blocking(*ctx->blocking_pool, std::move(install));
    if (installed) co_return;  // reached only where the end of the program is replaced
    prepared = std::move(installed);
    hook_ran = hook_flag->load();
  }
  const std::string e = display_text(prepared.error());
  record(ctx, telemetry_level::warn, "updater.install", {{"version", version}, {"detail", e}});
  co_await set_updater_status(ctx, updater_status_change::install_failed("install: " + e));
  if (hook_ran && ctx->stop_hosting) co_await ctx->stop_hosting();
}

asio::awaitable<void> updater_loop(ctx_ptr ctx) {
  const auto flag = ctx->env("CVN_NO_AUTOUPDATE");
  if (flag && *flag == "1") {
    auto guard = co_await ctx->state_mutex->lock();
    *ctx->status = updater_status::disabled();  // directly, not through the table
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Each tick is due one interval after the one before, so ticks missed
  // while a cycle ran long come at once, one after the other.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    due += ctx->check_interval;
    co_await updater_check_and_install(ctx);
    bool ready = false;
    {
      auto guard = co_await ctx->state_mutex->lock();
      ready = ctx->status->phase == update_phase::ready;
    }
    if (ready) co_return;
  }
}

}  // namespace cvn::desktop
