#pragma once
// The program's one shared application state. Every command and every
// background task reaches the settings, the hosting record, the chat
// transcript and the small caches through it.
//
// `desktop_state` is created once at start (build_desktop_state) and lives
// until the process ends. Its mutable part, `desktop_inner`, sits behind one
// asynchronous mutex: a coroutine that locks it suspends instead of blocking
// its thread, so a long holder (hosting's start holds it across the engine
// start) never stalls an executor thread. The outer members carry their own
// synchronisation and are used without that lock. Shared members inside
// `desktop_inner` are handles to objects with their own locks: a holder may
// copy a handle and use it after releasing the mutex.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/desktop/core/update_status.hpp"
#include "cvn/node/network_metrics.hpp"
#include "cvn/node/relay_ticket_cache.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/resource/hardware_probe.hpp"
#include "cvn/resource/panel_sampler.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/types/async_mutex.hpp"
#include "cvn/types/broadcast_cell.hpp"

namespace cvn::desktop {

// Records whose content belongs to hosting, chat, the assistant and the
// resource readout; those parts of the program define them. The state holds
// only their handles.
struct hosting_record;
struct family_status;
struct family_context;

// The setup assistant's backing (its transport to the node's gateway and its
// conversation), built when hosting starts; the assistant defines it.
namespace assistant {
class assistant_backing;
}
using assistant_backing = assistant::assistant_backing;

// A model list file check: size and the time it was made, in ms since 1970.
struct file_check {
  std::uint64_t bytes = 0;
  std::int64_t checked_at_ms = 0;
};
// A file check younger than this is used instead of checking again.
inline constexpr std::int64_t file_check_ttl_ms = 600'000;

// The one cached eligibility lease.
struct cached_lease {
  std::string profile_id;
  std::string token;
  std::int64_t expires_at_ms = 0;
};

// The local file of the selected model.
struct model_artifact {
  std::string path;
  bool verified = false;
  std::uint64_t bytes = 0;
};

struct family_probe_entry {
  std::string text;
  std::int64_t number = 0;
  std::uint32_t count = 0;
  bool flag = false;
};

using census_map = std::map<std::string, std::uint64_t>;

// The guarded part; touch it only through desktop_state::lock().
struct desktop_inner {
  std::filesystem::path data_dir;
  std::string tracker;
  std::optional<std::string> profile_id;
  std::map<std::string, file_check> file_check_cache;
  std::shared_ptr<const census_map> census_counts;  // null: no census
  std::optional<cached_lease> lease_cache;
  std::optional<std::pair<std::string, std::shared_ptr<node::remote_dial>>> last_remote_dial;
  std::shared_ptr<node::relay_ticket_cache> relay_tickets;
  // The hub's relay address and this peer's standing, as the membership
  // loop last heard them; present while hosting is on.
  std::optional<broadcast_receiver<std::optional<std::string>>> hub_relay_addr;
  std::optional<broadcast_receiver<std::optional<tracker_api::standing>>> standing;
  std::shared_ptr<node::network_metrics> metrics_store;
  std::optional<model_artifact> artifact;
  std::optional<std::string> side_serve_profile_id;
  // While the hosted profile is a cloud model: the mode text
  // "cloud — <provider> <model> (API)" that hosting stores and local chat
  // replies carry.
  std::optional<std::string> cloud_label;
  std::shared_ptr<desktop::hosting_record> hosting;  // set exactly while hosting is on
  std::vector<chat_turn> chat_history;
  std::map<std::string, family_probe_entry> family_probes;
  std::shared_ptr<desktop::family_context> family_context;
  std::optional<std::string> listener_addr;
  std::shared_ptr<desktop::family_status> family;
  updater_status updater;
  std::shared_ptr<desktop::assistant_backing> assistant;
  std::string assistant_gap;
  std::vector<nlohmann::json> picker_rows;
  std::optional<std::string> family_engage_last;
  std::optional<std::string> family_governor_verdict;
  std::optional<std::string> family_probe_verdict;
  std::optional<std::string> capacity_class;

  std::optional<std::uint32_t> family_cohort;
  bool privacy_accepted = false;
  bool allow_swarm_pairing = true;
  bool allow_content_carriage = true;
  bool allow_cross_check = true;  // read by chat; never written back
  bool composed_unlock = false;
  bool assistant_acknowledged = false;
  bool assistant_enabled = true;
  execution_preset preset = execution_preset::fast;

  // A config.json refused at start, kept until the first save stores its
  // bytes as config.json.rejected (see settings_config.hpp); every save
  // passes it along.
  std::optional<config_rejection> config_rejected;
};

// The machine's hardware profile, probed once on first need; concurrent
// first users wait for the one probe.
class hardware_cell {
 public:
  template <class Probe>  // Probe: () -> asio::awaitable<resource::hardware_profile>
  asio::awaitable<resource::hardware_profile> get_or_init(Probe probe) {
    auto guard = co_await mutex_.lock();
    if (!value_) {
      auto pending = probe();
      resource::hardware_profile p = co_await std::move(pending);
      value_ = std::move(p);
    }
    co_return *value_;
  }
  std::optional<resource::hardware_profile> peek();

 private:
  async_mutex mutex_;
  std::optional<resource::hardware_profile> value_;  // guarded by mutex_
};

class desktop_state {
 public:
  // Exclusive access to the inner state until destroyed.
  class locked {
   public:
    locked() = default;  // holds nothing; for result types only
    desktop_inner* operator->() const noexcept { return inner_; }
    desktop_inner& operator*() const noexcept { return *inner_; }

   private:
    friend class desktop_state;
    locked(async_mutex::guard g, desktop_inner* inner) : guard_(std::move(g)), inner_(inner) {}
    async_mutex::guard guard_;
    desktop_inner* inner_ = nullptr;
  };

  // `identity`: the cell the node identity is loaded through; null for the
  // process's own.
  desktop_state(desktop_inner inner, std::shared_ptr<cvn::telemetry::telemetry> recorder,
                node_identity_cell* identity = nullptr)
      : telemetry(std::move(recorder)),
        identity_cell(identity ? *identity : process_identity_cell()),
        inner_(std::move(inner)) {}

  // For a collaborator that takes the lock itself (the setup assistant's
  // commands hold it for a whole turn): the mutex, and the inner state for a
  // caller that holds it.
  async_mutex& mutex() noexcept { return mutex_; }
  desktop_inner& inner_while_locked() noexcept { return inner_; }

  // Waits for the lock (first come, first served).
  asio::awaitable<locked> lock();
  // The lock when it is free at once.
  std::optional<locked> try_lock();

  hardware_cell hardware;
  const std::shared_ptr<cvn::telemetry::telemetry> telemetry;
  // Where every command that needs the node identity (consent, hub calls)
  // gets it; loading blocks, so callers go through the blocking pool.
  node_identity_cell& identity_cell;
  // The resource readout's sampler, behind a blocking lock of its own taken
  // on the blocking pool only.
  const std::shared_ptr<resource::panel_cell> panel_monitor = std::make_shared<resource::panel_cell>();

 private:
  async_mutex mutex_;
  desktop_inner inner_;  // guarded by mutex_
};

// What build_desktop_state needs from its surroundings; tests pass their own.
struct build_options {
  std::filesystem::path data_dir;
  std::string default_tracker;
  node_identity_cell* identity_cell = nullptr;  // null: the process cell
  // The assistant's gap code at start, from its settings in the data
  // directory ("not_hosting", "disabled" or "no_config"). Empty: the
  // settings count as usable, so the gap is "not_hosting".
  std::function<std::string(const std::filesystem::path& data_dir)> assistant_start_gap;
};

// The installation id that consent rows are keyed by.
std::string installation_id_of(const node::node_identity& id);

// Fills the state from the data directory: config.json, the event log
// logs/node.jsonl, the identity (through the cell) and the privacy consent
// row of state.sqlite. Never fails: every failure gives its default, and
// nothing is reported or written except what the identity and the event log
// create. Blocks on the file system; run it on the blocking pool.
std::shared_ptr<desktop_state> build_desktop_state(const build_options& opts);

inline constexpr std::string_view privacy_gate_profile = "privacy-gate";

}  // namespace cvn::desktop
