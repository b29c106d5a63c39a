#include "cvn/desktop/membership/membership.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/types/parked_handler.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::telemetry_level;
using tracker_api::tracker_errc;
using tracker_api::tracker_error;

constexpr std::string_view device_start_path = "/auth/device/start";
constexpr std::string_view device_complete_path = "/auth/device/complete";
constexpr std::string_view register_path = "/peers/register";
constexpr std::string_view heartbeat_path = "/peers/heartbeat";
constexpr std::string_view pending_code = "pending";
constexpr std::string_view runtime_name = "llama.cpp";
constexpr const char* session_token_file = "session.token";
constexpr const char* lease_id_file = "lease.id";
// Failures are reported by event at the first and then at every this many,
// so a hub that stays unreachable does not flood the log.
constexpr std::uint32_t failure_report_every = 20;

std::string membership_api_path(std::string_view path) {
  return std::string(tracker_api::api_prefix) + std::string(path);
}

// A relay address the relay watch can dial: after trimming, not empty,
// beginning with "/" and with no white space (in the Unicode sense) inside.
bool usable_relay_address(std::string_view addr) {
  if (addr.empty() || addr.front() != '/') return false;
  for (std::size_t i = 0; i < addr.size();) {
    const std::size_t len = utf8_sequence_length(addr.substr(i));
    if (len == 0) {
      ++i;  // a malformed byte is not white space
      continue;
    }
    if (is_unicode_white_space(utf8_scalar(addr.substr(i), len))) return false;
    i += len;
  }
  return true;
}

// Trips once, when hosting's stop cell changes (a value sent or the sender
// gone), and then ends the one wait armed at that moment, or the next one
// at once. Watch callbacks run on the sender's thread; arm and disarm on the
// loop's.
class stop_latch {
 public:
  void trip() {
    std::function<void()> armed;
    {
      std::lock_guard lock(mutex_);
      if (tripped_) return;
      tripped_ = true;
      armed = std::move(armed_);
    }
    if (armed) armed();
  }

  bool tripped() const {
    std::lock_guard lock(mutex_);
    return tripped_;
  }

  void arm(std::function<void()> on_trip) {
    {
      std::lock_guard lock(mutex_);
      if (!tripped_) {
        armed_ = std::move(on_trip);
        return;
      }
    }
    on_trip();
  }

  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;  // never held while calling the armed function
  bool tripped_ = false;
  std::function<void()> armed_;
};

// The outcome of one raced wait: whichever of its own completion and the
// stop comes first settles it; the later one is dropped. The waiting
// coroutine resumes on its own executor.
template <class R>
class outcome_slot {
 public:
  void settle(std::optional<R> value, std::exception_ptr failure = nullptr) {
    std::unique_ptr<cvn::detail::parked_handler> waiter;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
      value_ = std::move(value);
      failure_ = std::move(failure);
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->wake();
  }

  // The value, or none when the stop came first.
  asio::awaitable<std::optional<R>> get() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (settled_) {
            lock.unlock();
            cvn::detail::resume_soon(std::move(handler));
            return;
          }
          waiter_ = cvn::detail::park(std::move(handler));
        },
        asio::use_awaitable);
    std::exception_ptr failure;
    std::optional<R> value;
    {
      std::lock_guard lock(mutex_);
      failure = failure_;
      value = std::move(value_);
    }
    if (failure) std::rethrow_exception(failure);
    co_return value;
  }

 private:
  std::mutex mutex_;  // never held while waking
  bool settled_ = false;
  std::optional<R> value_;
  std::exception_ptr failure_;
  std::unique_ptr<cvn::detail::parked_handler> waiter_;
};

class steady_membership_clock final : public membership_clock {
 public:
  explicit steady_membership_clock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::shared_ptr<void> arm(std::chrono::milliseconds wait, std::function<void()> fire) override {
    auto timer = std::make_shared<asio::steady_timer>(ex_, wait);
    timer->async_wait([fire = std::move(fire)](boost::system::error_code ec) {
      if (!ec) fire();
    });
    // The handle cancels the timer when dropped; the timer lives until then.
    return std::shared_ptr<void>(timer.get(), [timer](void*) { timer->cancel(); });
  }

 private:
  asio::any_io_executor ex_;
};

// One hosting period's membership. Lives in the frame of
// hub_membership_loop; its coroutines run one at a time on that task.
class membership_loop {
 public:
  membership_loop(membership_inputs in, asio::any_io_executor ex) : in_(std::move(in)) {
    if (!in_.blocking || !in_.hub_client || !in_.status || !in_.telemetry) {
      throw std::invalid_argument("hub_membership_loop needs its blocking pool, hub client, status and telemetry");
    }
    if (!in_.clock) in_.clock = std::make_shared<steady_membership_clock>(std::move(ex));
    const auto& key = in_.hub_client->public_key();
    peer_id_ = identity::peer_id_for_key(key);
    installation_id_ = identity::installation_id_for_key(key);
    pub_key_ = identity::base58_encode(key);
    runtime_ = {{"build", in_.build}, {"name", runtime_name}};

    std::weak_ptr<stop_latch> weak = latch_;
    stop_watch_ = in_.stop.on_change([weak] {
      if (auto latch = weak.lock()) latch->trip();
    });
    // Every send after hand-over is a new version of the node's addresses;
    // the close alone is not.
    address_watch_ = in_.advertised_addresses.on_change([flag = addresses_changed_] { flag->store(true); });
  }

  asio::awaitable<void> run() {
    if (in_.hub_client->has_session_token()) {
      enrollment_status enrolled;
      enrolled.phase = enrollment_enrolled;
      co_await set_status(std::move(enrolled));
    }
    for (;;) {
      if (in_.stop.value() || latch_->tripped()) co_return;
      if (!in_.hub_client->has_session_token()) {
        bool go_on = false;
        if (device_code_) {
          go_on = co_await approval_check();
        } else {
          go_on = co_await enrollment_start();
        }
        if (!go_on) co_return;
      }
      if (!co_await address_step()) co_return;
      const auto wait = poll_soon_ ? in_.poll_soon_wait : in_.cycle_wait;
      poll_soon_ = false;
      if (!co_await pause(wait)) co_return;
    }
  }

 private:
  // Runs `call` on the blocking pool; none when the stop comes first, in
  // which case its answer is dropped whenever it arrives.
  template <class Fn>
  asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> until_stop(Fn call) {
    using R = std::invoke_result_t<Fn&>;
    if (latch_->tripped()) co_return std::nullopt;
    auto slot = std::make_shared<outcome_slot<R>>();
    asio::post(*in_.blocking, [slot, call = std::move(call)]() mutable {
      try {
        slot->settle(call());
      } catch (...) {
        slot->settle(std::nullopt, std::current_exception());
      }
    });
    latch_->arm([slot] { slot->settle(std::nullopt); });
    auto out = co_await slot->get();
    latch_->disarm();
    co_return out;
  }

  // False when the stop ended the wait.
  asio::awaitable<bool> pause(std::chrono::milliseconds wait) {
    auto slot = std::make_shared<outcome_slot<bool>>();
    latch_->arm([slot] { slot->settle(std::nullopt); });
    auto timer = in_.clock->arm(wait, [slot] { slot->settle(true); });
    auto out = co_await slot->get();
    latch_->disarm();
    timer.reset();
    co_return out.has_value();
  }

  asio::awaitable<void> set_status(enrollment_status s) {
    auto guard = co_await in_.status->mutex.lock();
    in_.status->status = std::move(s);
  }

  // Counts one enrollment or registration failure; wraps at 2^32 like the
  // count it reports.
  bool count_failure() {
    ++failure_count_;
    return failure_count_ == 1 || failure_count_ % failure_report_every == 0;
  }

  // False when the stop came first.
  asio::awaitable<bool> write_file(std::string name, std::string text) {
    auto write = [path = in_.data_dir / name, text = std::move(text)] {
      return replace_file_whole(path, text, 0600).has_value();
    };
    auto written = co_await until_stop(std::move(write));
    co_return written.has_value();
  }

  asio::awaitable<bool> enrollment_start() {
    auto call = [hub = in_.hub_client, body = json{{"installationId", installation_id_}, {"pubKey", pub_key_}}] {
      return hub->post_unsigned_json(membership_api_path(device_start_path), body);
    };
    auto answer = co_await until_stop(std::move(call));
    if (!answer) co_return false;
    if (!*answer) {
      const std::string text = tracker_api::display_text(answer->error());
      if (count_failure()) in_.telemetry->record_event(telemetry_level::warn, "enroll.error", {{"error", text}});
      enrollment_status failed;
      failed.phase = enrollment_error;
      failed.error = "device enrollment failed: " + text + " (retrying every 30 s)";
      co_await set_status(std::move(failed));
      co_return true;
    }
    // Members that are missing or not strings read as empty, the device
    // code as absent.
    const json& v = **answer;
    auto text_of = [&](const char* name) -> std::optional<std::string> {
      if (!v.is_object()) return std::nullopt;
      auto it = v.find(name);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    enrollment_status pending;
    pending.phase = enrollment_pending;
    pending.user_code = text_of("userCode").value_or("");
    pending.verify_url = text_of("verifyUrl").value_or("");
    pending.expires_at = text_of("expiresAt").value_or("");
    in_.telemetry->record_event(telemetry_level::info, "enroll.pending", {{"user_code", pending.user_code}});
    device_code_ = text_of("deviceCode");
    co_await set_status(std::move(pending));
    // Only a code just issued is checked soon; without one the next start
    // waits the whole cycle instead of asking the hub every second.
    poll_soon_ = device_code_.has_value();
    co_return true;
  }

  asio::awaitable<bool> approval_check() {
    auto call = [hub = in_.hub_client, body = json{{"deviceCode", *device_code_}}] {
      return hub->send_signed_json("POST", membership_api_path(device_complete_path), body);
    };
    auto answer = co_await until_stop(std::move(call));
    if (!answer) co_return false;
    if (*answer) {
      auto read = tracker_api::read_session_token(**answer);
      if (!read) co_return true;
      std::string token = std::move(*read);
      in_.hub_client->set_session_token(token);
      // A failed write leaves the token in use; the next program start
      // then enrolls again.
      if (!co_await write_file(session_token_file, std::move(token))) co_return false;
      device_code_.reset();
      enrollment_status enrolled;
      enrolled.phase = enrollment_enrolled;
      co_await set_status(std::move(enrolled));
      in_.telemetry->record_event(telemetry_level::info, "enroll.approved");
      lease_id_.reset();
      co_return true;
    }
    const tracker_error& e = answer->error();
    if (e.kind == tracker_errc::api && e.code == pending_code) co_return true;
    if (e.kind == tracker_errc::api && e.status == 401) {
      // The hub no longer knows the code: ask for a new one.
      device_code_.reset();
      enrollment_status enrolling;
      co_await set_status(std::move(enrolling));
      co_return true;
    }
    const std::string text = tracker_api::display_text(e);
    if (count_failure()) in_.telemetry->record_event(telemetry_level::warn, "enroll.error", {{"error", text}});
    enrollment_status failed;
    failed.phase = enrollment_error;
    failed.error = "approval check failed: " + text + " (retrying every 30 s)";
    co_await set_status(std::move(failed));
    co_return true;
  }

  asio::awaitable<bool> address_step() {
    if (addresses_changed_->exchange(false) && !in_.advertised_addresses.closed()) lease_id_.reset();
    std::vector<std::string> addresses = in_.advertised_addresses.value();
    if (addresses.empty()) addresses.emplace_back(unbound_listen_address);
    if (!in_.hub_client->has_session_token()) co_return true;
    if (!lease_id_) co_return co_await register_node(std::move(addresses));
    co_return co_await heartbeat();
  }

  asio::awaitable<bool> register_node(std::vector<std::string> addresses) {
    json profiles = json::array({in_.profile_id});
    if (in_.side_profile_id && *in_.side_profile_id != in_.profile_id) profiles.push_back(*in_.side_profile_id);
    json body = {{"addresses", std::move(addresses)},
                 {"maxSlots", 1},
                 {"peerId", peer_id_},
                 {"profiles", std::move(profiles)},
                 {"runtime", runtime_}};
    auto call = [hub = in_.hub_client, body = std::move(body)] {
      return hub->send_signed_json("POST", membership_api_path(register_path), body);
    };
    auto answer = co_await until_stop(std::move(call));
    if (!answer) co_return false;
    if (*answer) {
      if (auto lease_id = tracker_api::read_registered_lease_id(**answer)) {
        lease_id_ = std::move(*lease_id);
        if (!co_await write_file(lease_id_file, *lease_id_)) co_return false;
      }
      co_return true;
    }
    const tracker_error& e = answer->error();
    const std::string text = tracker_api::display_text(e);
    if (count_failure()) {
      const std::string attempt = std::to_string(failure_count_);
      in_.telemetry->record_event(telemetry_level::warn, "roster.error", {{"error", text}, {"attempt", attempt}});
    }
    if (e.kind == tracker_errc::api && (e.status == 401 || e.status == 403)) {
      // The hub no longer takes the session: enroll again. session.token
      // stays as it is until a new approval replaces it.
      in_.hub_client->clear_session_token();
      enrollment_status enrolling;
      co_await set_status(std::move(enrolling));
    }
    const std::string line = "corvandel-desktop: roster: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    co_return true;
  }

  asio::awaitable<bool> heartbeat() {
    json body = {{"activeProfiles", json::array({in_.profile_id})},
                 {"draining", false},
                 {"freeSlots", 1},
                 {"leaseId", *lease_id_},
                 {"queueMs", 0}};
    auto call = [hub = in_.hub_client, body = std::move(body)] {
      return hub->send_signed_json("POST", membership_api_path(heartbeat_path), body);
    };
    auto answer = co_await until_stop(std::move(call));
    if (!answer) co_return false;
    // Any failure, an invalid answer included, is repaired silently by
    // registering again next cycle; a lost session shows there.
    if (!*answer) {
      lease_id_.reset();
      co_return true;
    }
    auto beat = tracker_api::read_heartbeat_answer(**answer);
    if (!beat) {
      lease_id_.reset();
      co_return true;
    }
    if (in_.relay_tickets) node::relay_ticket_cache_store(*in_.relay_tickets, beat->relay_ticket);
    in_.standing_out.send(beat->standing);
    const std::string_view addr = trim_unicode_white_space(beat->relay_addr);
    if (usable_relay_address(addr) && published_relay_addr_ != addr) {
      published_relay_addr_ = std::string(addr);
      in_.relay_addr_out.send(published_relay_addr_);
    }
    co_return true;
  }

  membership_inputs in_;
  std::shared_ptr<stop_latch> latch_ = std::make_shared<stop_latch>();
  std::shared_ptr<std::atomic<bool>> addresses_changed_ = std::make_shared<std::atomic<bool>>(false);
  broadcast_receiver<bool>::watch stop_watch_;
  broadcast_receiver<std::vector<std::string>>::watch address_watch_;
  std::string peer_id_;
  std::string installation_id_;
  std::string pub_key_;  // base58 of the 32 public-key bytes
  json runtime_;
  std::optional<std::string> device_code_;
  std::optional<std::string> lease_id_;
  std::uint32_t failure_count_ = 0;  // enrollment and registration failures together
  bool poll_soon_ = false;
  // What relay_addr_out holds; the loop is its only writer.
  std::optional<std::string> published_relay_addr_;
};

}  // namespace

asio::awaitable<void> hub_membership_loop(membership_inputs inputs) {
  membership_loop loop(std::move(inputs), co_await asio::this_coro::executor);
  co_await loop.run();
}

}  // namespace cvn::desktop
