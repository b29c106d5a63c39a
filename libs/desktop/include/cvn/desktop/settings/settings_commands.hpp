#pragma once
// The page's settings commands: swarm pairing, conversation carriage, the
// execution preset, the privacy consent, the hub address, the cloud key and
// the two assistant settings.
//
// Each runs as a command task and works on the state's settings part under
// its lock. A command that changes a setting saves every setting to
// config.json while it still holds the lock, so two changes never interleave
// their writes; when the save fails, the new value stays in effect in memory
// and the command answers the file error. Settings that shape hosting
// (pairing, carriage, the hub address) are refused while hosting is on, and
// are asked under hosting's switch so that a start under way ends first; the
// preset and the assistant settings are not. The cloud key lives in its own file and
// leaves the state unchanged. File, identity and database work runs on the
// blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "cvn/desktop/core/cloud_key_protection.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/page_arguments.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view pairing_while_hosting_text = "stop hosting before changing swarm pairing";
inline constexpr std::string_view carriage_while_hosting_text =
    "stop hosting before changing conversation carriage (applies at the next hosting start)";
inline constexpr std::string_view tracker_while_hosting_text = "stop hosting before changing the tracker";

// The settings part of the state, as config.json keeps it.
persisted_config settings_of(const settings_part& inner);

// Writes the settings of `inner` to config.json on the blocking pool. The
// caller holds the settings part until the returned task has ended.
asio::awaitable<result<void, config_save_error>> save_settings(settings_part& inner,
                                                               asio::thread_pool& blocking);

// "unknown execution preset " and the text quoted with escapes (debug_quote).
std::string unknown_preset_text(std::string_view preset);

enum class tracker_url_errc {
  bad_scheme = 1,          // normalize_tracker_url's refusal (tracker_scheme_text)
  plain_http_off_machine,  // tracker_refusal's text
};

struct tracker_url_error {
  tracker_url_errc code = tracker_url_errc::bad_scheme;
};

std::string display_text(const tracker_url_error& e);

// The hub address as set_tracker stores it: normalize_tracker_url's form
// (page_arguments.hpp), which plain http must then give with a loopback
// address (tracker_refusal). Nothing else is checked here: the hub client
// refuses an address it cannot use when a command uses it.
result<std::string, tracker_url_error> checked_tracker_url(std::string_view url);

// "tracker URL must use https (plain http only on this machine)" for a hub
// address that is plain http to anything but a loopback address; nothing for
// any other (one that is no URL at all fails where it is used). Every
// request to the hub address passes this first.
std::optional<std::string> tracker_refusal(const std::string& url);

// The page's name and argument keys of these commands, in the order they are read.
namespace commands {
inline constexpr command_signature<bool> set_pairing_allowed{"set_pairing_allowed", {"allowed"}};
inline constexpr command_signature<std::string> set_execution_preset{"set_execution_preset", {"preset"}};
inline constexpr command_signature<bool> set_content_carriage{"set_content_carriage", {"allowed"}};
inline constexpr command_signature<> accept_privacy{"accept_privacy", {}};
inline constexpr command_signature<std::string, std::string> set_cloud_key{"set_cloud_key", {"provider", "key"}};
inline constexpr command_signature<std::string> set_tracker{"set_tracker", {"url"}};
inline constexpr command_signature<> clear_cloud_key{"clear_cloud_key", {}};
inline constexpr command_signature<> assistant_acknowledge{"assistant_acknowledge", {}};
inline constexpr command_signature<bool> set_assistant_enabled{"set_assistant_enabled", {"enabled"}};
}  // namespace commands

// The bodies, in the command table's order.
asio::awaitable<body_result> set_pairing_allowed_command(command_context ctx, bool allowed);
asio::awaitable<body_result> set_execution_preset_command(command_context ctx, std::string preset);
asio::awaitable<body_result> set_content_carriage_command(command_context ctx, bool allowed);
// Records this installation's acceptance of the privacy disclosure in
// state.sqlite (one row per installation, replaced with the current time)
// and then sets the state's flag. The settings part's lock is held throughout.
asio::awaitable<body_result> accept_privacy_command(command_context ctx);
// `protection`: where the key's at-rest protection secret lives (nothing:
// the key cannot be stored).
asio::awaitable<body_result> set_cloud_key_command(command_context ctx, std::string provider, std::string key,
                                                   std::optional<key_protection> protection);
asio::awaitable<body_result> set_tracker_command(command_context ctx, std::string url);
asio::awaitable<body_result> clear_cloud_key_command(command_context ctx);
asio::awaitable<body_result> assistant_acknowledge_command(command_context ctx);
asio::awaitable<body_result> set_assistant_enabled_command(command_context ctx, bool enabled);

}  // namespace cvn::desktop
