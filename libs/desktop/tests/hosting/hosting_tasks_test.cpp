// The tasks hosting runs beside the node, each on its own: the relay
// reservation watch (with scripted attempts), the peer listener (a real
// bind on this machine) and the autostart task (with a scripted switch and
// no waits).

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>

#include "command_fixture.hpp"
#include "cvn/desktop/hosting/hosting.hpp"
#include "cvn/desktop/hosting/hosting_autostart.hpp"
#include "cvn/desktop/hosting/peer_listener.hpp"
#include "cvn/desktop/hosting/relay_watch.hpp"
#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_relay.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps, in recorded order, each of the fixture's events whose "event" field equals `name`; the
// result is empty when none match, which the tests use to check that nothing was recorded.
std::vector<json> events_named(test::command_fixture& f, std::string_view name) {
  std::vector<json> out;
  for (auto& e : f.events()) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

// A relay client whose reservation the test ends.
class fake_relay_client final : public node::relayed_session_source {
 public:
  explicit fake_relay_client(std::string relay) : relay_(std::move(relay)) {}
  // Reports the `live` flag, which the test clears to stand for a lost reservation; the watch
  // reads it at each check.
  bool reservation_live() const override { return live; }
  // Each call fails at once with session_closed, whatever the wait it is given, so no relayed peer
  // session ever comes from this client.
  asio::awaitable<transport::transport_result<transport::peer_session>> next_relayed_session(
      std::chrono::steady_clock::duration) override {
    co_return unexpected(
        transport::transport_error{transport::errc::session_closed, transport::io_kind::other, {}});
  }
  std::string relay_address() const override { return relay_; }
  // `circuit_of` appends this same peer id, so the two must agree for the advertised circuit
  // address to match.
  std::string local_peer_id() const override { return "12D3KooWSelf"; }
  // Atomic because the test thread clears it while the watch reads it on the fixture's threads.
  std::atomic<bool> live{true};

 private:
  std::string relay_;
};

// The relay watch of one hosting run, its cells and a script of attempts:
// each attempt takes the next outcome (a failure text, or "" for a new
// client); past the script every attempt fails with "down".
struct watch_rig {
  test::command_fixture f;
  // Starts false; sending true ends the watch.
  broadcast_sender<bool> stop{false};
  // Starts with no relay reported by the hub.
  broadcast_sender<std::optional<std::string>> hub_relay{std::nullopt};
  std::shared_ptr<listen_addrs_sender> addrs = std::make_shared<listen_addrs_sender>();
  std::shared_ptr<node::relay_slot> slot = std::make_shared<node::relay_slot>();
  std::mutex mutex;
  std::deque<std::string> script;                        // guarded by mutex
  std::vector<std::string> attempted;                    // relay addresses, guarded by mutex
  std::vector<std::shared_ptr<fake_relay_client>> made;  // guarded by mutex
  static constexpr const char* direct = "/ip4/127.0.0.1/udp/4001/quic-v1";

  // Builds fresh inputs on each call, with new receivers on `stop` and `hub_relay`; `check` is the
  // interval between the watch's reservation checks.
  relay_watch_inputs inputs(std::chrono::milliseconds check) {
    return relay_watch_inputs{
        .data_dir = f.dir.path(),
        .listen_address = direct,
        .hub_relay_addr = hub_relay.subscribe(),
        .slot = slot,
        .listen_addrs = addrs,
        .stop = stop.subscribe(),
        .recorder = f.state->telemetry,
        .blocking = &f.runtime.blocking(),
        .check_interval = check,
        .attempt = [this](std::string relay) -> asio::awaitable<relay_attempt_result> {
          // The attempt runs on the fixture's threads while the test reads these members, so it
          // takes the same mutex as `attempts()` and the tests.
          std::lock_guard l(mutex);
          attempted.push_back(relay);
          // With the script used up, every attempt fails: for example, script {""} gives a client
          // on attempt 1 and "down" from then on.
          std::string next = "down";
          if (!script.empty()) {
            next = script.front();
            script.pop_front();
          }
          // A non-empty outcome becomes a reservation_failed error carrying that text, which the
          // watch's listener.error event shows as "error".
          if (!next.empty())
            co_return unexpected(relay_error{relay_errc::reservation_failed, {}, next});
          // On success the client is kept in `made`, so the test can later clear its `live` flag.
          auto client = std::make_shared<fake_relay_client>(relay);
          made.push_back(client);
          co_return std::shared_ptr<node::relayed_session_source>(client);
        }};
  }
  std::size_t attempts() {
    std::lock_guard l(mutex);
    return attempted.size();
  }
  // Runs the fixture's io until `done` holds or 20 s pass, and returns whether it held.
  bool wait(const std::function<bool()>& done) {
    return testkit::run_until(f.runtime.io(), done, 20s);
  }
};

// The circuit address the watch advertises for a relay: the relay's address plus
// "/p2p-circuit/p2p/" plus the fake client's own peer id.
std::string circuit_of(const std::string& relay) { return relay + "/p2p-circuit/p2p/12D3KooWSelf"; }

TEST(RelayWatch, TheFileAddressWinsAndALiveReservationIsAdvertisedUntilItIsLost) {
  watch_rig r;
  // Comments and blank lines are skipped; the address is trimmed.
  const std::string relay = "/ip4/127.0.0.1/udp/4002/quic-v1/p2p/12D3KooWRelay";
  // The file holds a comment line, a blank line, an indented comment and then the address with
  // spaces around it; only the trimmed address should be used.
  std::ofstream(r.f.dir / "relay.addr") << "# relay\n\n   # another\n  " << relay << "  \n";
  // The first attempt gives a client; any later attempt fails with "down".
  r.script = {""};
  std::atomic<bool> ended = false;
  // Runs on a strand; the completion handler only marks the end, and any exception is ignored.
  asio::co_spawn(asio::make_strand(r.f.runtime.io()), relay_watch_task(r.inputs(20ms)),
                 [&](std::exception_ptr) { ended = true; });

  // Two addresses means the direct one and the circuit are both advertised.
  ASSERT_TRUE(r.wait([&] { return r.addrs->value().size() == 2; }));
  EXPECT_EQ(r.addrs->value(), (std::vector<std::string>{watch_rig::direct, circuit_of(relay)}));
  auto bound = events_named(r.f, "listener.bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["addr"], circuit_of(relay));
  EXPECT_EQ(bound[0]["level"], "info");
  // The hub's address is not used while the file names one.
  r.hub_relay.send(std::string("/ip4/127.0.0.1/udp/9/quic-v1/p2p/12D3KooWHub"));

  // A lost reservation withdraws the circuit and the next attempt comes in
  // the same check; its failure is attempt 1.
  std::shared_ptr<fake_relay_client> first;
  {
    std::lock_guard l(r.mutex);
    first = r.made.at(0);
  }
  // The next 20 ms check sees the reservation as lost.
  first->live = false;
  // At least two attempts: the first gave the client, and the second is the first failure after
  // the loss.
  ASSERT_TRUE(r.wait([&] { return r.addrs->value().size() == 1 && r.attempts() >= 2; }));
  EXPECT_EQ(r.addrs->value(), std::vector<std::string>{watch_rig::direct});
  ASSERT_TRUE(r.wait([&] { return !events_named(r.f, "listener.error").empty(); }));
  auto error = events_named(r.f, "listener.error").at(0);
  EXPECT_EQ(error["phase"], "relay_reserve");
  EXPECT_EQ(error["error"], "down");
  // The failure count restarts after a success: this is the second attempt overall but failure
  // "1".
  EXPECT_EQ(error["attempt"], "1");
  {
    std::lock_guard l(r.mutex);
    // Every attempt went to the file's relay, never to the hub's address that was sent meanwhile.
    for (const auto& a : r.attempted) EXPECT_EQ(a, relay);
  }
  r.stop.send(true);
  ASSERT_TRUE(r.wait([&] { return ended.load(); }));
}

TEST(RelayWatch, FailuresAreRecordedAtTheFirstAndEveryTwentiethAttempt) {
  watch_rig r;
  std::atomic<bool> ended = false;
  asio::co_spawn(asio::make_strand(r.f.runtime.io()), relay_watch_task(r.inputs(1ms)),
                 [&](std::exception_ptr) { ended = true; });
  // No file: nothing happens until the hub reports a relay.
  r.hub_relay.send(std::nullopt);
  // No relay file and no hub address, so no attempt has been made.
  EXPECT_EQ(r.attempts(), 0u);
  // The scripted attempt does no parsing, so even this text is attempted, and each attempt fails
  // with "down" because the script is empty.
  r.hub_relay.send(std::string("not a multiaddr"));
  // Waiting for 41 attempts ensures that the failures numbered 1, 20 and 40 have all been
  // recorded.
  ASSERT_TRUE(r.wait([&] { return r.attempts() >= 41; }));
  r.stop.send(true);
  ASSERT_TRUE(r.wait([&] { return ended.load(); }));
  std::vector<std::string> counted;
  for (auto& e : events_named(r.f, "listener.error")) counted.push_back(e["attempt"]);
  ASSERT_GE(counted.size(), 3u);
  // Only the first three records are compared, since more may be written before the stop is seen.
  EXPECT_EQ(std::vector<std::string>(counted.begin(), counted.begin() + 3),
            (std::vector<std::string>{"1", "20", "40"}));
  // No attempt ever succeeded, so only the direct address is advertised and the slot holds no
  // client.
  EXPECT_EQ(r.addrs->value(), std::vector<std::string>{watch_rig::direct});
  EXPECT_FALSE(r.slot->client());
}

TEST(RelayWatch, EndsSilentlyWhenHostingStopsOrTheHubCellCloses) {
  // Covers both ways the watch can end: a stop, and the hub cell closing.
  for (const bool close_hub : {false, true}) {
    watch_rig r;
    std::atomic<bool> ended = false;
    asio::co_spawn(asio::make_strand(r.f.runtime.io()), relay_watch_task(r.inputs(1ms)),
                   [&](std::exception_ptr) { ended = true; });
    if (close_hub) {
      // Moving the sender into a local that dies at the end of this block closes the hub cell.
      auto gone = std::move(r.hub_relay);
    } else {
      // Sending false is not a stop: the watch keeps running until true arrives.
      r.stop.send(false);  // not a stop
      r.stop.send(true);
    }
    ASSERT_TRUE(r.wait([&] { return ended.load(); }));
    EXPECT_EQ(r.attempts(), 0u);
    // Ending this way records no event at all.
    EXPECT_TRUE(r.f.events().empty());
    EXPECT_FALSE(r.slot->client());
  }
}

TEST(RelayAttempt, ReservesAtARelayAndRefusesABadAddressBeforeAnyTraffic) {
  test::command_fixture f;
  // A real relay running on the fixture's io.
  testkit::piping_relay relay(f.runtime.io(), testkit::seed_of(41));
  // A new, empty ticket cache, so admission is skipped.
  relay_attempt_inputs in{f.dir.path(), std::make_shared<node::relay_ticket_cache>(),
                          f.state->telemetry, &f.identity, &f.runtime.blocking()};
  auto attempt = [&](std::string address) {
    return f.run(reserve_relay_once(in, std::move(address)));
  };

  struct refusal {
    std::string address, text;
  };
  // Both addresses are refused before any traffic; only a prefix is compared because the second
  // message goes on with the parser's detail.
  for (const auto& c : std::vector<refusal>{
           {"/ip4/127.0.0.1/udp/1/quic-v1",
            "transport i/o error: circuit relay address: relay multiaddr must carry a "
            "/p2p/<relay-peer-id> suffix"},
           {"not a multiaddr", "transport i/o error: invalid relay multiaddr: "},
       }) {
    auto refused = attempt(c.address);
    ASSERT_FALSE(refused) << c.address;
    EXPECT_TRUE(display_text(refused.error()).starts_with(c.text)) << display_text(refused.error());
  }

  // No ticket cached: admission is skipped and the reservation is made.
  auto made = attempt(relay.address());
  ASSERT_TRUE(made) << display_text(made.error());
  auto self = f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  ASSERT_TRUE(self);
  // The circuit address combines the relay's address with the node's own peer id taken from its
  // identity.
  EXPECT_EQ(circuit_address_of(**made), relay.address() + "/p2p-circuit/p2p/" + self->peer_id());
  EXPECT_TRUE((*made)->reservation_live());
  // The relay going away ends the reservation.
  relay.close_connections();
  EXPECT_TRUE(testkit::run_until(
      f.runtime.io(), [&] { return !(*made)->reservation_live(); }, 30s));
  // Replaces the result, dropping the test's reference to the reservation client.
  made = unexpected(relay_error{relay_errc::reservation_failed, {}, "released"});
}

TEST(PeerListener, AdvertisedAddressAndRouteProbe) {
  struct rewrite {
    std::string first, ip, want;
  };
  // A wildcard address takes the probed ip, a specific address is kept as it is, and a wildcard
  // probe result leaves the address unchanged.
  for (const auto& c : std::vector<rewrite>{
           {"/ip4/0.0.0.0/udp/5000/quic-v1", "10.1.2.3", "/ip4/10.1.2.3/udp/5000/quic-v1"},
           {"/ip4/127.0.0.1/udp/5000/quic-v1", "10.1.2.3", "/ip4/127.0.0.1/udp/5000/quic-v1"},
           {"/ip4/0.0.0.0/udp/5000/quic-v1", "0.0.0.0", "/ip4/0.0.0.0/udp/5000/quic-v1"},
       }) {
    EXPECT_EQ(advertised_address(c.first, c.ip), c.want);
  }
  EXPECT_EQ(detect_local_ip("127.0.0.1:80"), "127.0.0.1");
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "host:80", "[::1]:80"}) {
    EXPECT_EQ(detect_local_ip(bad), "0.0.0.0") << bad;
  }
}

TEST(PeerListener, BindsAndAdvertisesTheProbedAddressOrStaysOffWithoutPairing) {
  test::command_fixture f;
  auto start = [&](bool pairing) {
    peer_listener_inputs in{f.dir.path(),          f.state->telemetry, pairing, &f.identity,
                            &f.runtime.blocking(), "127.0.0.1:80",     10s};
    // start_p2p_listener is awaitable, so it is wrapped in a coroutine for `f.run`, and the result
    // is dereferenced.
    auto call = [](peer_listener_inputs i) -> asio::awaitable<std::optional<listener_outcome>> {
      co_return co_await start_p2p_listener(std::move(i));
    };
    return *f.run(call(std::move(in)));
  };
  // With pairing off, nothing is bound and no event is recorded.
  auto off = start(false);
  EXPECT_TRUE(std::holds_alternative<listener_pairing_disabled>(off));
  EXPECT_TRUE(f.events().empty());

  auto on = start(true);
  auto* listening = std::get_if<listener_listening>(&on);
  ASSERT_TRUE(listening);
  EXPECT_TRUE(listening->address.starts_with("/ip4/127.0.0.1/udp/")) << listening->address;
  EXPECT_TRUE(listening->address.ends_with("/quic-v1")) << listening->address;
  auto bound = events_named(f, "listener.bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["addr"], listening->address);
  // Stops the listener's task before the fixture is destroyed.
  listening->listener.task.stop();
}

// The autostart task with no waits and a scripted switch.
struct autostart_rig {
  test::command_fixture f;
  std::shared_ptr<hosting_environment> env = std::make_shared<hosting_environment>();
  // Indexed by `calls`; an attempt past the end makes `.at` throw, and that exception reaches
  // `run` through the future.
  std::vector<body_result> outcomes;  // one per attempt, in order
  int calls = 0;

  // Five delays of zero, so the retries never wait.
  autostart_rig() { env->autostart_delays = {0ms, 0ms, 0ms, 0ms, 0ms}; }
  static asio::awaitable<void> task(command_context c, autostart_rig* self) {
    // The scripted switch stands in for set_hosting and returns the next outcome in the list.
    co_await hosting_autostart_task(std::move(c), [self](command_context) -> asio::awaitable<body_result> {
      co_return self->outcomes.at(static_cast<std::size_t>(self->calls++));
    });
  }
  // The task on the fixture's threads; the future is ready when it ends.
  std::future<void> start() {
    auto ctx = f.ctx();
    ctx.hosting_env = env;
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    // Forwards the task's exception, if any, to the future, so `ended.get()` rethrows it.
    asio::co_spawn(f.runtime.io(), task(std::move(ctx), this), [ended](std::exception_ptr e) {
      if (e) {
        ended->set_exception(e);
      } else {
        ended->set_value();
      }
    });
    return future;
  }
  void run() {
    auto ended = start();
    ASSERT_EQ(ended.wait_for(2min), std::future_status::ready);
    ended.get();
  }
  // One string per host.autostart event, as "level outcome attempt-or-error": for example "info
  // retry_scheduled e1" or "info resumed 3".
  std::vector<std::string> outcome_fields() {
    std::vector<std::string> out;
    for (auto& e : events_named(f, "host.autostart")) {
      out.push_back(e["level"].get<std::string>() + " " + e["outcome"].get<std::string>() + " " +
                    (e.contains("attempt") ? e["attempt"].get<std::string>()
                                           : e["error"].get<std::string>()));
    }
    return out;
  }
};

TEST(HostingAutostart, ResumesRetriesAndGivesUpOnTheMarker) {
  {
    autostart_rig r;
    std::ofstream(r.f.dir / "hosting.autostart").close();
    // Two failures and then a success, so three calls, with the success recorded as attempt 3.
    r.outcomes.emplace_back(unexpected(std::string("e1")));
    r.outcomes.emplace_back(unexpected(std::string("e2")));
    r.outcomes.emplace_back(json::object({{"hosting", true}}));
    r.run();
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(r.outcome_fields(),
              (std::vector<std::string>{"info retry_scheduled e1", "info retry_scheduled e2",
                                        "info resumed 3"}));
  }
  {
    autostart_rig r;
    std::ofstream(r.f.dir / "hosting.autostart").close();
    // Five failures in a row: the last one is recorded as a warning that gives up, not as another
    // retry.
    for (int i = 1; i <= 5; ++i) r.outcomes.emplace_back(unexpected("e" + std::to_string(i)));
    r.run();
    EXPECT_EQ(r.calls, 5);
    EXPECT_EQ(r.outcome_fields(),
              (std::vector<std::string>{"info retry_scheduled e1", "info retry_scheduled e2",
                                        "info retry_scheduled e3", "info retry_scheduled e4",
                                        "warn gave_up e5"}));
  }
}

// An attempt that comes while a switch is under way waits for it and
// follows the wish it leaves: here a switch-off that has taken the record
// out and not yet removed the wish.
TEST(HostingAutostart, AnAttemptWaitsForASwitchUnderWay) {
  autostart_rig r;
  std::ofstream(r.f.dir / "hosting.autostart").close();
  // The test holds the hosting switch itself, as a switch that is under way would.
  auto turn = r.f.state->hosting_switch.try_lock();
  ASSERT_TRUE(turn.owns_lock());
  auto ended = r.start();
  // One waiter on the switch confirms that the attempt is queued behind the held lock.
  ASSERT_TRUE(testkit::wait_until([&] { return r.f.state->hosting_switch.waiting() == 1; }))
      << "the attempt did not wait for the switch";
  // The marker goes before the switch is released, so the waiting attempt finds no wish and ends
  // without calling the switch.
  std::filesystem::remove(r.f.dir / "hosting.autostart");
  turn.release();
  ASSERT_EQ(ended.wait_for(2min), std::future_status::ready);
  ended.get();
  EXPECT_EQ(r.calls, 0);
  EXPECT_TRUE(r.f.events().empty());
}

TEST(HostingAutostart, TheConsentRowCountsAndEndsSilentlyWithoutAWish) {
  {
    // A directory of the marker's name is no marker, and there is no row.
    autostart_rig r;
    // A directory with the marker's name does not count as a marker.
    std::filesystem::create_directory(r.f.dir / "hosting.autostart");
    r.run();
    EXPECT_EQ(r.calls, 0);
    EXPECT_TRUE(r.f.events().empty());
  }
  {
    // The consent row of this installation, without the file.
    autostart_rig r;
    // Sets the consent row without creating the marker file.
    set_hosting_autostart(r.f.dir.path(), true);
    r.outcomes.emplace_back(json::object({{"hosting", true}}));
    r.run();
    EXPECT_EQ(r.outcome_fields(), (std::vector<std::string>{"info resumed 1"}));
    // Erased again: the next run ends silently.
    set_hosting_autostart(r.f.dir.path(), false);
    // Resets the count; `outcomes` still holds its single entry, so a second call would throw.
    r.calls = 0;
    r.run();
    EXPECT_EQ(r.calls, 0);
  }
  {
    // Hosting already on: silent, and the switch is not called.
    autostart_rig r;
    std::ofstream(r.f.dir / "hosting.autostart").close();
    // An opaque handle in the record stands for hosting that is already on.
    r.f.lock()->hosting = test::opaque_handle<hosting_record>();
    r.run();
    EXPECT_EQ(r.calls, 0);
    EXPECT_TRUE(r.f.events().empty());
    // Clears the record before the fixture is destroyed.
    r.f.lock()->hosting.reset();
  }
}

}  // namespace
}  // namespace cvn::desktop
