/*
 * Drives hub_membership_loop against a fake hub through enrollment, registration and heartbeats. A
 * manual clock makes each cycle run only when the test fires the wait the loop armed.
 * `loop_fixture` opens a client on the hub and builds membership_inputs with broadcast channels
 * for stop, addresses, standing and relay address. It spawns the loop and sets `ended` when the
 * coroutine finishes. `reach_wait` and `next_cycle` synchronize on the count of armed waits, and
 * the tests check hub requests, data-directory files, enrollment status, events and stderr after
 * each cycle.
 */
#include "cvn/desktop/membership/membership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "command_fixture.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/hub_membership.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::command_fixture;
using testkit::fake_hub;
using testkit::wait_until;

// A profile id of the "cvn1:" plus 64 hex form, used as the hosted profile throughout.
const std::string membership_profile = "cvn1:" + std::string(64, 'a');
const std::string start_path = "/api/v1/auth/device/start";
const std::string complete_path = "/api/v1/auth/device/complete";
const std::string register_path = "/api/v1/peers/register";
const std::string heartbeat_path = "/api/v1/peers/heartbeat";

// The waits between cycles, stepped by the test: each arm is kept with its
// length, and the test fires the latest one when it wants the next cycle.
class manual_clock final : public membership_clock {
 public:
  // Every arm is appended and never removed, so `armed()` counts all waits since the clock was
  // made. Only a weak reference to the returned handle is kept, so once the loop drops the handle
  // the wait can no longer fire.
  std::shared_ptr<void> arm(std::chrono::milliseconds wait, std::function<void()> fire) override {
    auto handle = std::make_shared<int>(0);
    std::lock_guard lock(mutex_);
    waits_.push_back({wait, std::move(fire), handle});
    return handle;
  }

  std::size_t armed() const {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }
  // Call only after at least one wait has been armed.
  std::chrono::milliseconds last_wait() const {
    std::lock_guard lock(mutex_);
    return waits_.back().wait;
  }
  // The callback is copied out and invoked after the lock is released, so it can arm the next wait
  // without deadlocking on the non-recursive mutex.
  void fire_last() {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex_);
      // The loop has released this wait's handle, so firing it would wake nothing.
      if (waits_.back().handle.expired()) return;
      fire = waits_.back().fire;
    }
    fire();
  }

 private:
  struct armed_wait {
    std::chrono::milliseconds wait;
    std::function<void()> fire;
    std::weak_ptr<void> handle;
  };
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<armed_wait> waits_;
};

// One hosting period's loop against a fake hub that learns the device's key
// at enrollment, with its cells and a clock the test steps.
struct loop_fixture {
  command_fixture f;
  node::node_identity id = *f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  fake_hub hub{std::nullopt, testkit::fake_hub_options{}};
  testkit::hub_membership members;
  std::shared_ptr<tracker_api::tracker_client> client;
  std::shared_ptr<manual_clock> clock = std::make_shared<manual_clock>();
  // Held in an optional so a test can destroy the sender to end the loop, or emplace a new one for
  // a second hosting period.
  std::optional<broadcast_sender<bool>> stop{std::in_place, false};
  broadcast_sender<std::vector<std::string>> addresses;
  // Shared with the loop and read under the cell's own awaitable mutex.
  std::shared_ptr<enrollment_cell> status = std::make_shared<enrollment_cell>();
  std::shared_ptr<node::relay_ticket_cache> tickets = std::make_shared<node::relay_ticket_cache>();
  // Re-emplaced on each start, subscribed to fresh senders whose ends go to the loop.
  std::optional<broadcast_receiver<std::optional<tracker_api::standing>>> standing;
  std::optional<broadcast_receiver<std::optional<std::string>>> relay_addr;
  // Shared so the completion handler can hold its own copy; `start` clears it for each new run.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  explicit loop_fixture(testkit::hub_membership_options options = {}) : members(hub, std::move(options)) {
    auto opened = built_in_hub_service()->open_client(hub.base_url(), f.dir.path(),
                                                      *f.state->telemetry, f.identity);
    if (!opened) throw std::runtime_error(display_text(opened.error()));
    client = *opened;
  }

  void start(std::optional<std::string> side = std::nullopt) {
    broadcast_sender<std::optional<tracker_api::standing>> standing_out;
    broadcast_sender<std::optional<std::string>> relay_addr_out;
    standing.emplace(standing_out.subscribe());
    relay_addr.emplace(relay_addr_out.subscribe());
    // The clock is injected here, so every wait between cycles goes through the manual clock.
    membership_inputs in{.build = "b4242",
                         .data_dir = f.dir.path(),
                         .profile_id = membership_profile,
                         .side_profile_id = std::move(side),
                         .hub_client = client,
                         .advertised_addresses = addresses.subscribe(),
                         .stop = stop->subscribe(),
                         .status = status,
                         .telemetry = f.state->telemetry,
                         .relay_tickets = tickets,
                         .standing_out = std::move(standing_out),
                         .relay_addr_out = std::move(relay_addr_out),
                         .blocking = &f.runtime.blocking(),
                         .clock = clock};
    *ended = false;
    // The completion handler ignores any exception and only marks the loop as ended.
    asio::co_spawn(f.runtime.io(), hub_membership_loop(std::move(in)), [e = ended](std::exception_ptr) { *e = true; });
  }

  // Waits for the cycle under way to reach its wait (the `n`th since the
  // fixture began).
  void reach_wait(std::size_t n) {
    // Stops waiting early if the loop ended, so a loop that quits fails at once. The exact count
    // then catches a cycle that ran past the expected wait.
    ASSERT_TRUE(wait_until([&] { return clock->armed() >= n || *ended; }, std::chrono::minutes(1)));
    ASSERT_FALSE(*ended);
    ASSERT_EQ(clock->armed(), n);
  }
  // Ends the current wait and lets the next cycle run to its own wait.
  void next_cycle() {
    // The count is read before firing, so the next cycle's wait is expected to be number n + 1.
    const std::size_t n = clock->armed();
    clock->fire_last();
    reach_wait(n + 1);
  }

  enrollment_status read_status() {
    // The status cell's mutex is awaitable, so the read runs as a coroutine that `f.run` drives to
    // completion.
    auto read = [](std::shared_ptr<enrollment_cell> c) -> asio::awaitable<enrollment_status> {
      auto guard = co_await c->mutex.lock();
      co_return c->status;
    };
    return f.run(read(status));
  }

  // An empty name returns every event.
  std::vector<json> events(std::string_view name = {}) {
    std::vector<json> out;
    for (auto& e : f.events()) {
      if (name.empty() || e["event"] == name) out.push_back(e);
    }
    return out;
  }

  std::vector<testkit::hub_request> requests_to(const std::string& path) {
    std::vector<testkit::hub_request> out;
    for (auto& r : hub.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // From a fresh start to registered: start, approval, first registration.
  void enroll() {
    // The first cycle obtains a device code and waits. After approval, the next cycle completes
    // enrollment and registers in that same cycle.
    start();
    reach_wait(1);
    members.approve_all();
    next_cycle();
    ASSERT_TRUE(client->has_session_token());
    ASSERT_EQ(requests_to(register_path).size(), 1u);
  }

  // Dropping the stop sender ends the loop, and the wait keeps the fixture's members alive until
  // the coroutine has finished using them.
  ~loop_fixture() {
    stop.reset();
    wait_until([&] { return ended->load(); }, std::chrono::minutes(1));
  }
};

// Builds a status with only `phase` set, so equality checks require every other field to hold its
// default.
enrollment_status phase_only(std::string phase) {
  enrollment_status s;
  s.phase = std::move(phase);
  return s;
}

// An unreadable file yields "<absent>", so a comparison with a token fails with a readable value.
std::string file_text(const std::filesystem::path& p) { return read_file_whole(p).value_or("<absent>"); }

// A first hosting period, from the device code's enrolment through
// registration to heartbeats, against a hub that hands out a relay address.
struct enrolment_run {
  static testkit::hub_membership_options relayed() {
    testkit::hub_membership_options options;
    // The spaces around the address are trimmed by the loop: beat_twice expects the bare
    // multiaddress.
    options.relay_addr = " /ip4/127.0.0.1/udp/4001/quic-v1 ";
    return options;
  }

  loop_fixture l{relayed()};
  enrollment_status pending;                                    // the status while the code waits
  std::vector<testkit::hub_registration> regs;                  // the registrations so far
  std::atomic<int> addr_sends{0};                               // relay address changes seen
  broadcast_receiver<std::optional<std::string>>::watch watch;  // counts them

  // Start the loop and check its enrolment start.
  void start_and_check_the_enrolment_start() {
    l.start(membership_profile);  // a side membership_profile equal to the hosted one is not listed
                                  // twice
    l.reach_wait(1);

    // The start is unsigned and names the key in base58.
    auto starts = l.requests_to(start_path);
    ASSERT_EQ(starts.size(), 1u);
    // The enrollment start is sent without a signature or a session header.
    EXPECT_FALSE(starts[0].has_authorization);
    EXPECT_FALSE(starts[0].has_session_header);
    const json start_body = json::parse(starts[0].raw.body);
    EXPECT_EQ(start_body["pubKey"], identity::base58_encode(l.id.keys().verifying().bytes()));
    EXPECT_EQ(start_body["installationId"],
              identity::installation_id_for_key(l.id.keys().verifying().bytes()));
  }

  // Check the pending status names the device's code and the page to enter it.
  void check_the_pending_status() {
    const auto devices = l.members.devices();
    ASSERT_EQ(devices.size(), 1u);
    pending = l.read_status();
    EXPECT_EQ(pending.phase, "pending");
    EXPECT_EQ(pending.user_code, devices[0].user_code);
    // The page to enter the code is the hub's base URL plus "/device".
    EXPECT_EQ(pending.verify_url, l.hub.base_url() + "/device");
    EXPECT_FALSE(pending.expires_at.empty());
    EXPECT_EQ(pending.error, "");
    auto pending_events = l.events("enroll.pending");
    ASSERT_EQ(pending_events.size(), 1u);
    EXPECT_EQ(pending_events[0]["user_code"], devices[0].user_code);
    // Once a code is held, the first check comes after a 1 s wait.
    EXPECT_EQ(l.clock->last_wait(), std::chrono::seconds(1));
  }

  // Not yet approved: "pending" changes nothing and is not reported.
  void poll_before_the_approval() {
    l.next_cycle();
    // Each poll sends one completion request.
    EXPECT_EQ(l.requests_to(complete_path).size(), 1u);
    EXPECT_EQ(l.read_status(), pending);
    // After a poll that is still pending, the wait grows to 30 s.
    EXPECT_EQ(l.clock->last_wait(), std::chrono::seconds(30));
    EXPECT_TRUE(l.events("enroll.error").empty());
  }

  // Approval stores the token and registers in the same cycle.
  void approve_and_check_the_registration() {
    l.members.approve_all();
    l.next_cycle();
    const auto tokens = l.members.session_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    const auto token_file = l.f.dir.path() / "session.token";
    EXPECT_EQ(file_text(token_file), tokens[0]);
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    // Only the owner may read or write the token file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(l.read_status(), phase_only("enrolled"));
    EXPECT_EQ(l.events("enroll.approved").size(), 1u);
    regs = l.members.registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].body, (json{{"addresses", {"/ip4/0.0.0.0/tcp/0"}},
                                  {"maxSlots", 1},
                                  {"peerId", l.id.peer_id()},
                                  {"profiles", {membership_profile}},
                                  {"runtime", {{"build", "b4242"}, {"name", "llama.cpp"}}}}));
    // lease.id holds the lease id from the registration answer.
    EXPECT_EQ(file_text(l.f.dir.path() / "lease.id"), regs[0].lease_id);
    // No relay ticket is held until the first heartbeat answers with one.
    EXPECT_FALSE(l.tickets->current());
  }

  // Two heartbeats: the ticket and standing each time, the address once.
  void beat_twice() {
    // Relay address changes are counted only from here on.
    watch = l.relay_addr->on_change([&] { ++addr_sends; });
    l.next_cycle();
    l.next_cycle();
    const auto beats = l.requests_to(heartbeat_path);
    ASSERT_EQ(beats.size(), 2u);
    // freeSlots equals the registered maxSlots of 1, and the lease id is the one stored at
    // registration.
    EXPECT_EQ(json::parse(beats[1].raw.body), (json{{"activeProfiles", {membership_profile}},
                                                    {"draining", false},
                                                    {"freeSlots", 1},
                                                    {"leaseId", regs[0].lease_id},
                                                    {"queueMs", 0}}));
    EXPECT_EQ(l.tickets->current(), l.members.relay_tickets().back());
    EXPECT_EQ(l.relay_addr->value(), "/ip4/127.0.0.1/udp/4001/quic-v1");
    // The address arrived with both heartbeats but changed only once, so one notification was
    // sent.
    EXPECT_EQ(addr_sends.load(), 1);
    ASSERT_TRUE(l.standing->value());
    EXPECT_EQ(l.standing->value()->grade, "new");
  }

  // New addresses: register again with them.
  void send_new_addresses_and_register_again() {
    // New advertised addresses make the next cycle register again with them instead of the
    // placeholder.
    l.addresses.send({"/ip4/127.0.0.1/udp/5000/quic-v1"});
    l.next_cycle();
    regs = l.members.registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[1].body["addresses"], json::array({"/ip4/127.0.0.1/udp/5000/quic-v1"}));
    EXPECT_EQ(file_text(l.f.dir.path() / "lease.id"), regs[1].lease_id);
  }

  // Every signed request passed the hub's checks.
  void check_every_signed_request() {
    for (const auto& r : l.hub.requests()) {
      // The enrollment start is unsigned, so only the other requests are checked.
      if (r.path != start_path) {
        EXPECT_EQ(r.verify_error, "") << r.path;
      }
    }
    EXPECT_TRUE(l.events("roster.error").empty());
  }
};

TEST(Membership, EnrolsByCodeThenRegistersAndKeepsTheHeartbeat) {
  enrolment_run run;
  auto& l = run.l;
  ASSERT_NO_FATAL_FAILURE(run.start_and_check_the_enrolment_start());
  ASSERT_NO_FATAL_FAILURE(run.check_the_pending_status());
  ASSERT_NO_FATAL_FAILURE(run.poll_before_the_approval());
  ASSERT_NO_FATAL_FAILURE(run.approve_and_check_the_registration());
  ASSERT_NO_FATAL_FAILURE(run.beat_twice());
  ASSERT_NO_FATAL_FAILURE(run.send_new_addresses_and_register_again());
  ASSERT_NO_FATAL_FAILURE(run.check_every_signed_request());

  // A stop during the wait ends the loop at once.
  l.stop->send(true);
  // The stop arrives while the loop waits on the manual clock, and the loop ends without that wait
  // being fired.
  EXPECT_TRUE(wait_until([&] { return l.ended->load(); }, std::chrono::minutes(1)));
}

TEST(Membership, ATokenHeldAtStartRegistersWithoutEnrolling) {
  loop_fixture l;
  // The first period takes two waits: one after the start and one after registration.
  l.enroll();
  l.stop->send(true);
  ASSERT_TRUE(wait_until([&] { return l.ended->load(); }, std::chrono::minutes(1)));

  // The next hosting period: same client, token held, side membership_profile listed.
  l.stop.emplace(false);
  // A fresh stop sender and a side profile; the client still holds the session token from the
  // first period.
  l.start("cvn1:" + std::string(64, 'b'));
  // Wait 3 is the first of this period, reached with no second enrollment start.
  l.reach_wait(3);
  EXPECT_EQ(l.requests_to(start_path).size(), 1u);
  EXPECT_EQ(l.read_status().phase, "enrolled");
  const auto regs = l.members.registrations();
  ASSERT_EQ(regs.size(), 2u);
  // The side profile is listed after the hosted one.
  EXPECT_EQ(regs[1].body["profiles"], json::array({membership_profile, "cvn1:" + std::string(64, 'b')}));
}

TEST(Membership, ALostSessionShowsAtTheNextRegistration) {
  loop_fixture l;
  l.enroll();
  const std::string token_before = file_text(l.f.dir.path() / "session.token");
  // The hub now rejects the device's session with 401.
  l.members.revoke_sessions();

  // The heartbeat's 401 only drops the lease id.
  testing::internal::CaptureStderr();
  // This cycle is the heartbeat: its 401 drops only the lease id, logs no error and prints
  // nothing.
  l.next_cycle();
  EXPECT_TRUE(l.client->has_session_token());
  EXPECT_TRUE(l.events("roster.error").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The registration's 401 clears it and asks for enrollment.
  testing::internal::CaptureStderr();
  // This cycle registers again; the 401 clears the client's token, resets the status and reports
  // attempt 1 on stderr and in the event log.
  l.next_cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(l.client->has_session_token());
  EXPECT_EQ(l.read_status(), enrollment_status{});
  auto roster = l.events("roster.error");
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0]["attempt"], "1");
  EXPECT_EQ(err, "corvandel-desktop: roster: " + roster[0]["error"].get<std::string>() + "\n");
  EXPECT_TRUE(err.find("401") != std::string::npos) << err;
  // The token file is left as it was; only the client's copy is cleared.
  EXPECT_EQ(file_text(l.f.dir.path() / "session.token"), token_before);

  // The cycle after asks for a new code.
  l.next_cycle();
  // With no token left, the loop starts a new enrollment.
  EXPECT_EQ(l.requests_to(start_path).size(), 2u);
  EXPECT_EQ(l.read_status().phase, "pending");
}

TEST(Membership, InvalidHeartbeatAnswersReRegisterSilently) {
  struct bad_answer {
    const char* name;
    json body;
  };
  // Each answer below is invalid in a different way, and each must lead to a silent new
  // registration.
  const std::vector<bad_answer> cases = {
      {"no_lease_expiry", json{{"relayTicket", "x"}}},
      {"ticket_null", json{{"leaseExpiresAt", "2026-01-01T00:00:00Z"}, {"relayTicket", nullptr}}},
      {"notice_without_type",
       json{{"leaseExpiresAt", "2026-01-01T00:00:00Z"}, {"notices", json::array({json::object()})}}},
      {"not_an_object", json::array()},
  };
  loop_fixture l;
  l.enroll();
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto regs = l.members.registrations().size();
    l.members.script(heartbeat_path, fake_hub::json_reply(200, c.body));
    l.next_cycle();  // the heartbeat
    l.next_cycle();  // registers again
    // Each invalid answer adds exactly one registration.
    EXPECT_EQ(l.members.registrations().size(), regs + 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(l.events("roster.error").empty());
  // No ticket from an invalid answer is kept, not even the "x" of the first case.
  EXPECT_FALSE(l.tickets->current());
}

TEST(Membership, ApprovalAnswersAndTheWaitsTheyLeadTo) {
  loop_fixture l;
  // A start answer without a code: "pending" shown, but no quick poll.
  l.members.script(start_path, fake_hub::json_reply(200, json::array()));
  l.start();
  l.reach_wait(1);
  EXPECT_EQ(l.read_status(), phase_only("pending"));
  EXPECT_EQ(l.events("enroll.pending").size(), 1u);
  EXPECT_EQ(l.clock->last_wait(), std::chrono::seconds(30));

  // The next cycle starts again; a 401 on the check drops the code quietly.
  l.next_cycle();
  // Without a code the next cycle starts again, and this time a code comes back, hence the 1 s
  // wait.
  EXPECT_EQ(l.requests_to(start_path).size(), 2u);
  EXPECT_EQ(l.clock->last_wait(), std::chrono::seconds(1));
  // A 401 on the approval check drops the code without an error event, so the following cycle
  // starts again.
  l.members.script(complete_path, fake_hub::error_reply(401, "expired_token", "gone", false));
  l.next_cycle();
  EXPECT_EQ(l.read_status(), enrollment_status{});
  EXPECT_TRUE(l.events("enroll.error").empty());
  l.next_cycle();
  EXPECT_EQ(l.requests_to(start_path).size(), 3u);
  // Only one check was ever sent: the first start had no code to check.
  EXPECT_EQ(l.requests_to(complete_path).size(), 1u);

  // A "pending" code under any status is the owner not having approved yet.
  l.members.script(complete_path, fake_hub::error_reply(428, "pending", "wait", true));
  l.next_cycle();
  EXPECT_EQ(l.read_status().phase, "pending");
  EXPECT_TRUE(l.events("enroll.error").empty());
}

TEST(Membership, FailuresAreReportedAtTheFirstAndEveryTwentieth) {
  loop_fixture l;
  // 1 failed start, a code, 18 failed checks, approval, 1 failed registration.
  l.members.script(start_path, fake_hub::error_reply(500, "internal", "down", true));
  for (int i = 0; i < 18; ++i) {
    l.members.script(complete_path, fake_hub::error_reply(403, "forbidden", "not yours", false));
  }
  l.members.script(register_path, fake_hub::error_reply(503, "unavailable", "later", true));
  l.start();
  l.reach_wait(1);
  const enrollment_status failed = l.read_status();
  EXPECT_EQ(failed.phase, "error");
  EXPECT_TRUE(failed.error.starts_with("device enrollment failed: api 500 internal"));
  // The status error names the 30 s retry interval.
  EXPECT_TRUE(failed.error.ends_with(" (retrying every 30 s)"));
  l.next_cycle();  // the code
  for (int i = 0; i < 18; ++i) l.next_cycle();
  EXPECT_TRUE(l.read_status().error.starts_with("approval check failed: api 403 forbidden"));
  // A 403 on the check keeps the code, so no new start was needed.
  EXPECT_EQ(l.requests_to(start_path).size(), 2u);  // the code was kept through the 403s
  l.members.approve_all();
  testing::internal::CaptureStderr();
  l.next_cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("corvandel-desktop: roster: api 503 unavailable")) << err;

  const auto enroll_errors = l.events("enroll.error");
  ASSERT_EQ(enroll_errors.size(), 1u);
  EXPECT_EQ(enroll_errors[0]["level"], "warn");
  const auto roster = l.events("roster.error");
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0]["attempt"], "20");
  EXPECT_TRUE(l.client->has_session_token());  // only 401 and 403 drop it
}

TEST(Membership, StoppingAbandonsTheHubCallUnderWay) {
  loop_fixture l;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> asked{false};
  std::atomic<bool> answered{false};
  // The handler blocks until the test releases it, so the start request is still in flight when
  // stop is sent.
  l.hub.on("POST", start_path, [&, released](const testkit::hub_request&) {
    asked = true;
    released.wait();
    answered = true;
    return fake_hub::json_reply(200, {{"deviceCode", "dc"}, {"userCode", "AB-CD"}});
  });
  l.start();
  ASSERT_TRUE(wait_until([&] { return asked.load(); }, std::chrono::minutes(1)));
  l.stop->send(true);
  EXPECT_TRUE(wait_until([&] { return l.ended->load(); }, std::chrono::minutes(1)));
  // Released only after the loop has ended.
  release.set_value();
  // The answer arrives after the end and changes nothing.
  ASSERT_TRUE(wait_until([&] { return answered.load(); }, std::chrono::minutes(1)));
  EXPECT_EQ(l.read_status(), enrollment_status{});
  EXPECT_TRUE(l.events("enroll.pending").empty());
  // No wait was armed, because the loop never got past the abandoned start.
  EXPECT_EQ(l.clock->armed(), 0u);
}

TEST(Membership, ADroppedStopSenderEndsTheWait) {
  loop_fixture l;
  l.start();
  l.reach_wait(1);
  // Dropping the sender has the same effect as sending a stop.
  l.stop.reset();
  EXPECT_TRUE(wait_until([&] { return l.ended->load(); }, std::chrono::minutes(1)));
  // Only the first cycle's start was sent before the loop ended.
  EXPECT_EQ(l.requests_to(start_path).size(), 1u);
}

}  // namespace
}  // namespace cvn::desktop
