#pragma once
// The update loop's state as the page sees it (`updater_status`), the
// changes the loop applies to it through one transition table, and the
// limits of an update download.
//
// Pure values and functions: the loop keeps the status in the desktop
// state's updater part and calls these while holding that part's lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cvn::desktop {

// One cycle at start, then one every 6 hours.
inline constexpr std::chrono::seconds update_check_interval{21600};
// The whole download, from the request to the verified bytes.
inline constexpr std::chrono::seconds update_download_limit{600};
// 512 MiB: the release is held in memory, so this bounds what a download may
// cost. Exactly this many bytes are accepted.
inline constexpr std::uint64_t update_download_cap_bytes = 536870912;
inline constexpr std::uint64_t update_download_cap_mib = 512;
// Without a known total, progress is reported once per 8 MiB.
inline constexpr std::uint64_t update_progress_step_bytes = 8388608;

enum class update_phase {
  disabled,
  idle,
  checking,
  up_to_date,
  available,
  downloading,
  ready,
  check_failed,
  install_failed,
};

// "disabled", "idle", "checking", "up_to_date", "available", "downloading",
// "ready", "check_failed", "install_failed".
std::string_view phase_name(update_phase p) noexcept;

struct updater_status {
  update_phase phase = update_phase::idle;
  std::string version{};                // available, downloading, ready
  std::uint64_t downloaded = 0;         // downloading: bytes received so far
  std::optional<std::uint64_t> total{}; // downloading: the announced length
  std::string reason{};                 // check_failed, install_failed

  static updater_status disabled() { return {.phase = update_phase::disabled}; }

  friend bool operator==(const updater_status&, const updater_status&) = default;
};

enum class update_change_kind { checking, check_failed, up_to_date, available, progress, ready, install_failed };

struct updater_status_change {
  update_change_kind kind = update_change_kind::checking;
  std::string text{};                   // check_failed, install_failed: the reason; available: the version
  std::uint64_t downloaded = 0;         // progress
  std::optional<std::uint64_t> total{}; // progress

  static updater_status_change checking() { return {.kind = update_change_kind::checking}; }
  static updater_status_change check_failed(std::string reason) {
    return {.kind = update_change_kind::check_failed, .text = std::move(reason)};
  }
  static updater_status_change up_to_date() { return {.kind = update_change_kind::up_to_date}; }
  static updater_status_change available(std::string version) {
    return {.kind = update_change_kind::available, .text = std::move(version)};
  }
  static updater_status_change progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    return {.kind = update_change_kind::progress, .downloaded = downloaded, .total = total};
  }
  static updater_status_change ready() { return {.kind = update_change_kind::ready}; }
  static updater_status_change install_failed(std::string reason) {
    return {.kind = update_change_kind::install_failed, .text = std::move(reason)};
  }
};

// Applies `change` by the transition table and answers whether it applied.
// A change that does not fit the current phase is discarded: `disabled`
// absorbs every change and `ready` every change but install_failed. Progress
// and ready carry the current status's version over.
bool apply_updater_change(updater_status& status, const updater_status_change& change);

// The page's view of a status.
struct updater_view {
  std::string phase;
  std::optional<std::string> version;   // available, downloading, ready
  std::optional<std::string> progress;  // downloading: "1.5 / 10.0 MB" or "1.5 MB"
  std::optional<std::string> reason;    // check_failed, install_failed
  std::string line;                     // shown verbatim in the page's Help menu
};

updater_view present_updater_status(const updater_status& status);

// {line, phase, progress, reason, version}, absent values as null.
nlohmann::json updater_status_json(const updater_status& status);

// One message of the progress channel.
struct update_progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // absent when the answer announced no length

  friend bool operator==(const update_progress&, const update_progress&) = default;
};

// Decides which chunks of a download send a progress message: at most one
// per percent of a known, non-zero total, else one per 8 MiB. Not
// thread-safe; the download's own lock guards it.
class progress_gate {
 public:
  // True when the count `downloaded` falls into a step that has sent nothing
  // yet (always for the first chunk).
  bool should_send(std::uint64_t downloaded, std::optional<std::uint64_t> total) noexcept;

 private:
  std::optional<std::uint64_t> last_key_;
};

// Why a download yielded no release.
enum class download_failure_kind { timeout, too_large, failed };

struct download_failure {
  download_failure_kind kind = download_failure_kind::failed;
  std::uint64_t received = 0;  // too_large: bytes received
  std::string error;           // failed: the downloader's text

  // "download timeout", "download exceeded the 512 MiB cap" or "download: E".
  std::string text() const;
  // The text, and for too_large " (N bytes received)" after it.
  std::string event_detail() const;
};

}  // namespace cvn::desktop
