#pragma once
// The status report the page polls every 2 s (`get_status`): the whole
// visible state of the program in one JSON object, rebuilt at every call from
// the desktop state, the hosting record and the cells hosting keeps, the two
// small files `relay.addr` and `cloud_key.json`, and the engine folders.
// Nothing is cached between calls.
//
// The report only reads: it changes no state, writes no file, records no
// event and makes no network call. It never fails: a source that is missing
// or unreadable shows as null or false. The stored cloud key never enters
// it; only the provider does.
//
// The command copies the state part by part, each under its own lock, so a
// report is never half-written by another command and never waits for a
// hosting start. From that copy it takes, one at a time and each released
// before the next: the enrollment status's asynchronous lock (on its
// executor), then, on the blocking pool where the file reads
// run, the read locks of the listen-address, relay-address and standing
// cells. Every object is written with its members in byte order of their
// names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/cloud_key_protection.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/engine_paths.hpp"
#include "cvn/desktop/membership/membership.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/enumerations.hpp"

namespace cvn::desktop {

// What the report reads besides the state: where the engine builds are
// looked for, this program's version, and how cloud_key.json is opened.
struct status_environment {
  engine_search_dirs engine_dirs;
  std::string version;
  std::optional<key_protection> protection;  // nothing: a protected key file reads as no key
};

// The running program's: its own folder, app_version, the per-user key
// protection. Reads /proc/self/exe and the environment once.
status_environment program_status_environment();

// The assistant's identity notice, shown while the model-backed assistant
// answers and the user has not acknowledged it.
inline constexpr std::string_view assistant_identity_notice =
    "This assistant answers with the model this machine hosts, running on your own hardware through the same "
    "local engine chat uses \u2014 it never sends anything off this machine, never sees your swarm chats, and "
    "cannot change any decision this app makes. You can turn it off any time in Settings.";

// The one-line disclosure of each execution preset, shown verbatim.
std::string_view execution_preset_disclosure(execution_preset p) noexcept;

// The host of the built-in hub address (a build setting), as the page names it.
std::string_view builtin_hub_host() noexcept;

// The family-verification disclosure for a cohort of `cohort` peers.
std::string family_verification_disclosure(std::uint32_t cohort);

// How the engine last ended: "signal 9 (SIGKILL)", "exit status 1"; nothing
// when no engine ended or its end is unknown.
std::optional<std::string> engine_last_exit_text(const runtime::engine_give_up& g);
// What the page says when hosting ended because its engine stopped: that it
// stopped, how often and how it ended, and that switching hosting on starts
// it again, e.g. "the engine stopped, so hosting is off: it ended 4 times,
// the last time by signal 9 (SIGKILL) — switch hosting on to start it
// again".
std::string engine_stopped_text(const runtime::engine_give_up& g);

// "a.b.c.d:port"; an IPv6 address in square brackets, with "%" and the
// scope id in decimal after it when the scope id is not zero.
std::string socket_address_text(const asio::ip::tcp::endpoint& ep);

// The family status in the report's form: its eight members, absent ones as
// null. `F` has the members of the family status record: `state`, `reason`,
// `detail`, `governor_label` (texts, all but the first optional), `pin`
// (optional: `pin_hash`, `provenance`, `token_count`, `version`), `carriage`
// (optional: `disclosure`, `enabled`), `disclosure` (an optional JSON value)
// and `lease_roster_peers`.
template <class F>
nlohmann::json family_status_json(const F& f) {
  const auto text_or_null = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json pin = nullptr;
  if (f.pin) {
    pin = {{"pin_hash", f.pin->pin_hash},
           {"provenance", f.pin->provenance},
           {"token_count", f.pin->token_count},
           {"version", f.pin->version}};
  }
  nlohmann::json carriage = nullptr;
  if (f.carriage) carriage = {{"disclosure", f.carriage->disclosure}, {"enabled", f.carriage->enabled}};
  return {{"carriage", std::move(carriage)},
          {"detail", text_or_null(f.detail)},
          {"disclosure", f.disclosure ? nlohmann::json(*f.disclosure) : nlohmann::json(nullptr)},
          {"governor_label", text_or_null(f.governor_label)},
          {"lease_roster_peers", f.lease_roster_peers},
          {"pin", std::move(pin)},
          {"reason", text_or_null(f.reason)},
          {"state", f.state}};
}

// The report from a copy of the state and the enrollment status the caller
// copied (nothing while hosting is off). Blocks on a few small file reads
// and stat calls.
nlohmann::json status_report(const desktop_inner& inner, const status_environment& env,
                             const std::optional<enrollment_status>& enrollment);

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<> get_status{"get_status", {}};
}  // namespace commands

// The page command: copies the state part by part (desktop_state::snapshot)
// and the enrollment status, and builds the report on the blocking pool.
asio::awaitable<body_result> get_status_command(command_context ctx, status_environment env);

}  // namespace cvn::desktop
