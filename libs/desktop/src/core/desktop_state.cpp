/*
 * Builds the desktop's shared state at start and offers ways to lock or copy it part by part.
 * build_desktop_state fills a desktop_inner from the persisted config, opens the event log, masks
 * the staged cloud key in it, checks privacy consent, sets the assistant gap, and hands all of it
 * to desktop_state. Each of the six parts has its own async mutex. lock and try_lock take all six
 * in one fixed order, while snapshot takes them one at a time.
 */
#include "cvn/desktop/core/desktop_state.hpp"

#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/event_log.hpp"
#include "cvn/store/state_store.hpp"

namespace cvn::desktop {
namespace {

inline constexpr std::string_view gap_not_hosting = "not_hosting";

// The consent row of this identity, or false on any failure on the way.
bool privacy_accepted_at_start(const build_options& opts, telemetry::telemetry& recorder) {
  // Uses opts.identity_cell when it is set, else process_identity_cell.
  node_identity_cell& cell = opts.identity_cell ? *opts.identity_cell : process_identity_cell();
  auto identity = cell.get_or_init(opts.data_dir, recorder);
  if (!identity) return false;
  auto store = store::open_state_store(opts.data_dir / node::state_store_file, &identity::now_rfc3339);
  if (!store) return false;
  auto accepted = store->has_license_acceptance(installation_id_of(*identity), privacy_gate_profile);
  return accepted && *accepted;
}

}  // namespace

std::optional<resource::hardware_profile> hardware_cell::peek() {
  // This never waits: while another holder has the lock, the hardware profile reads as absent.
  auto guard = mutex_.try_lock();
  if (!guard.owns_lock()) return std::nullopt;
  return value_;
}

std::array<async_mutex*, 6> desktop_state::part_mutexes() noexcept {
  return {&settings.mutex(), &hosting.mutex(), &library.mutex(), &membership.mutex(), &chat.mutex(),
          &updates.mutex()};
}

asio::awaitable<desktop_state::locked> desktop_state::lock() {
  locked all;
  // Every caller takes the six mutexes in part_mutexes order and holds all of them until the
  // locked value is released.
  for (async_mutex* m : part_mutexes()) {
    async_mutex::guard g = co_await m->lock();
    all.guards_.push_back(std::move(g));
  }
  all.inner_ = &inner_;
  co_return all;
}

std::optional<desktop_state::locked> desktop_state::try_lock() {
  locked all;
  for (async_mutex* m : part_mutexes()) {
    all.guards_.push_back(m->try_lock());
    // At the first busy mutex, the guards already taken are released as all is destroyed, so
    // nothing stays held.
    if (!all.guards_.back().owns_lock()) return std::nullopt;
  }
  all.inner_ = &inner_;
  return all;
}

// Each part is copied under its own lock, which is released before the next one is taken, so the
// parts may come from different moments.
asio::awaitable<desktop_inner> desktop_state::snapshot() {
  desktop_inner copy;
  {
    auto part = co_await settings.lock();
    static_cast<settings_part&>(copy) = *part;
  }
  {
    auto part = co_await hosting.lock();
    static_cast<hosting_part&>(copy) = *part;
  }
  {
    auto part = co_await library.lock();
    static_cast<library_part&>(copy) = *part;
  }
  {
    auto part = co_await membership.lock();
    static_cast<membership_part&>(copy) = *part;
  }
  {
    auto part = co_await chat.lock();
    static_cast<chat_part&>(copy) = *part;
  }
  {
    auto part = co_await updates.lock();
    copy.updater = *part;
  }
  co_return copy;
}

std::string installation_id_of(const node::node_identity& id) { return id.installation_id(); }

std::shared_ptr<desktop_state> build_desktop_state(const build_options& opts) {
  desktop_inner inner;
  inner.data_dir = opts.data_dir;
  loaded_config loaded = load_persisted_config(opts.data_dir, opts.default_tracker);
  const persisted_config& s = loaded.config;
  inner.tracker = s.tracker;
  inner.profile_id = s.profile_id;
  inner.allow_swarm_pairing = s.allow_swarm_pairing;
  inner.allow_content_carriage = s.allow_content_carriage;
  inner.allow_cross_check = s.allow_cross_check;
  inner.preset = s.preset;
  inner.composed_unlock = s.composed_unlock;
  inner.assistant_acknowledged = s.assistant_acknowledged;
  inner.assistant_enabled = s.assistant_enabled;
  inner.config_rejected = std::move(loaded.rejected);

  auto recorder = node::open_event_log_or_memory(opts.data_dir);
  // The staged cloud key is masked in the log from the start (and a plain
  // key file an older version left is sealed by this first read).
  load_cloud_key_masked(opts.data_dir, *recorder);
  inner.privacy_accepted = privacy_accepted_at_start(opts, *recorder);

  // No gateway runs at start, so the assistant has no backing yet; hosting
  // builds it.
  std::string gap = opts.assistant_start_gap ? opts.assistant_start_gap(opts.data_dir) : std::string();
  // An absent callback and an empty gap both become not_hosting.
  inner.assistant_gap = gap.empty() ? std::string(gap_not_hosting) : std::move(gap);

  return std::make_shared<desktop_state>(std::move(inner), std::move(recorder), opts.identity_cell);
}

}  // namespace cvn::desktop
