/*
 * Command bodies that change the persisted settings, plus the helpers they share. Each takes the
 * settings lock, changes `settings_part`, snapshots it with `settings_of` and writes it on the
 * blocking pool with the lock still held, so two saves from these commands never overlap. Pairing,
 * content carriage and the tracker first take hosting's switch and refuse while hosting is on,
 * always taking the switch before the settings lock. Privacy consent and cloud keys write their
 * own files on the blocking pool under the settings lock. Tracker addresses are normalised and
 * checked for plain HTTP leaving the machine.
 */
#include "cvn/desktop/settings/settings_commands.hpp"

#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/dns/outbound_url.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::telemetry_level;

struct save_call {
  fs::path data_dir;
  persisted_config config;
  // The settings part's pending rejection; the caller holds that part's lock
  // while this runs, so nothing else touches it.
  std::optional<config_rejection>* pending;
  result<void, config_save_error> operator()() const {
    return save_persisted_config(data_dir, config, *pending);
  }
};

// Writes the consent row of this installation.
struct consent_call {
  fs::path data_dir;
  std::shared_ptr<telemetry::telemetry> recorder;
  node_identity_cell* identity;
  result<void, std::string> operator()() const {
    // The identity is loaded or created first because the consent row is keyed by the installation
    // id derived from it.
    auto id = identity->get_or_init(data_dir, *recorder);
    if (!id) return unexpected(node::display_text(id.error()));
    // The store is given the current RFC 3339 time as its clock.
    auto store = store::open_state_store(data_dir / node::state_store_file, &identity::now_rfc3339);
    if (!store) return unexpected(store::display_text(store.error()));
    auto recorded = store->record_license_acceptance(installation_id_of(*id), privacy_gate_profile);
    if (!recorded) return unexpected(store::display_text(recorded.error()));
    return {};
  }
};

struct cloud_key_write {
  fs::path data_dir;
  std::string provider;
  std::string key;
  std::optional<key_protection> protection;
  result<void, cloud_key_error> operator()() const {
    return set_cloud_key(data_dir, provider, key, protection);
  }
};

struct cloud_key_delete {
  fs::path data_dir;
  bool operator()() const {
    // Returns true only so `run_blocking` has a value to carry back; clearing reports nothing.
    clear_cloud_key(data_dir);
    return true;
  }
};

// Success answers with JSON null; a failure answers with the save error's display text.
body_result answer_of(const result<void, config_save_error>& saved) {
  if (!saved) return unexpected(display_text(saved.error()));
  return json(nullptr);
}

// Whether hosting is on; the caller holds hosting's switch, so it stays so.
asio::awaitable<bool> hosting_on(std::shared_ptr<desktop_state> state) {
  auto hosting = co_await state->hosting.lock();
  co_return hosting->hosting != nullptr;
}

// Pairing and carriage: refused while hosting (a start under way finishes
// first); otherwise set, record, save.
asio::awaitable<body_result> set_hosting_flag(command_context ctx, bool settings_part::*flag, bool allowed,
                                              std::string_view refusal, std::string_view event) {
  // The switch is held for the whole body, so hosting cannot start between the check and the save.
  auto turn = co_await ctx.state->hosting_switch.lock();
  const bool on = co_await hosting_on(ctx.state);
  if (on) co_return unexpected(std::string(refusal));
  auto inner = co_await ctx.state->settings.lock();
  (*inner).*flag = allowed;
  // The event records the new value as the text "true" or "false".
  ctx.state->telemetry->record_event(telemetry_level::info, event, {{"allowed", allowed ? "true" : "false"}});
  auto saved = co_await save_settings(*inner, *ctx.blocking);
  co_return answer_of(saved);
}

// The assistant settings: set (no hosting test) and save.
asio::awaitable<body_result> set_assistant_flag(command_context ctx, bool settings_part::*flag, bool value) {
  // Unlike pairing and carriage, there is no hosting check and no telemetry event.
  auto inner = co_await ctx.state->settings.lock();
  (*inner).*flag = value;
  auto saved = co_await save_settings(*inner, *ctx.blocking);
  co_return answer_of(saved);
}

}  // namespace

// Copies the nine persisted fields; `data_dir`, `privacy_accepted` and the pending rejection are
// not part of the saved config.
persisted_config settings_of(const settings_part& inner) {
  persisted_config c;
  c.tracker = inner.tracker;
  c.profile_id = inner.profile_id;
  c.allow_swarm_pairing = inner.allow_swarm_pairing;
  c.allow_content_carriage = inner.allow_content_carriage;
  c.allow_cross_check = inner.allow_cross_check;
  c.preset = inner.preset;
  c.composed_unlock = inner.composed_unlock;
  c.assistant_acknowledged = inner.assistant_acknowledged;
  c.assistant_enabled = inner.assistant_enabled;
  return c;
}

asio::awaitable<result<void, config_save_error>> save_settings(settings_part& inner,
                                                               asio::thread_pool& blocking) {
  // The config is a snapshot taken now, so later changes to `inner` do not reach this save. The
  // rejection pointer needs the caller to hold the settings lock until the save finishes.
  return run_blocking(blocking, save_call{inner.data_dir, settings_of(inner), &inner.config_rejected});
}

std::string unknown_preset_text(std::string_view preset) {
  return "unknown execution preset " + debug_quote(preset);
}

// The fall-through text covers a code outside both listed cases.
std::string display_text(const tracker_url_error& e) {
  switch (e.code) {
    case tracker_url_errc::bad_scheme:
      return std::string(tracker_scheme_text);
    case tracker_url_errc::plain_http_off_machine:
      return dns::https_only_text("tracker URL");
  }
  return "unknown error";
}

result<std::string, tracker_url_error> checked_tracker_url(std::string_view url) {
  // An address that does not normalise is reported as a bad scheme; one that normalises is then
  // checked for plain HTTP leaving the machine.
  auto address = normalize_tracker_url(url);
  if (!address) return unexpected(tracker_url_error{tracker_url_errc::bad_scheme});
  if (tracker_refusal(*address))
    return unexpected(tracker_url_error{tracker_url_errc::plain_http_off_machine});
  return std::move(*address);
}

std::optional<std::string> tracker_refusal(const std::string& url) {
  auto checked = dns::check_outbound_url(url);
  // Only the plain-HTTP-off-machine failure yields a refusal; an accepted URL or any other
  // outbound failure gives none.
  if (checked || checked.error() != dns::outbound_url_errc::plain_http_off_machine) return std::nullopt;
  return dns::https_only_text("tracker URL");
}

asio::awaitable<body_result> set_pairing_allowed_command(command_context ctx, bool allowed) {
  return set_hosting_flag(std::move(ctx), &settings_part::allow_swarm_pairing, allowed,
                          pairing_while_hosting_text, "settings.pairing");
}

asio::awaitable<body_result> set_content_carriage_command(command_context ctx, bool allowed) {
  return set_hosting_flag(std::move(ctx), &settings_part::allow_content_carriage, allowed,
                          carriage_while_hosting_text, "settings.content_carriage");
}

// A name that fails `parse_execution_preset` is refused with its quoted text, and no hosting check
// applies to presets.
asio::awaitable<body_result> set_execution_preset_command(command_context ctx, std::string preset) {
  // Checked before the lock: a bad name never waits for a hosting start.
  const auto parsed = parse_execution_preset(preset);
  if (!parsed) co_return unexpected(unknown_preset_text(preset));
  auto inner = co_await ctx.state->settings.lock();
  inner->preset = *parsed;
  // The event carries the preset's wire name.
  ctx.state->telemetry->record_event(telemetry_level::info, "settings.preset", {{"preset", wire_name(*parsed)}});
  auto saved = co_await save_settings(*inner, *ctx.blocking);
  co_return answer_of(saved);
}

// The settings lock is held across the consent write, and `privacy_accepted` is set only after the
// row is recorded; a failed write leaves it unchanged.
asio::awaitable<body_result> accept_privacy_command(command_context ctx) {
  auto inner = co_await ctx.state->settings.lock();
  consent_call call{inner->data_dir, ctx.state->telemetry, &ctx.state->identity_cell};
  auto recorded = co_await run_blocking(*ctx.blocking, std::move(call));
  if (!recorded) co_return unexpected(std::move(recorded).error());
  inner->privacy_accepted = true;
  co_return json(nullptr);
}

asio::awaitable<body_result> set_cloud_key_command(command_context ctx, std::string provider, std::string key,
                                                   std::optional<key_protection> protection) {
  // Both checks run before the lock; only the write waits for it.
  if (auto checked = check_cloud_key(provider, key); !checked)
    co_return unexpected(display_text(checked.error()));
  auto inner = co_await ctx.state->settings.lock();
  // A trimmed copy is kept before `key` moves into the write, and it is masked in telemetry only
  // after the write succeeds.
  const std::string staged(trim_unicode_white_space(key));
  cloud_key_write write{inner->data_dir, std::move(provider), std::move(key), std::move(protection)};
  auto written = co_await run_blocking(*ctx.blocking, std::move(write));
  if (!written) co_return unexpected(display_text(written.error()));
  ctx.state->telemetry->mask_value(staged);
  co_return json{{"stored", true}};
}

asio::awaitable<body_result> set_tracker_command(command_context ctx, std::string url) {
  auto turn = co_await ctx.state->hosting_switch.lock();
  // Hosting is asked first: while hosting, even a malformed address gets
  // the hosting refusal.
  const bool on = co_await hosting_on(ctx.state);
  if (on) co_return unexpected(std::string(tracker_while_hosting_text));
  auto inner = co_await ctx.state->settings.lock();
  // A normalised address replaces the stored tracker, and a refused one leaves it unchanged.
  auto normalized = checked_tracker_url(url);
  if (!normalized) co_return unexpected(display_text(normalized.error()));
  inner->tracker = std::move(*normalized);
  auto saved = co_await save_settings(*inner, *ctx.blocking);
  co_return answer_of(saved);
}

asio::awaitable<body_result> clear_cloud_key_command(command_context ctx) {
  auto inner = co_await ctx.state->settings.lock();
  cloud_key_delete del{inner->data_dir};
  // The result is discarded, and the answer is always `stored: false`.
  co_await run_blocking(*ctx.blocking, std::move(del));
  co_return json{{"stored", false}};
}

asio::awaitable<body_result> assistant_acknowledge_command(command_context ctx) {
  return set_assistant_flag(std::move(ctx), &settings_part::assistant_acknowledged, true);
}

asio::awaitable<body_result> set_assistant_enabled_command(command_context ctx, bool enabled) {
  return set_assistant_flag(std::move(ctx), &settings_part::assistant_enabled, enabled);
}

}  // namespace cvn::desktop
