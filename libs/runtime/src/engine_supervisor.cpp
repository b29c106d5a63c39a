/*
 * Starts an inference engine as a supervised child process on a loopback port and waits until it
 * answers health checks. start_supervised_engine resolves the pinned build, picks a port and a
 * token, spawns engine_supervisor_task with co_spawn, then polls /health until success, node
 * shutdown, supervisor give-up or the health timeout, and finally reads the model vocabulary on a
 * blocking pool. The supervisor task launches the engine and restarts it after each unexpected end
 * until the restart budget is spent. It reports giving up once, through a broadcast cell whose
 * receiver is handed back to the caller. With the shutdown callback it shares only a mutex-guarded
 * pointer and stop flag, which the callback uses to kill the running engine's process group.
 */
#include "cvn/runtime/engine_supervisor.hpp"

#include <sys/wait.h>

#include <mutex>

#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/runtime/engine_process.hpp"
#include "cvn/types/http_status.hpp"
#include "cvn/types/random.hpp"
#include "cvn/types/run_blocking.hpp"
#include "loopback_http.hpp"

namespace cvn::runtime {
namespace {

// waited_ms is left at 0 here because only a health timeout fills it, and display_text reads it
// only for that kind.
engine_start_error start_error(engine_start_errc kind, std::string text) { return {kind, std::move(text), 0}; }

// "exit status: 1", "signal: 9", as the events show how an engine ended.
std::string wait_outcome_text(const cvn::result<int, std::error_code>& status) {
  if (!status) return "wait error: " + status.error().message();
  if (WIFEXITED(*status)) return "exit status: " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal: " + std::to_string(WTERMSIG(*status));
  // Reached for a status that is neither a normal exit nor a signal death, so the raw number is
  // shown.
  return "wait status: " + std::to_string(*status);
}

// What the supervisor and the shutdown callback share. The callback runs on
// whichever thread sends or closes the signal; it only signals the process
// through its pidfd, which is safe from any thread.
struct supervisor_shared {
  std::mutex mu;
  launched_process* current = nullptr;  // the running engine, under mu
  bool stop = false;                    // a new value was sent or the cell closed, under mu
};

// Everything the supervisor task owns; it is moved into the coroutine at spawn, so nothing here is
// shared with the starter afterwards.
struct supervisor_args {
  engine_settings settings;
  std::uint16_t port = 0;
  std::string token;
  shutdown_receiver shutdown;
  std::shared_ptr<engine_events> events;
  engine_job_registry* jobs = nullptr;
  // Sent once when the supervisor gives up; closes with the task.
  broadcast_sender<std::optional<engine_give_up>> gave_up;
  std::function<asio::awaitable<cvn::result<int, std::error_code>>(launched_process&)> wait_exit;
};

// The give-up record of an engine that ended: how, from its wait status.
void note_exit(engine_give_up& g, const cvn::result<int, std::error_code>& status) {
  // ends counts every end, the last one included; both outcomes are cleared first so a failed wait
  // leaves neither set rather than a stale value from an earlier end.
  ++g.ends;
  g.last_exit_status.reset();
  g.last_signal.reset();
  if (!status) return;
  if (WIFEXITED(*status)) g.last_exit_status = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) g.last_signal = WTERMSIG(*status);
}

void warn(const std::shared_ptr<engine_events>& events, std::string_view event,
          std::vector<std::pair<std::string, std::string>> fields) {
  if (events) events->warn(event, std::move(fields));
}

// Returns once `proc` has been reaped, with its wait status, or with the
// error of a reap that found it no longer this program's child (then it has
// ended and was reaped elsewhere). What `wait` returns is only a reason to
// look: an engine still running after it is waited for again, so that it
// is never left behind unsupervised, nor joined by a second engine on its
// port. After a failed wait the next waits come at the restart pause.
asio::awaitable<cvn::result<int, std::error_code>> until_reaped(
    launched_process& proc,
    const std::function<asio::awaitable<cvn::result<int, std::error_code>>(launched_process&)>& wait,
    asio::steady_timer& pause) {
  for (;;) {
    auto said = co_await wait(proc);
    // try_reap decides, not the wait result: an error means the process is no longer this
    // program's child, an empty value means it still runs, a value is its wait status.
    auto now = proc.try_reap();
    if (!now) co_return unexpected(now.error());
    if (*now) co_return **now;
    // Only a failed wait is followed by the pause; a wait that returned while the engine still
    // runs is simply repeated at once.
    if (!said) {
      pause.expires_after(engine_restart_pause);
      boost::system::error_code ec;
      // A cancelled or failed timer is ignored through redirect_error and the loop just waits
      // again.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::awaitable<void> engine_supervisor_task(supervisor_args args) {
  // Held by both the callback and the task through shared_ptr, so the state outlives whichever of
  // them ends last.
  auto shared = std::make_shared<supervisor_shared>();
  auto watch = args.shutdown.on_change([shared] {
    std::lock_guard lock(shared->mu);
    shared->stop = true;
    // With no engine running, the flag alone is left set: the next launch is killed right after
    // registration, or the task leaves after its restart pause.
    if (shared->current != nullptr) shared->current->kill_group();
  });
  // The engine gets the token through its environment; the memory cap here is replaced before each
  // launch.
  launch_spec spec{args.settings.engine_binary, engine_arguments(args.settings, args.port),
                   {{"LLAMA_API_KEY", args.token}}, args.jobs->memory_cap()};
  // This counts restarts, not launches: a budget of 3 allows 4 launches in all.
  std::uint32_t restarts_left = engine_restart_budget;
  engine_give_up record;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Read again on each pass so a cap changed in the job registry applies to every restart.
    spec.memory_cap_bytes = args.jobs->memory_cap();
    auto launched = co_await launch_process(spec);
    // A spawn failure gives up at once; it does not use the restart budget.
    if (!launched) {
      warn(args.events, "engine.spawn_failed",
           {{"code", "spawn"},
            {"detail", display_text(start_error(engine_start_errc::spawn,
                                                args.settings.engine_binary.string() + ": " +
                                                    os_error_text(launched.error().value())))}});
      record.code = engine_give_up_code::spawn_failed;
      record.spawn_error = launched.error();
      args.gave_up.send(std::move(record));
      co_return;
    }
    launched_process& proc = *launched;
    const auto pid = static_cast<std::uint32_t>(proc.pid());
    // A failed job assignment is only reported; the engine keeps running outside the job.
    if (auto a = args.jobs->assign_to_job(pid); !a) {
      warn(args.events, "engine.job_assign_failed", {{"pid", std::to_string(pid)}, {"detail", display_text(a.error())}});
    }
    {
      std::lock_guard lock(shared->mu);
      // Publishing the process and checking the flag under one lock covers a shutdown that arrived
      // between launch and registration, which the callback could not have killed.
      shared->current = &proc;
      if (shared->stop) proc.kill_group();
    }
    auto status = co_await until_reaped(proc, args.wait_exit, pause);
    bool stopping = false;
    {
      std::lock_guard lock(shared->mu);
      // Cleared before proc leaves scope at the end of this pass, so the callback never reaches a
      // destroyed process.
      shared->current = nullptr;
      stopping = shared->stop;
    }
    // A stop by the node sends no give-up record, so the receiver stays empty.
    if (stopping || args.shutdown.value()) co_return;  // stopped by the node: no event
    note_exit(record, status);
    // With a budget of 3, the first three ends leave 2, 1 and 0 restarts; the fourth end gives up
    // with ends at 4.
    if (restarts_left == 0) {
      record.code = engine_give_up_code::restart_budget_exhausted;
      warn(args.events, "engine.exited",
           {{"code", std::string(wire_name(record.code))}, {"status", wait_outcome_text(status)}});
      args.gave_up.send(std::move(record));
      co_return;
    }
    --restarts_left;
    warn(args.events, "engine.restarting",
         {{"restarts_left", std::to_string(restarts_left)}, {"status", wait_outcome_text(status)}});
    pause.expires_after(engine_restart_pause);
    boost::system::error_code ec;
    // The timer error is ignored; the stop flag below is what ends the wait early in effect.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(shared->mu);
      // A stop that came during the pause, with no engine to kill, ends the task here before
      // another launch.
      if (shared->stop) co_return;
    }
  }
}

// The blocking pool of starts whose caller names none (tests, benchmarks).
asio::thread_pool& fallback_pool() {
  // One static thread, created on first use and kept for the life of the program.
  static asio::thread_pool pool(1);
  return pool;
}

// Truncates toward zero: a duration of 1999999 ns reports 1 ms.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::vector<std::string> engine_arguments(const engine_settings& s, std::uint16_t port) {
  std::vector<std::string> args = {"--host", "127.0.0.1",        "--port", std::to_string(port),
                                   "-m",     s.engine_model.string(), "-c",     std::to_string(s.ctx_size),
                                   "-np",    std::to_string(engine_sequences), "--no-webui"};
  if (s.threads) {
    args.emplace_back("-t");
    args.push_back(std::to_string(*s.threads));
  }
  if (s.gpu_layers) {
    args.emplace_back("-ngl");
    args.push_back(std::to_string(*s.gpu_layers));
  }
  return args;
}

// Binding to port 0 lets the kernel choose a free loopback port, which is read back; the acceptor
// closes on return so the engine can bind that port.
cvn::result<std::uint16_t, engine_start_error> pick_free_loopback_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (ec) return unexpected(start_error(engine_start_errc::io, ec.message()));
  const auto port = acceptor.local_endpoint(ec).port();
  if (ec) return unexpected(start_error(engine_start_errc::io, ec.message()));
  return port;
}

cvn::result<std::string, engine_start_error> new_engine_token() {
  // Only a failure of the random source is reported, as an io error.
  auto token = cvn::random_hex(16);
  if (!token) return unexpected(start_error(engine_start_errc::io, "the system random source failed"));
  return std::move(*token);
}

asio::awaitable<cvn::result<supervised_engine, engine_start_error>> start_supervised_engine(
    engine_settings settings, shutdown_receiver shutdown, engine_start_options options) {
  std::optional<std::string> variant;
  // The cpu backend names no variant; any other backend is looked up as a variant of the pinned
  // engine.
  if (settings.backend != "cpu") variant = settings.backend;
  auto pinned = resolve_pinned_engine(options.pins_document, options.platform_key, settings.engine_binary, variant);
  // Every check before the spawn returns without starting a process.
  if (!pinned) co_return unexpected(std::move(pinned).error());
  auto port = pick_free_loopback_port();
  if (!port) co_return unexpected(std::move(port).error());
  auto token = new_engine_token();
  if (!token) co_return unexpected(std::move(token).error());
  const std::string base_url = "http://127.0.0.1:" + std::to_string(*port);

  broadcast_sender<std::optional<engine_give_up>> gave_up_sender;
  // Subscribed before the sender moves into the task, so a give-up sent at any point reaches this
  // receiver.
  const engine_give_up_receiver gave_up = gave_up_sender.subscribe();
  auto ex = co_await asio::this_coro::executor;
  supervisor_args args{settings,
                       *port,
                       *token,
                       shutdown,
                       options.events,
                       options.jobs != nullptr ? options.jobs : &engine_job_registry::instance(),
                       std::move(gave_up_sender),
                       options.wait_exit};
  auto events = options.events;
  auto supervisor = engine_supervisor_task(std::move(args));
  // The completion handler only reports an exception; a normal end of the task does nothing.
  asio::co_spawn(ex, std::move(supervisor), [events](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      warn(events, "engine.supervisor_failed", {{"detail", x.what()}});
    } catch (...) {
      warn(events, "engine.supervisor_failed", {{"detail", "unknown exception"}});
    }
  });

  const detail::http_target health_target{"127.0.0.1", std::to_string(*port), ""};
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer wait(ex);
  // Each pass checks shutdown, then give-up, then the deadline, before one health request;
  // restarts by the supervisor are invisible here and the poll simply continues against the new
  // process on the same port.
  for (;;) {
    if (shutdown.value()) {
      co_return unexpected(start_error(engine_start_errc::spawn, "node shut down while engine loaded"));
    }
    if (gave_up.value()) {
      co_return unexpected(start_error(
          engine_start_errc::spawn, "engine exited before becoming healthy (load failed or restart budget exhausted)"));
    }
    if (std::chrono::steady_clock::now() - started >= settings.health_timeout) {
      // The text is left empty because display_text fills a health timeout from waited_ms.
      co_return unexpected(engine_start_error{engine_start_errc::health_timeout, {}, whole_ms(settings.health_timeout)});
    }
    // Each request carries the token and its own deadline of health_request_timeout from now, so a
    // hung engine costs one request timeout, not the whole health timeout.
    detail::http_call call{detail::http::verb::get, "/health", *token, std::nullopt,
                           std::chrono::steady_clock::now() + health_request_timeout};
    // Copied on each pass because send_request takes the target by value and consumes it.
    auto target = health_target;
    auto reply = co_await detail::send_request(std::move(target), std::move(call));
    // A transport error or a non-success status both fall through to the poll interval.
    if (reply && is_http_success(reply->reply.status)) break;
    wait.expires_after(health_poll_interval);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The reader and model path are captured by value because the call runs on a pool thread after
  // this frame may suspend.
  auto read = [read_vocabulary = options.read_vocabulary, model = settings.engine_model] {
    return read_vocabulary(model);
  };
  asio::thread_pool& pool = options.blocking != nullptr ? *options.blocking : fallback_pool();
  auto vocabulary = co_await run_blocking(pool, std::move(read));
  if (!vocabulary) co_return unexpected(start_error(engine_start_errc::vocabulary, std::move(vocabulary).error()));
  // The give-up receiver is returned so the caller can learn of a later give-up after the engine
  // was healthy.
  co_return supervised_engine{base_url,       *token,           pinned->tag, pinned->canonical_build_hash,
                              settings.backend, std::move(*vocabulary), *port, gave_up};
}

}  // namespace cvn::runtime
