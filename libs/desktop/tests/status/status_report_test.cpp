/*
 * Tests the status report command through a fixture that builds a data folder, engine folders and
 * key protection files, then runs get_status_command and returns its JSON. A golden checks the
 * whole report with hosting off, and a table of edge cases each changes the state or files and
 * checks chosen members by JSON pointer. Further tests cover paths that are not valid UTF-8, a
 * hand-built hosting record, waiting on the enrollment lock, keeping a stored cloud key out of the
 * dispatched reply, socket address texts and the family status record's JSON forms.
 */
#include "cvn/desktop/status/status_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <future>
#include <limits>

#include "command_fixture.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::command_fixture;

// A data directory with the engine folders, the key protection secret and a
// machine id beside it, outside the data directory.
struct status_fixture {
  // f owns the temporary folder and the desktop state; env carries the engine folders, the version
  // and the key protection that the report is run with.
  command_fixture f;
  status_environment env;

  // setup goes straight to command_fixture so it changes the state before anything here runs. Only
  // exe is created, and the golden's engine_path points under exe, the second engine folder.
  explicit status_fixture(const std::function<void(desktop_inner&)>& setup = {}) : f(setup) {
    env.engine_dirs = {f.dir / "res", f.dir / "exe"};
    env.version = "1.4.0-rc.2+build.7";
    // The protection secret lives under config and the machine id file sits beside the data
    // folder, outside it; set_cloud_key uses both.
    env.protection = key_protection{f.dir / "config" / "cloud-key.secret", {f.dir / "machine-id"}};
    fs::create_directories(f.dir / "exe");
    EXPECT_TRUE(replace_file_whole(f.dir / "machine-id", "0123456789abcdef0123456789abcdef\n"));
  }

  // On failure the error is recorded and a null json is returned, so a later json_pointer lookup
  // with at() throws rather than reading stale values.
  json report() {
    auto got = f.run(get_status_command(f.ctx(), env));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : json();
  }
  // Parent folders are made first, so nested paths such as bin/llama-server or
  // exe/engine-vulkan/llama-server need one call.
  void write(const fs::path& relative, std::string_view content) {
    fs::create_directories((f.dir / relative).parent_path());
    ASSERT_TRUE(replace_file_whole(f.dir / relative, content));
  }
};

// The expected family disclosure for n peers, with the builtin hub host spliced in; the report
// must produce exactly this, for cohort 1 in the golden and 5 in cohort_stored.
std::string family_text(std::uint32_t n) {
  return "Family verification ON: your conversation \u2014 in a form the receiving computers can read \u2014 goes to "
         "every verification peer this turn (" +
         std::to_string(n) + "). It is slower than single-peer chat, not faster. The hub (" +
         std::string(builtin_hub_host()) + ") never sees any of it.";
}

TEST(StatusReport, GoldenWithHostingOff) {
  status_fixture s;
  const std::string dir = s.f.dir.path().string();
  const std::string want =
      R"({"artifact":null,)"
      R"("assistant":{"acknowledged":false,"enabled":true,"gap":"not_hosting","hosted":false,"identity":null},)"
      R"("chat_turns":0,"cloud":null,"content_carriage_allowed":true,"data_dir":")" + dir + R"(",)"
      R"("engine_available":false,"engine_path":")" + dir + R"(/exe/engine/llama-server",)"
      R"("execution_preset":"fast",)"
      R"("execution_preset_disclosure":"One host answers; every same-model peer checks it. The everyday speed path.",)"
      R"("family":null,"family_verified_chat":{"cohort":1,"disclosure":")" + family_text(1) + R"(","elected":true},)"
      R"("gpu_engine_available":false,"license_accepted":false,)"
      R"("node":{"engine_backend":null,"engine_port":null,"engine_stopped":null,"enrollment":null,)"
      R"("gateway_addr":null,"hosting":false,)"
      R"("installation_id":null,"listener_addr":null,"relay_circuit_addr":null,"relay_config":null,"running":false,)"
      R"("standing":null},)"
      R"("pairing_allowed":true,"profile_id":null,"tracker":"https://hub.example",)"
      R"("updater":{"line":"update: not checked yet","phase":"idle","progress":null,"reason":null,"version":null},)"
      R"("version":"1.4.0-rc.2+build.7"})";
  // With no assistant backing the report copies assistant_gap, so the golden's "not_hosting" comes
  // from this line.
  s.f.lock()->assistant_gap = "not_hosting";
  EXPECT_EQ(compact_json(s.report()), want);
}

// Each case changes the state or the files, then checks members by their
// JSON pointers; members it does not name keep the values of the golden.
struct edge {
  // Shown by SCOPED_TRACE, so a failure names its case.
  const char* name;
  // Runs while the state lock is held; it gets both the fixture, for writing files, and the locked
  // state.
  std::function<void(status_fixture&, desktop_inner&)> setup;
  // Pairs of JSON pointer and expected value; members not named keep the golden's values.
  std::vector<std::pair<std::string, json>> want;
};

// Any non-null backing makes the report treat the assistant as hosted unless it is disabled.
std::shared_ptr<assistant_backing> backing() { return test::opaque_handle<assistant_backing>(); }

TEST(StatusReport, EdgeCases) {
  // The senders of the hub's cells live as long as the table.
  broadcast_sender<std::optional<std::string>> hub_relay(std::optional<std::string>("/dns4/hub-relay/udp/4001"));
  // An infinite served rate checks that the report writes null for a rate that is not finite,
  // while the other standing numbers pass through.
  broadcast_sender<std::optional<tracker_api::standing>> standing(
      tracker_api::standing{"B", std::numeric_limits<double>::infinity(), 12.5, 3});
  // Built without a value, so the subscribed cell exists but holds nothing and node.standing comes
  // out null.
  broadcast_sender<std::optional<tracker_api::standing>> no_standing;

  // In the first case the comment line, blank line and surrounding spaces of relay.addr are
  // skipped, leaving the bare address with source "file" even while hosting is off.
  const std::vector<edge> cases = {
      {"relay_file_while_hosting_off",
       [](status_fixture& s, desktop_inner&) { s.write("relay.addr", "# relay\n\n /ip4/1.2.3.4/udp/4001 \n"); },
       {{"/node/relay_config", {{"addr", "/ip4/1.2.3.4/udp/4001"}, {"source", "file"}}}, {"/node/hosting", false}}},
      {"relay_file_wins_over_hub",
       [&](status_fixture& s, desktop_inner& in) {
         // The file's address takes precedence over the hub's cell, so the source stays "file".
         s.write("relay.addr", "/ip4/1.2.3.4/udp/4001\n");
         in.hub_relay_addr = hub_relay.subscribe();
       },
       {{"/node/relay_config", {{"addr", "/ip4/1.2.3.4/udp/4001"}, {"source", "file"}}}}},
      {"relay_from_hub_when_file_has_none",
       [&](status_fixture& s, desktop_inner& in) {
         // A file holding only a comment counts as no address, so the hub's address is used with
         // source "tracker".
         s.write("relay.addr", "# nothing yet\n");
         in.hub_relay_addr = hub_relay.subscribe();
       },
       {{"/node/relay_config", {{"addr", "/dns4/hub-relay/udp/4001"}, {"source", "tracker"}}}}},
      {"cohort_stored",
       [](status_fixture&, desktop_inner& in) { in.family_cohort = 5; },
       {{"/family_verified_chat", {{"cohort", 5}, {"disclosure", family_text(5)}, {"elected", true}}}}},
      {"cpu_engine_present_through_link",
       [](status_fixture& s, desktop_inner&) {
         // The engine is found through a symlink in res, the first engine folder, that points at a
         // script under bin.
         s.write("bin/llama-server", "#!/bin/sh\n");
         fs::create_directories(s.f.dir / "res" / "engine");
         fs::create_symlink(s.f.dir / "bin" / "llama-server", s.f.dir / "res" / "engine" / "llama-server");
       },
       {{"/engine_available", true}}},
      {"cpu_engine_path_is_a_folder",
       [](status_fixture& s, desktop_inner&) { fs::create_directories(s.f.dir / "exe" / "engine" / "llama-server"); },
       {{"/engine_available", false}}},
      {"vulkan_bundle_present",
       [](status_fixture& s, desktop_inner&) { s.write("exe/engine-vulkan/llama-server", "x"); },
       {{"/gpu_engine_available", true}, {"/engine_available", false}}},
      {"cloud_key_stored",
       [](status_fixture& s, desktop_inner& in) {
         // The key is stored through the fixture's protection; the report shows only configured
         // and the provider.
         ASSERT_TRUE(set_cloud_key(in.data_dir, "openrouter", "sk-or-secret", s.env.protection));
       },
       {{"/cloud", {{"configured", true}, {"provider", "openrouter"}}}}},
      {"cloud_key_invalid",
       [](status_fixture& s, desktop_inner&) { s.write("cloud_key.json", R"({"provider":"deepseek"})"); },
       {{"/cloud", nullptr}}},
      {"assistant_hosted_unacknowledged",
       [](status_fixture&, desktop_inner& in) { in.assistant = backing(); },
       {{"/assistant",
         {{"acknowledged", false},
          {"enabled", true},
          {"gap", "none"},
          {"hosted", true},
          {"identity", assistant_identity_notice}}}}},
      {"assistant_hosted_acknowledged",
       [](status_fixture&, desktop_inner& in) {
         // Acknowledging hides the identity notice (null) while hosted stays true.
         in.assistant = backing();
         in.assistant_acknowledged = true;
       },
       {{"/assistant/hosted", true}, {"/assistant/gap", "none"}, {"/assistant/identity", nullptr}}},
      {"assistant_backing_disabled",
       [](status_fixture&, desktop_inner& in) {
         // Disabling wins over both the backing and the stored gap: hosted is false and gap reads
         // "disabled", not the "not_hosting" set here.
         in.assistant = backing();
         in.assistant_enabled = false;
         in.assistant_gap = "not_hosting";
       },
       {{"/assistant/hosted", false}, {"/assistant/gap", "disabled"}, {"/assistant/identity", nullptr}}},
      {"assistant_gap_copied_without_backing",
       [](status_fixture&, desktop_inner& in) { in.assistant_gap = "no_config"; },
       {{"/assistant/hosted", false}, {"/assistant/gap", "no_config"}}},
      {"standing_with_infinite_rate",
       [&](status_fixture&, desktop_inner& in) { in.standing = standing.subscribe(); },
       {{"/node/standing",
         {{"grade", "B"}, {"served_tok_per_sec", nullptr}, {"served_tokens_decayed", 12.5}, {"strikes", 3}}}}},
      {"standing_cell_without_value",
       [&](status_fixture&, desktop_inner& in) { in.standing = no_standing.subscribe(); },
       {{"/node/standing", nullptr}}},
      {"preset_maximum_and_settings",
       [](status_fixture&, desktop_inner& in) {
         // The maximum preset changes the disclosure text, privacy_accepted shows as
         // license_accepted, and listener_addr is reported under node even with hosting off.
         in.preset = execution_preset::maximum;
         in.allow_swarm_pairing = false;
         in.allow_content_carriage = false;
         in.privacy_accepted = true;
         in.profile_id = "cvn1:abc";
         in.listener_addr = "/ip4/10.0.0.2/udp/4001/quic-v1";
       },
       {{"/execution_preset", "maximum"},
        {"/execution_preset_disclosure",
         "The whole swarm checks everything, and the receipt records it \u2014 signed and tamper-evident. "
         "Slowest by design."},
        {"/pairing_allowed", false},
        {"/content_carriage_allowed", false},
        {"/license_accepted", true},
        {"/profile_id", "cvn1:abc"},
        {"/node/listener_addr", "/ip4/10.0.0.2/udp/4001/quic-v1"}}},
      // Hosting ended because its engine's supervisor gave up: the record,
      // and the sentence the page shows as it stands.
      {"engine_stopped_by_signals",
       [](status_fixture&, desktop_inner& in) {
         // Give-up fields here: the code, 4 ends, no exit status, SIGKILL and no error; last_exit
         // becomes "signal 9 (SIGKILL)" and the sentence says "by signal".
         in.engine_stopped = runtime::engine_give_up{runtime::engine_give_up_code::restart_budget_exhausted, 4,
                                                     std::nullopt, SIGKILL, {}};
       },
       {{"/node/engine_stopped",
         {{"code", "restart_budget_exhausted"},
          {"ends", 4},
          {"last_exit", "signal 9 (SIGKILL)"},
          {"text",
           "the engine stopped, so hosting is off: it ended 4 times, the last time by signal 9 (SIGKILL) \u2014 "
           "switch hosting on to start it again"}}},
        {"/node/hosting", false}}},
      {"engine_stopped_with_an_exit_status",
       [](status_fixture&, desktop_inner& in) {
         // An exit status of 1 with no signal gives "exit status 1", and the sentence says "with
         // exit status 1" instead of "by signal".
         in.engine_stopped =
             runtime::engine_give_up{runtime::engine_give_up_code::restart_budget_exhausted, 4, 1, std::nullopt, {}};
       },
       {{"/node/engine_stopped/last_exit", "exit status 1"},
        {"/node/engine_stopped/text",
         "the engine stopped, so hosting is off: it ended 4 times, the last time with exit status 1 \u2014 switch "
         "hosting on to start it again"}}},
      {"engine_not_launched_again",
       [](status_fixture&, desktop_inner& in) {
         // spawn_failed after one end: the sentence says "once" rather than "1 times" and appends
         // the error code's message after "could not be started again".
         in.engine_stopped = runtime::engine_give_up{runtime::engine_give_up_code::spawn_failed, 1, std::nullopt,
                                                     SIGSEGV, std::error_code(EACCES, std::system_category())};
       },
       {{"/node/engine_stopped/code", "spawn_failed"},
        {"/node/engine_stopped/text",
         "the engine stopped, so hosting is off: it ended once, by signal 11 (SIGSEGV), and could not be started "
         "again: Permission denied (os error 13) \u2014 switch hosting on to start it again"}}},
      {"engine_stopped_without_a_known_exit",
       [](status_fixture&, desktop_inner& in) {
         // With neither an exit status nor a signal, last_exit is null and the sentence stops
         // after the count.
         in.engine_stopped = runtime::engine_give_up{runtime::engine_give_up_code::restart_budget_exhausted, 4,
                                                     std::nullopt, std::nullopt, {}};
       },
       {{"/node/engine_stopped/last_exit", nullptr},
        {"/node/engine_stopped/text",
         "the engine stopped, so hosting is off: it ended 4 times \u2014 switch hosting on to start it again"}}},
      {"artifact_chat_and_updater",
       [](status_fixture&, desktop_inner& in) {
         // The path holds a byte that is not valid UTF-8 and is shown with U+FFFD. Three history
         // entries count as 3 chat turns. Downloading 1,500,000 of 10,000,000 bytes reads 15% and
         // "1.5 / 10.0 MB".
         in.artifact = model_artifact{"/models/cvn1_x/m\xff.gguf", true, 17'000'000};
         in.chat_history = {{"user", "hi"}, {"assistant", "hello"}, {"user", "again"}};
         in.updater = {.phase = update_phase::downloading, .version = "0.3.0", .downloaded = 1'500'000,
                       .total = 10'000'000};
       },
       {{"/artifact", {{"bytes", 17'000'000}, {"path", "/models/cvn1_x/m\uFFFD.gguf"}}},
        {"/chat_turns", 3},
        {"/updater",
         {{"line", "downloading v0.3.0\u2026 15%"},
          {"phase", "downloading"},
          {"progress", "1.5 / 10.0 MB"},
          {"reason", nullptr},
          {"version", "0.3.0"}}}}},
  };
  // Each case gets a fresh fixture, so no file or state from an earlier case leaks into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_fixture s;
    {
      // The lock is released before report(), which takes the same lock.
      auto in = s.f.lock();
      c.setup(s, *in);
    }
    const json got = s.report();
    // at() throws if a pointer names a member the report lacks, failing the case instead of
    // comparing against a default.
    for (const auto& [pointer, value] : c.want) EXPECT_EQ(got.at(json::json_pointer(pointer)), value) << pointer;
  }
}

TEST(StatusReport, PathsThatAreNotUnicodeAreShownWithReplacements) {
  status_fixture s;
  // The byte 0xe9 on its own is not valid UTF-8, so data_dir and engine_path must show U+FFFD in
  // its place.
  const fs::path odd = s.f.dir / "caf\xe9";
  fs::create_directories(odd);
  s.f.lock()->data_dir = odd;
  // With the first slot empty, engine_path is built under the odd folder.
  s.env.engine_dirs = {std::nullopt, odd};
  const json got = s.report();
  EXPECT_EQ(got["data_dir"], s.f.dir.path().string() + "/caf\uFFFD");
  EXPECT_EQ(got["engine_path"], s.f.dir.path().string() + "/caf\uFFFD/engine/llama-server");
  // With no program folder the engine has no place at all.
  s.env.engine_dirs = {};
  // No engine folders gives an empty string, not null.
  EXPECT_EQ(s.report()["engine_path"], "");
}

// A hosting record built by hand: the report reads its node's address, id
// and engine, its enrollment status and its advertised addresses.
std::shared_ptr<hosting_record> hand_built_record() {
  // The node is never started; its fields are set directly, so the report reads only what is
  // placed here.
  auto h = std::make_shared<hosting_record>();
  h->node.installation_id = "inst-7";
  h->node.gateway_addr = {asio::ip::make_address("127.0.0.1"), 11435};
  h->node.engine = node::engine_summary{.port = 38001, .version = "b1", .build_hash = "h", .backend = "vulkan"};
  h->enrollment = std::make_shared<enrollment_cell>();
  // Positional fields map to phase, user_code, verify_url, expires_at and error, as the expected
  // JSON below shows.
  h->enrollment->status = {"pending", "AB-CD", "https://hub.example/verify", "2026-01-05T09:10:00Z", ""};
  return h;
}

TEST(StatusReport, HostingOnShowsTheRecordAndTheFirstCircuitAddress) {
  status_fixture s;
  auto record = hand_built_record();
  // The first address is direct and skipped; of the two circuit addresses only the first becomes
  // relay_circuit_addr.
  record->listen_addrs->send({"/ip4/10.0.0.2/udp/4001/quic-v1",
                             "/ip4/5.6.7.8/udp/4001/quic-v1/p2p/12D3KooRelayA/p2p-circuit/p2p/12D3KooSelf",
                             "/ip4/9.9.9.9/udp/4001/quic-v1/p2p/12D3KooRelayB/p2p-circuit/p2p/12D3KooSelf"});
  // listener_addr stays null because it comes from the state's own field, not from the record.
  s.f.lock()->hosting = record;
  EXPECT_EQ(compact_json(s.report()["node"]),
            R"({"engine_backend":"vulkan","engine_port":38001,"engine_stopped":null,)"
            R"("enrollment":{"error":"","expires_at":"2026-01-05T09:10:00Z","phase":"pending","user_code":"AB-CD",)"
            R"("verify_url":"https://hub.example/verify"},)"
            R"("gateway_addr":"127.0.0.1:11435","hosting":true,"installation_id":"inst-7","listener_addr":null,)"
            R"("relay_circuit_addr":"/ip4/5.6.7.8/udp/4001/quic-v1/p2p/12D3KooRelayA/p2p-circuit/p2p/12D3KooSelf",)"
            R"("relay_config":null,"running":true,"standing":null})");

  // A node without an engine (a cloud model) and no relayed address.
  record->node.engine.reset();
  // With no engine and only a direct address, those three members go null while hosting stays on.
  record->listen_addrs->send({"/ip4/10.0.0.2/udp/4001/quic-v1"});
  const json node = s.report()["node"];
  EXPECT_EQ(node["engine_backend"], nullptr);
  EXPECT_EQ(node["engine_port"], nullptr);
  EXPECT_EQ(node["relay_circuit_addr"], nullptr);
}

// The report waits for the read side of the enrollment status while the
// membership loop writes, and shows what the write left.
TEST(StatusReport, WaitsForTheEnrollmentWriter) {
  status_fixture s;
  auto record = hand_built_record();
  s.f.lock()->hosting = record;
  // The test takes the enrollment mutex as the writer before the report starts, so the report must
  // wait for it.
  auto writer = s.f.run(record->enrollment->mutex.lock());

  // The promise is shared with the completion handler, which passes either the exception or the
  // result to the future.
  auto answer = std::make_shared<std::promise<body_result>>();
  auto done = answer->get_future();
  asio::co_spawn(s.f.runtime.executor(), get_status_command(s.f.ctx(), s.env),
                 [answer](std::exception_ptr e, body_result r) {
                   if (e) answer->set_exception(e);
                   else answer->set_value(std::move(r));
                 });
  // The report holds the hosting part's lock while it waits.
  ASSERT_TRUE(testkit::wait_until([&] { return !s.f.state->try_lock(); }));
  // No answer within 50 ms shows the report is blocked on the enrollment lock.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // Written while the lock is still held, so the report must show "enrolled" rather than the
  // record's "pending".
  record->enrollment->status.phase = "enrolled";
  writer.release();
  ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const body_result got = done.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["node"]["enrollment"]["phase"], "enrolled");
}

// Runs through the dispatcher, so the check is on the exact text sent back to the page.
TEST(StatusReport, TheStoredKeyNeverReachesThePage) {
  status_fixture s;
  const std::string key = "sk-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  ASSERT_TRUE(set_cloud_key(s.f.dir.path(), "deepseek", key, s.env.protection));
  // The table maps get_status to the command body with a copy of the fixture's environment.
  command_table bodies{
      {commands::get_status, [env = s.env](command_context ctx) { return get_status_command(std::move(ctx), env); }}};
  dispatcher d(s.f.ctx(), bodies, s.f.runtime.executor());
  auto reply = std::make_shared<std::promise<command_answer>>();
  auto answer = reply->get_future();
  ASSERT_TRUE(d.dispatch("get_status", std::string("{}"), [reply](command_answer a) { reply->set_value(a); }));
  ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const command_answer got = answer.get();
  ASSERT_TRUE(got.ok) << got.text;
  // The provider and configured flag must be present, but neither the whole key nor its first
  // characters.
  EXPECT_NE(got.text.find(R"("cloud":{"configured":true,"provider":"deepseek"})"), std::string::npos) << got.text;
  EXPECT_EQ(got.text.find(key), std::string::npos);
  EXPECT_EQ(got.text.find("sk-9f8e"), std::string::npos);
}

TEST(StatusReport, SocketAddressTexts) {
  using asio::ip::make_address_v6;
  auto scoped = make_address_v6("fe80::1");
  // Scope id 3 is written after "%" inside the brackets, as the third case expects.
  scoped.scope_id(3);
  const std::vector<std::pair<asio::ip::tcp::endpoint, std::string>> cases = {
      {{asio::ip::make_address("127.0.0.1"), 11435}, "127.0.0.1:11435"},
      {{make_address_v6("::1"), 8080}, "[::1]:8080"},
      {{scoped, 443}, "[fe80::1%3]:443"},
  };
  // IPv6 addresses go in brackets before ":port", and IPv4 addresses go bare.
  for (const auto& [ep, want] : cases) EXPECT_EQ(socket_address_text(ep), want);
}

// The family status record's shape, as the chat part defines it.
struct family_pin {
  std::string provenance;
  std::string version;
  std::uint64_t token_count = 0;
  std::string pin_hash;
};
struct family_carriage {
  std::string disclosure;
  bool enabled = false;
};
struct family_record {
  std::string state;
  std::optional<std::string> reason{};
  std::optional<std::string> detail{};
  std::optional<family_pin> pin{};
  std::optional<family_carriage> carriage{};
  std::optional<std::string> governor_label{};
  std::optional<json> disclosure{};
  // Read back as lease_roster_peers, 0 when the record leaves it unset.
  std::uint64_t lease_roster_peers = 0;
};

TEST(StatusReport, FamilyStatusForms) {
  // Unset optionals come out as null members, not absent ones, and the reason is kept.
  family_record off{.state = "off", .reason = "engine_bridge_failed"};
  EXPECT_EQ(compact_json(family_status_json(off)),
            R"({"carriage":null,"detail":null,"disclosure":null,"governor_label":null,"lease_roster_peers":0,)"
            R"("pin":null,"reason":"engine_bridge_failed","state":"off"})");
  family_record on{.state = "on",
                   .reason = "ready",
                   .detail = "2 peers",
                   .pin = family_pin{"auto", "family-prompt-v1", 22, "0123abcd"},
                   .carriage = family_carriage{"carrying conversations", true},
                   .governor_label = "fits",
                   .disclosure = json{{"batch_window_max", 16}, {"backend", "cpu"}, {"batch_verify", true}},
                   .lease_roster_peers = 2};
  // Nested values, including the free-form disclosure object, come out in sorted key order.
  EXPECT_EQ(compact_json(family_status_json(on)),
            R"({"carriage":{"disclosure":"carrying conversations","enabled":true},"detail":"2 peers",)"
            R"("disclosure":{"backend":"cpu","batch_verify":true,"batch_window_max":16},"governor_label":"fits",)"
            R"("lease_roster_peers":2,)"
            R"("pin":{"pin_hash":"0123abcd","provenance":"auto","token_count":22,"version":"family-prompt-v1"},)"
            R"("reason":"ready","state":"on"})");
}

}  // namespace
}  // namespace cvn::desktop
