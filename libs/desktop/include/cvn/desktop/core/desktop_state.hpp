#pragma once
// The program's shared application state, held by one owner per feature.
// Every command and every background task reaches the settings, the hosting
// record, the chat transcript and the small caches through these owners.
//
// `desktop_state` is created once at start (build_desktop_state) and lives
// until the process ends. Its mutable part is split into parts, each behind
// an asynchronous mutex of its own (`part_owner`): a coroutine that locks one
// suspends instead of blocking its thread. The parts and who writes them:
//
//   settings    what config.json and the consent row hold; the settings
//               commands, model selection and hosting's start (the hosted
//               profile)
//   hosting     the hosting record and what a hosting run set up (listener
//               address, family engine, relay cells, the assistant's
//               backing); only hosting's switch writes it
//   library     the model library's caches and the selected model's file
//   membership  the census, the eligibility lease and the capacity class
//   chat        the transcript and the caches of the chat routes
//   updates     the updater's status
//
// What a single lock over the whole state once serialised maps onto these
// owners like this:
//   - Hosting changes (switching on or off, the re-host of model selection,
//     the update loop's stop) are serialised by `hosting_switch`, held for a
//     whole change. A change takes the hosting part's own lock only for the
//     moments it reads or publishes the record, so a status read or a chat
//     turn sees the state before or after a change, never a half-made one,
//     and never waits for an engine start.
//   - A command that refuses while hosting runs (a settings change) takes
//     `hosting_switch` for its check and change, so it is still ordered
//     against a start that is under way.
//   - Everything else takes the one part it touches, briefly. A caller that
//     needs several parts takes each in turn and copies what it needs; it
//     never holds one part across a wait for another part, and where it must
//     hold two at once it takes them in the order listed above (settings
//     first). `hosting_switch` is always taken before any part, never while
//     one is held.
//   - lock() takes every part in that order: for start-up code and tests
//     that set up or inspect the whole state, never for a command.
// The outer members carry their own synchronisation and are used without
// any of these locks. Shared members inside a part are handles to objects
// with their own locks: a holder may copy a handle and use it after
// releasing the part.

#include <array>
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
#include "cvn/node/verifier_refusals.hpp"
#include "cvn/resource/hardware_probe.hpp"
#include "cvn/resource/panel_sampler.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/transport/unreachable_addresses.hpp"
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

// What config.json and the privacy consent hold, and where they live.
struct settings_part {
  std::filesystem::path data_dir;
  std::string tracker;
  std::optional<std::string> profile_id;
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

// What a hosting run set up; written only by hosting's switch.
struct hosting_part {
  std::shared_ptr<desktop::hosting_record> hosting;  // set exactly while hosting is on
  std::shared_ptr<node::relay_ticket_cache> relay_tickets;
  // The hub's relay address and this peer's standing, as the membership
  // loop last heard them; present while hosting is on.
  std::optional<broadcast_receiver<std::optional<std::string>>> hub_relay_addr;
  std::optional<broadcast_receiver<std::optional<tracker_api::standing>>> standing;
  std::optional<std::string> side_serve_profile_id;
  // While the hosted profile is a cloud model: the mode text
  // "cloud — <provider> <model> (API)" that hosting stores and local chat
  // replies carry.
  std::optional<std::string> cloud_label;
  std::optional<std::string> listener_addr;
  std::shared_ptr<desktop::family_status> family;
  std::shared_ptr<desktop::family_context> family_context;
  std::optional<std::string> family_governor_verdict;
  std::shared_ptr<desktop::assistant_backing> assistant;
  std::string assistant_gap;
  // Why hosting ended by itself: the engine's supervisor gave up on it.
  // Kept until hosting is switched again, so the page can say what
  // happened and what to do.
  std::optional<runtime::engine_give_up> engine_stopped;
};

// The model library's caches and the selected model's file.
struct library_part {
  std::map<std::string, file_check> file_check_cache;
  std::vector<nlohmann::json> picker_rows;
  std::optional<model_artifact> artifact;
};

// What the hub told this peer about the network and about itself.
struct membership_part {
  std::shared_ptr<const census_map> census_counts;  // null: no census
  std::optional<cached_lease> lease_cache;
  std::optional<std::string> capacity_class;
};

// The transcript and what the chat routes keep between turns.
struct chat_part {
  std::vector<chat_turn> chat_history;
  std::optional<std::pair<std::string, std::shared_ptr<node::remote_dial>>> last_remote_dial;
  std::shared_ptr<node::network_metrics> metrics_store;
  std::map<std::string, family_probe_entry> family_probes;
  std::optional<std::string> family_engage_last;
  std::optional<std::string> family_probe_verdict;
  std::optional<std::uint32_t> family_cohort;
};

// The whole mutable state as one value: what the state starts from, what
// lock() gives access to and what snapshot() copies.
struct desktop_inner : settings_part, hosting_part, library_part, membership_part, chat_part {
  updater_status updater;
};

// One part of the state behind its own asynchronous mutex. The part itself
// lives in the state's storage; the owner guards it.
template <class Part>
class part_owner {
 public:
  // Exclusive access to the part until destroyed.
  class locked {
   public:
    locked() = default;  // holds nothing; for result types only
    Part* operator->() const noexcept { return part_; }
    Part& operator*() const noexcept { return *part_; }

   private:
    friend class part_owner;
    locked(async_mutex::guard g, Part* part) : guard_(std::move(g)), part_(part) {}
    async_mutex::guard guard_;
    Part* part_ = nullptr;
  };

  explicit part_owner(Part& part) noexcept : part_(part) {}
  part_owner(const part_owner&) = delete;
  part_owner& operator=(const part_owner&) = delete;

  // Waits for the part (first come, first served).
  asio::awaitable<locked> lock() {
    auto guard = co_await mutex_.lock();
    co_return locked(std::move(guard), &part_);
  }
  // The part when it is free at once.
  std::optional<locked> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard.owns_lock()) return std::nullopt;
    return locked(std::move(guard), &part_);
  }

  // For a collaborator that takes the lock itself (the update loop): the
  // mutex, and the part for a caller that holds it.
  async_mutex& mutex() noexcept { return mutex_; }
  Part& part_while_locked() noexcept { return part_; }

 private:
  async_mutex mutex_;
  Part& part_;  // guarded by mutex_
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
 private:
  desktop_inner inner_;  // each part guarded by its owner below

 public:
  // Every part at once, taken in the order of the owners below; until
  // destroyed.
  class locked {
   public:
    locked() = default;  // holds nothing; for result types only
    desktop_inner* operator->() const noexcept { return inner_; }
    desktop_inner& operator*() const noexcept { return *inner_; }

   private:
    friend class desktop_state;
    std::vector<async_mutex::guard> guards_;
    desktop_inner* inner_ = nullptr;
  };

  // `identity`: the cell the node identity is loaded through; null for the
  // process's own.
  desktop_state(desktop_inner inner, std::shared_ptr<cvn::telemetry::telemetry> recorder,
                node_identity_cell* identity = nullptr)
      : inner_(std::move(inner)),
        telemetry(std::move(recorder)),
        identity_cell(identity ? *identity : process_identity_cell()) {}
  desktop_state(const desktop_state&) = delete;
  desktop_state& operator=(const desktop_state&) = delete;

  // The owners, in the order a caller holding two takes them.
  part_owner<settings_part> settings{inner_};
  part_owner<hosting_part> hosting{inner_};
  part_owner<library_part> library{inner_};
  part_owner<membership_part> membership{inner_};
  part_owner<chat_part> chat{inner_};
  part_owner<updater_status> updates{inner_.updater};

  // Serialises hosting changes; held for a whole change, taken before any
  // part (see above).
  async_mutex hosting_switch;

  // Every part, waiting for each in turn; for start-up code and tests.
  asio::awaitable<locked> lock();
  // Every part when all are free at once.
  std::optional<locked> try_lock();
  // A copy of every part, each taken under its own lock in turn (so the
  // parts may come from slightly different moments).
  asio::awaitable<desktop_inner> snapshot();

 private:
  std::array<async_mutex*, 6> part_mutexes() noexcept;

 public:

  hardware_cell hardware;
  const std::shared_ptr<cvn::telemetry::telemetry> telemetry;
  // Where every command that needs the node identity (consent, hub calls)
  // gets it; loading blocks, so callers go through the blocking pool.
  node_identity_cell& identity_cell;
  // The resource readout's sampler, behind a blocking lock of its own taken
  // on the blocking pool only.
  const std::shared_ptr<resource::panel_cell> panel_monitor = std::make_shared<resource::panel_cell>();
  // The peers' direct addresses that just failed, shared by the chat's
  // remote dials and its family verification dials; locks of its own.
  const std::shared_ptr<transport::unreachable_addresses> unreachable_direct =
      std::make_shared<transport::unreachable_addresses>();
  // The verifiers that just refused a family session for a reason that
  // stands, passed over by the turns that follow; locks of its own.
  const std::shared_ptr<node::verifier_refusals> refused_verifiers = std::make_shared<node::verifier_refusals>();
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
