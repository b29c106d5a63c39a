/*
 * Drives the updater's check-and-install cycle and its repeating loop against a scripted
 * self-updater. The tests check the status phase, the presented status line and the exact
 * telemetry events. A harness builds the shared updater_context from an io_context, a two-thread
 * blocking pool, a state mutex, memory telemetry and a factory that hands out one fake_updater,
 * counting builds and hosting stops. Each test sets the fake's callbacks, runs the coroutine on
 * the io_context until it completes, then reads the recorded events back in field order.
 */
#include "cvn/desktop/updates/updater_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cvn/testkit/run_until.hpp"
#include "cvn/types/json_reader.hpp"

namespace cvn::desktop {
namespace {

using namespace std::chrono_literals;

// How curl ends a transfer whose body sink said no.
update_error stopped_by_the_callback() {
  // Returned after a chunk callback has answered false, so a test can see which reason the cycle
  // reports when the cycle itself stopped the transfer.
  return update_error::of(update_errc::download_failed, "stopped by the callback");
}

// A self-update facility whose answers each test scripts.
struct fake_updater final : self_updater {
  // By default no newer release is found.
  std::function<result<std::optional<std::string>, update_error>()> on_check = [] {
    return std::optional<std::string>();
  };
  // The default download reports a single chunk of 7 bytes out of 7 and succeeds.
  std::function<result<std::string, update_error>(const chunk_fn&)> on_download =
      [](const chunk_fn& chunk) {
        chunk(7, 7);
        return std::string("release");
      };
  std::function<result<void, update_error>(std::string)> on_prepare = [](std::string) {
    return result<void, update_error>();
  };
  // Runs the hook like the real facility, then "ends the program".
  std::function<result<void, update_error>()> on_install;
  // Set by the harness factory from the hook the cycle passes to make_updater. install calls it
  // before on_install, so its event is logged even when install then fails.
  before_exit_hook hook;
  // The counters are atomic because the facility's calls may run on the blocking pool while the
  // test thread reads them.
  std::atomic<int> prepared{0};
  std::atomic<int> installed{0};

  result<std::optional<std::string>, update_error> check() override { return on_check(); }
  result<std::string, update_error> download(const chunk_fn& c) override { return on_download(c); }
  result<void, update_error> prepare(std::string r) override {
    ++prepared;
    return on_prepare(std::move(r));
  }
  result<void, update_error> install() override {
    ++installed;
    hook();
    if (on_install) return on_install();
    return {};
  }
};

struct harness {
  asio::io_context ioc;
  asio::thread_pool pool{2};  // after ioc: joined before ioc goes
  async_mutex mutex;
  updater_status status;
  std::shared_ptr<telemetry::memory_log> log;
  std::shared_ptr<fake_updater> fake = std::make_shared<fake_updater>();
  // When set, the factory fails with this error and the cycle never reaches check.
  std::optional<update_error> build_failure;
  std::atomic<int> built{0};
  std::atomic<int> hosting_stops{0};
  std::shared_ptr<updater_context> ctx = std::make_shared<updater_context>();

  harness() {
    auto [rec, lines] = telemetry::new_memory_telemetry();
    log = lines;
    ctx->state_mutex = &mutex;
    ctx->status = &status;
    ctx->telemetry = rec;
    ctx->blocking_pool = &pool;
    // Counts builds, then either fails or returns the one shared fake, so every cycle in a test
    // drives the same scripted object.
    ctx->make_updater =
        [this](before_exit_hook hook) -> result<std::shared_ptr<self_updater>, update_error> {
      ++built;
      if (build_failure) return unexpected(*build_failure);
      fake->hook = std::move(hook);
      return std::shared_ptr<self_updater>(fake);
    };
    // Two closed jobs, which appear as jobs_closed=2 in the before-exit event.
    ctx->close_engine_jobs = [] { return std::uint64_t{2}; };
    ctx->stop_hosting = [this]() -> asio::awaitable<void> {
      ++hosting_stops;
      co_return;
    };
    // No variable is set, so CVN_NO_AUTOUPDATE does not switch the loop off.
    ctx->env = [](std::string_view) { return std::optional<std::string>(); };
  }

  void spawn(asio::awaitable<void> task, bool& done) {
    // An exception from the coroutine is rethrown out of the io_context's run, so the test fails
    // instead of hanging. done is set only on a clean finish.
    asio::co_spawn(ioc, std::move(task), [&done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
  }

  void run_cycle() {
    bool done = false;
    spawn(updater_check_and_install(ctx), done);
    // Runs the io_context until the cycle's completion handler sets done, and fails after 60
    // seconds.
    ASSERT_TRUE(testkit::run_until(ioc, [&] { return done; }, 60s));
  }

  // Each recorded event as {level, event, field...} texts in order.
  std::vector<std::vector<std::string>> events() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : log->lines()) {
      // Level and event are taken by name from the parsed object. The other fields are then read
      // from the text itself, so they keep the order they were written in.
      auto v = parse_json(line);
      EXPECT_TRUE(v);
      std::vector<std::string> e{(*v)["level"], (*v)["event"]};
      // Fields in the order written (the reader keeps byte order, so read them from the text).
      json_reader r(line);
      bool first = true;
      (void)r.enter_object("event");
      for (;;) {
        // Stops at a read error or at the end of the object. Every value is read as a string; ts,
        // level and event are skipped because they are either already in e or not compared.
        auto key = r.next_key(first);
        if (!key || !*key) break;
        const std::string name(**key);
        auto value = r.read_string();
        if (name != "ts" && name != "level" && name != "event") e.push_back(name + "=" + *value);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
};

using event_list = std::vector<std::vector<std::string>>;

TEST(UpdaterCycle, NoNewerReleaseIsUpToDate) {
  harness h;
  h.run_cycle();
  EXPECT_EQ(h.status.phase, update_phase::up_to_date);
  EXPECT_EQ(present_updater_status(h.status).line, "up to date");
  // A single event: no download or install follows a check that found nothing.
  EXPECT_EQ(h.events(), (event_list{{"info", "updater.check", "result=up_to_date"}}));
}

TEST(UpdaterCycle, CheckFailureAndUnavailableUpdater) {
  {
    harness h;
    h.fake->on_check = [] {
      // The presented line joins the failure with the error text, and the same text becomes the
      // event's detail at warn level.
      return unexpected(update_error::of_number(update_errc::manifest_status, 503));
    };
    h.run_cycle();
    EXPECT_EQ(present_updater_status(h.status).line, "update check failed \u2014 update manifest: HTTP status 503");
    EXPECT_EQ(h.events(),
              (event_list{{"warn", "updater.check", "result=failed", "detail=update manifest: HTTP status 503"}}));
  }
  {
    harness h;
    // The factory fails, so no check runs: the phase is check_failed and the event is
    // updater.unavailable rather than updater.check.
    h.build_failure = update_error::of(update_errc::no_update_key);
    h.run_cycle();
    EXPECT_EQ(h.status.phase, update_phase::check_failed);
    EXPECT_EQ(h.status.reason, "updater unavailable: no update key is built into this program");
    EXPECT_EQ(h.events(),
              (event_list{{"warn", "updater.unavailable", "detail=no update key is built into this program"}}));
  }
}

TEST(UpdaterCycle, AvailableReleaseIsDownloadedPreparedAndInstalled) {
  harness h;
  h.fake->on_check = [] { return std::optional<std::string>("0.3.0"); };
  h.fake->on_download = [](const self_updater::chunk_fn& chunk) {
    // 1000 chunks of 1000 bytes against a total of 1000000, so downloaded ends at 1000000 and the
    // line shows 100%.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(chunk(1000, 1000000));
    return std::string("zip");
  };
  updater_status before_ready;
  h.fake->on_prepare = [&](std::string bytes) {
    EXPECT_EQ(bytes, "zip");
    // Every progress change of the download is applied before the cycle goes on.
    auto g = h.mutex.try_lock();
    EXPECT_TRUE(g.owns_lock());
    before_ready = h.status;
    return result<void, update_error>();
  };
  h.run_cycle();
  EXPECT_EQ(before_ready.phase, update_phase::downloading);
  EXPECT_EQ(present_updater_status(before_ready).line, "downloading v0.3.0\u2026 100%");
  EXPECT_EQ(before_ready.downloaded, 1000000u);
  EXPECT_EQ(h.status.phase, update_phase::ready);
  EXPECT_EQ(present_updater_status(h.status).line, "v0.3.0 ready, restarting\u2026");
  EXPECT_EQ(h.events(), (event_list{{"info", "updater.check", "result=available", "version=0.3.0"},
                                    {"info", "updater.install", "version=0.3.0"},
                                    {"info", "updater.before_exit", "jobs_closed=2"}}));
  // A successful install ends in ready without stopping hosting.
  EXPECT_EQ(h.hosting_stops, 0);
}

// One download script, with the status reason and the event detail it must produce.
struct download_case {
  const char* name;
  std::function<result<std::string, update_error>(const self_updater::chunk_fn&)> download;
  std::string reason;
  std::string detail;
};

// Every refusal of a download ends the cycle before anything is unpacked.
TEST(UpdaterCycle, DownloadFailures) {
  const std::vector<download_case> cases = {
      {"one_byte_over_the_cap",
       [](const self_updater::chunk_fn& chunk) -> result<std::string, update_error> {
         // Exactly the cap passes, then one more byte makes the callback answer false: 536870912
         // plus 1 is the 536870913 in the detail.
         EXPECT_TRUE(chunk(update_download_cap_bytes, std::nullopt));
         if (!chunk(1, std::nullopt)) return unexpected(stopped_by_the_callback());
         return std::string("x");
       },
       "download exceeded the 512 MiB cap",
       "download exceeded the 512 MiB cap (536870913 bytes received)"},
      {"over_the_cap_even_if_bytes_come_back",
       [](const self_updater::chunk_fn& chunk) -> result<std::string, update_error> {
         // A single chunk past the cap is refused even though the download then returns bytes, so
         // the cycle's verdict wins over the facility's result; 536870912 plus 10 gives 536870922.
         chunk(update_download_cap_bytes + 10, update_download_cap_bytes + 10);
         return std::string("x");
       },
       "download exceeded the 512 MiB cap",
       "download exceeded the 512 MiB cap (536870922 bytes received)"},
      {"failed_download",
       [](const self_updater::chunk_fn&) -> result<std::string, update_error> {
         // A facility error is passed through with a "download:" prefix, in both the reason and
         // the detail.
         return unexpected(
             update_error::of_cause(update_errc::signature_refused,
                                    signature_error{signature_errc::invalid_signature, {}}));
       },
       "download: the release signature does not match the release",
       "download: the release signature does not match the release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.fake->on_check = [] { return std::optional<std::string>("0.3.0"); };
    h.fake->on_download = c.download;
    h.run_cycle();
    EXPECT_EQ(h.status.phase, update_phase::install_failed);
    EXPECT_EQ(h.status.reason, c.reason);
    // prepare is never reached after a refused download.
    EXPECT_EQ(h.fake->prepared, 0);
    EXPECT_EQ(h.events(), (event_list{{"info", "updater.check", "result=available", "version=0.3.0"},
                                      {"warn", "updater.download", "version=0.3.0", "detail=" + c.detail}}));
  }
}

TEST(UpdaterCycle, ExactlyTheCapIsAccepted) {
  harness h;
  h.fake->on_check = [] { return std::optional<std::string>("0.3.0"); };
  h.fake->on_download = [](const self_updater::chunk_fn& chunk) {
    // Two chunks adding up to exactly update_download_cap_bytes go on to ready.
    EXPECT_TRUE(chunk(update_download_cap_bytes - 1, std::nullopt));
    EXPECT_TRUE(chunk(1, std::nullopt));
    return std::string("x");
  };
  h.run_cycle();
  EXPECT_EQ(h.status.phase, update_phase::ready);
}

TEST(UpdaterCycle, DownloadOverTheLimitTimesOut) {
  harness h;
  // Once the 50 ms limit has passed, the chunk callback answers false, which ends the trickling
  // loop below.
  h.ctx->download_limit = 50ms;
  h.fake->on_check = [] { return std::optional<std::string>("0.3.0"); };
  // A transfer that trickles on until the cycle has given up on it.
  h.fake->on_download =
      [](const self_updater::chunk_fn& chunk) -> result<std::string, update_error> {
    while (chunk(1, std::nullopt)) std::this_thread::sleep_for(2ms);
    return unexpected(stopped_by_the_callback());
  };
  h.run_cycle();
  // The cycle's own timeout reason replaces the callback error that the facility returns.
  EXPECT_EQ(h.status.reason, "download timeout");
  EXPECT_EQ(h.events().back(), (std::vector<std::string>{"warn", "updater.download", "version=0.3.0",
                                                         "detail=download timeout"}));
}

TEST(UpdaterCycle, FailedPreparationKeepsHosting) {
  harness h;
  h.fake->on_check = [] { return std::optional<std::string>("0.3.0"); };
  h.fake->on_prepare = [](std::string) {
    // Preparation fails before install, so the hook never runs, nothing is installed and hosting
    // is left on.
    return result<void, update_error>(unexpected(update_error::of(update_errc::no_pins)));
  };
  h.run_cycle();
  EXPECT_EQ(present_updater_status(h.status).line,
            "update failed \u2014 this version keeps running (install: the release has no runtime-pins.json)");
  EXPECT_EQ(h.fake->installed, 0);
  EXPECT_EQ(h.hosting_stops, 0);
  EXPECT_EQ(h.events().back(), (std::vector<std::string>{"warn", "updater.install", "version=0.3.0",
                                                         "detail=the release has no runtime-pins.json"}));
}

// The hook has ended the engines: hosting is stopped rather than left
// shown on with nothing behind it.
TEST(UpdaterCycle, InstallFailingAfterTheHookStopsHosting) {
  harness h;
  h.fake->on_check = [] { return std::optional<std::string>("0.3.0"); };
  h.fake->on_install = [] {
    return result<void, update_error>(
        unexpected(update_error::of(update_errc::fault, "exchanging failed")));
  };
  h.run_cycle();
  EXPECT_EQ(h.status.phase, update_phase::install_failed);
  EXPECT_EQ(h.status.reason, "install: exchanging failed");
  // The hook has already run, as the before_exit event shows, so the failure after it stops
  // hosting exactly once.
  EXPECT_EQ(h.hosting_stops, 1);
  EXPECT_EQ(h.events(), (event_list{{"info", "updater.check", "result=available", "version=0.3.0"},
                                    {"info", "updater.install", "version=0.3.0"},
                                    {"info", "updater.before_exit", "jobs_closed=2"},
                                    {"warn", "updater.install", "version=0.3.0", "detail=exchanging failed"}}));
}

TEST(UpdaterCycle, BeforeExitHookWithNoEngines) {
  auto [rec, lines] = telemetry::new_memory_telemetry();
  // The hook returned by updater_before_exit is called at once and logs exactly one event, with
  // jobs_closed written as a string.
  updater_before_exit(rec, {})();  // the process-wide registry: no engine runs in this test
  ASSERT_EQ(lines->lines().size(), 1u);
  EXPECT_NE(lines->lines()[0].find(R"("event":"updater.before_exit","jobs_closed":"0")"), std::string::npos);
}

TEST(UpdaterLoop, SwitchedOffOnlyByExactlyOne) {
  // Only the exact value 1 disables updates; 0, empty, true and a padded 1 all keep the loop
  // running.
  for (std::string value : {"1", "0", "", "true", " 1", "1 "}) {
    SCOPED_TRACE("CVN_NO_AUTOUPDATE=" + value);
    harness h;
    h.ctx->env = [value](std::string_view name) {
      return name == "CVN_NO_AUTOUPDATE" ? std::optional<std::string>(value) : std::nullopt;
    };
    // With a one-hour interval, any cycle seen here must be the first one.
    h.ctx->check_interval = std::chrono::hours(1);
    bool done = false;
    h.spawn(updater_loop(h.ctx), done);
    if (value == "1") {
      ASSERT_TRUE(testkit::run_until(h.ioc, [&] { return done; }, 60s));
      EXPECT_EQ(present_updater_status(h.status).line, "updates: off (CVN_NO_AUTOUPDATE)");
      // When switched off, no updater is built, nothing is logged and the loop returns at once.
      EXPECT_EQ(h.built, 0);
      EXPECT_TRUE(h.log->lines().empty());
    } else {
      // The first cycle runs at once, not after the interval.
      ASSERT_TRUE(testkit::run_until(h.ioc, [&] { return h.status.phase == update_phase::up_to_date; }, 60s));
      EXPECT_EQ(h.built, 1);
      // The loop is still waiting for its next interval.
      EXPECT_FALSE(done);
    }
  }
}

// Cycles follow one another at the interval until one leaves the status
// ready; a failed install does not end the loop.
TEST(UpdaterLoop, RunsUntilACycleIsReady) {
  harness h;
  h.ctx->check_interval = 1ms;
  std::atomic<int> checks{0};
  // The first check fails (offline) and later checks find 0.3.0. The first install fails (busy)
  // after the hook and the second succeeds, so three checks are needed to reach ready.
  h.fake->on_check = [&]() -> result<std::optional<std::string>, update_error> {
    const int n = ++checks;
    if (n == 1) return unexpected(update_error::of(update_errc::manifest_unreachable, "offline"));
    return std::optional<std::string>("0.3.0");
  };
  std::atomic<int> installs{0};
  h.fake->on_install = [&]() -> result<void, update_error> {
    if (++installs == 1) return unexpected(update_error::of(update_errc::fault, "busy"));
    return {};
  };
  bool done = false;
  h.spawn(updater_loop(h.ctx), done);
  ASSERT_TRUE(testkit::run_until(h.ioc, [&] { return done; }, 60s));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(h.status.phase, update_phase::ready);
  // Only the failed install after the hook stopped hosting; the successful one did not.
  EXPECT_EQ(h.hosting_stops, 1);
}

}  // namespace
}  // namespace cvn::desktop
