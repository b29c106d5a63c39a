#pragma once
// Switching hosting on and off: set_hosting builds everything a hosting node
// runs (the node with its engine, executor and loopback gateway; the peer
// listener; the relay reservation watch; one serving loop; the family
// verification engine; the hub membership loop; a cloud side-serve beside a
// local model) and takes all of it down again.
//
// set_hosting holds hosting's switch (desktop_state::hosting_switch) from
// its first step to its last, across the catalog fetch, the model check, the
// engine start and the listener bind, so hosting changes are serialised
// against each other and against the settings that hosting reads. It takes
// the state's parts only briefly: it reads the settings when it begins and
// publishes the hosting part when it ends, so a status read or a chat turn
// never waits for an engine start. It never blocks an executor thread
// (files, SQLite and hub calls run on the blocking pool). Hosting is on
// exactly while the hosting part holds a hosting_record. The tasks it spawns
// (relay watch, serving loops) end through the record's stop cell; the
// membership loop is aborted at switch-off; the listener tasks are stopped
// at switch-off.
//
// A run also ends by itself when its engine's supervisor gives up (the
// engine ended with no restart left, or could not be launched again): the
// record's engine watch then takes hosting down under hosting's switch as a
// switch-off does, but keeps the wish to host (the next launch tries again)
// and keeps why in the hosting part (engine_stopped) for the status report,
// until hosting is switched again.
//
// Callers: the page command, model selection (after it stopped hosting with
// take_down_hosting) and the autostart task.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cvn/desktop/hosting/hosting_environment.hpp"
//
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/hosting_record.hpp"

namespace cvn::desktop {

inline constexpr std::string_view autostart_marker_file = "hosting.autostart";
inline constexpr std::string_view autostart_consent_profile = "hosting-autostart";
inline constexpr std::string_view assistant_gap_not_hosting = "not_hosting";
inline constexpr std::chrono::seconds cloud_request_timeout{120};

inline constexpr std::string_view event_host_autostart = "host.autostart";
inline constexpr std::string_view event_host_engine_stopped = "host.engine_stopped";

// "pinned engine not found next to the app (expected {path})".
std::string engine_missing_text(const std::filesystem::path& expected);
// "add your {provider} API key in Settings first — the key stays on this machine".
std::string cloud_key_missing_text(std::string_view provider);
// "cloud — {provider} {model} (API)": the label of a hosted cloud model.
std::string cloud_hosting_label(std::string_view provider, std::string_view model);

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<bool> set_hosting{"set_hosting", {"on"}};
}  // namespace commands

// The page command: takes hosting's switch for its whole run. On: the answer
// {"gateway_addr", "hosting": true, "installation_id", "profile_id"}, or
// {"hosting": true} when hosting was on already; off: {"hosting": false}. A
// failure (hosting_error.hpp) leaves as the text the page shows. Either way
// the reason of a run that ended by itself (engine_stopped) is cleared: the
// user has answered it.
asio::awaitable<body_result> set_hosting(command_context ctx, bool on);

// Takes a hosting record down: the stop cell set, the membership loop
// aborted, the listener tasks stopped, the node shut down (awaited: the
// gateway has closed; the engine process ends through the stop cell). The
// caller has taken the record out of the state and drops it afterwards.
// Model selection uses it to stop hosting before re-hosting; it leaves the
// autostart marker and every other state member alone.
asio::awaitable<void> take_down_hosting(std::shared_ptr<hosting_record> record);

// The profile the running hosting serves; nothing when hosting is off or
// its node serves nothing. The caller holds the hosting part.
std::optional<std::string> hosted_profile(const hosting_part& part);

// Stops hosting for a while: under hosting's switch, the record taken out of
// the hosting part and taken down (take_down_hosting). Model selection's
// stop before a re-host, and the update loop's after a failed install.
asio::awaitable<void> stop_hosting_keeping_marker(std::shared_ptr<desktop_state> state);

// Records or erases the autostart consent row of this installation
// ("hosting-autostart"); every failure is ignored. Blocking.
void set_hosting_autostart(const std::filesystem::path& data_dir, bool on);

}  // namespace cvn::desktop
